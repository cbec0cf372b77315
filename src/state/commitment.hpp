#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evm/uint256.hpp"
#include "merkle/merkle.hpp"
#include "state/world_state.hpp"

/// The state root: a Merkle tree over token balances (key "koru:" + account, value u64 big
/// endian) and EVM balances (key "evm:" + account key, value u128 big endian). Nothing else
/// in the state is committed. The free functions hash every leaf anew; StateCommitment keeps
/// the tree of a state that changes step by step.
namespace state {

template <typename Balance>
struct BalanceProof {
    Balance balance;
    merkle::Proof proof;
    bool operator==(const BalanceProof&) const = default;
};

/// The whole tree of the state's balance leaves, with its keys and every level (the root and
/// proof functions below reach the same hashes without keeping the tree).
merkle::MerkleTree build_merkle_tree(const WorldState& state);

/// The root as 64 lower-case hex characters; for a state without token or EVM balances the hex
/// of SHA-256("vantorel-chain-empty-state-root").
std::string compute_state_root(const WorldState& state);

/// The token balance of exactly this account text and its steps; nothing when there is no
/// entry (which is not a proof of zero).
std::optional<BalanceProof<std::uint64_t>> prove_koru_balance(const WorldState& state,
                                                              std::string_view account);

/// The same for an EVM account under its account key ("0x" and 40 lower-case hex digits).
std::optional<BalanceProof<Uint128>> prove_evm_balance(const WorldState& state,
                                                       std::string_view key);

/// The totals of a state's balance leaves.
struct BalanceSums {
    /// Sum of the token balances (below 2^128 for any number of accounts a machine can hold).
    Uint128 koru = 0;
    /// Sum of the EVM balances in base units (it may pass 2^128).
    evm::Uint256 evm;
    bool operator==(const BalanceSums&) const = default;
};

/// The sums of every balance leaf of `state`, added up anew.
BalanceSums sum_balances(const WorldState& state);

/// The state root of one evolving state, kept between changes: the whole tree is built once,
/// then each change rehashes only the leaves the state noted as changed (see ChangedKeys) and
/// the nodes those reach. Root and proofs are exactly those of the functions above. The sums of
/// the balances are kept the same way, from the same changed leaves.
class StateCommitment {
public:
    /// The tree of `state`'s balances, built whole.
    explicit StateCommitment(const WorldState& state = {});

    /// Switches on the notes of `state`, whose changes are then followed by take_changes.
    static void track(WorldState& state);
    /// Empties the state's notes, returning the leaf keys they name (duplicates possible).
    static std::vector<std::string> take_changes(WorldState& state);

    /// Sets each named leaf to the state's current balance, or removes it when the state has
    /// no such entry. Also undoes a sync: the same keys with the earlier state.
    void sync(const WorldState& state, std::span<const std::string> leaf_keys);
    /// take_changes, then sync.
    void follow(WorldState& state) { sync(state, take_changes(state)); }

    std::string root_hex() const { return m_tree.root_hex(); }
    const merkle::MerkleTree& tree() const { return m_tree; }
    /// sum_balances of the state this commitment follows.
    const BalanceSums& sums() const { return m_sums; }

    /// The proofs of prove_koru_balance and prove_evm_balance, from the kept tree; `state` must
    /// be the state this commitment follows.
    std::optional<BalanceProof<std::uint64_t>> prove_koru_balance(const WorldState& state,
                                                                  std::string_view account) const;
    std::optional<BalanceProof<Uint128>> prove_evm_balance(const WorldState& state,
                                                           std::string_view key) const;

private:
    /// Moves the sums from the leaf's last synced balance (its value in the tree) to `balance`
    /// (none: the leaf is gone).
    void follow_sums(std::string_view leaf, bool koru, std::optional<Uint128> balance);

    merkle::MerkleTree m_tree;
    BalanceSums m_sums;
};

/// Leaf values: 8 and 16 bytes big endian.
std::array<std::uint8_t, 8> koru_leaf_value(std::uint64_t balance);
std::array<std::uint8_t, 16> evm_leaf_value(Uint128 balance);

inline constexpr std::string_view kKoruLeafPrefix = "koru:";
inline constexpr std::string_view kEvmLeafPrefix = "evm:";

}  // namespace state
