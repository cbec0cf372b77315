#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "evm/types.hpp"
#include "evmledger/evm_state.hpp"
#include "util/hex.hpp"
#include "util/result.hpp"

namespace evmledger {

/// The chain id every EVM transaction is signed for (EIP-155) and CHAINID returns: 0xc05a6.
inline constexpr std::uint64_t kChainId = 787878;

/// A legacy EIP-155 transaction with its sender and hash.
struct DecodedTx {
    std::uint64_t nonce = 0;
    /// Base units per gas unit.
    util::Uint128 gas_price = 0;
    std::uint64_t gas_limit = 0;
    /// Nothing for a contract creation.
    std::optional<Address> to;
    /// Base units transferred.
    util::Uint128 value = 0;
    util::Bytes data;
    /// Sender, recovered from the signature.
    Address from{};
    /// Keccak-256 of the raw bytes as received.
    evm::Bytes32 hash;
    bool operator==(const DecodedTx&) const = default;
};

/// Decodes raw transaction bytes (an RLP list of nine items: nonce, gas price, gas limit, to,
/// value, data, v, r, s), checks the EIP-155 signature for kChainId and recovers the sender.
/// Pure. Errors, first failing check wins: an RLP fault name ("RlpExpectedToBeList", ...),
/// "expected a 9-field legacy transaction", "invalid recipient: to must be empty or 20 bytes,
/// got {n}", "only EIP-155 signed transactions are accepted (v must encode a chain id)",
/// "wrong chain id: transaction signed for {id}, this node is 787878", "bad signature:
/// signature error" (r or s zero or not below the group order), "signature recovery failed:
/// signature error" (no key recovers, or s above half the group order).
util::Result<DecodedTx> decode_and_recover(std::span<const std::uint8_t> raw);

/// What the sender signs: Keccak-256 of RLP([nonce, gas price, gas limit, to, value, data,
/// 787878, 0, 0]) with `to` empty for a creation. `from` and `hash` are not read.
evm::Bytes32 signing_hash(const DecodedTx& tx);

/// Keccak-256 of the raw transaction bytes.
evm::Bytes32 transaction_hash(std::span<const std::uint8_t> raw);

/// Remembers decoded transactions under the hash of their raw bytes, so that replaying the
/// chain again recovers each sender once instead of on every replay. Decoding is pure, so a
/// hit answers exactly what decoding would; refusals are not kept. Safe to share between
/// threads.
///
/// Bounded by bytes, not entries: each entry counts its data plus a fixed overhead (entry_cost),
/// and the sum never exceeds the budget, since one free transaction may carry megabytes of data.
/// New entries start on probation and move to a protected part (at most three quarters of the
/// budget) when asked for again. Transactions seen only once, such as those of a chain that was
/// refused, therefore go first, and a stream of new ones cannot push out the transactions of
/// the chain the node keeps replaying.
class DecodeCache {
public:
    /// The index gets room for as many entries as the budget can hold up front: growing it
    /// rehashes every entry at once, which at a hundred thousand entries stalls every decode
    /// (and so every request) for tens of milliseconds.
    explicit DecodeCache(std::size_t budget_bytes);

    /// decode_and_recover(raw), from memory when these bytes were decoded before.
    util::Result<DecodedTx> decode(std::span<const std::uint8_t> raw);

    /// Whether the result for these bytes is held (it does not count as a use).
    bool contains(std::span<const std::uint8_t> raw) const;
    /// Entries held.
    std::size_t size() const;
    /// Bytes they count for, at most the budget.
    std::size_t bytes() const;

    /// What one entry counts for: its data and the fixed cost of an entry and its index.
    static std::size_t entry_cost(const DecodedTx& tx);

private:
    struct Entry {
        evm::Bytes32 key;
        DecodedTx tx;
        std::size_t cost = 0;
        bool is_protected = false;
    };
    using List = std::list<Entry>;

    /// Under the lock: demotes and drops least recently used entries until the bounds hold.
    void shrink();

    mutable std::mutex m_mutex;
    /// Most recently used first.
    List m_probation;
    List m_protected;
    std::unordered_map<evm::Bytes32, List::iterator, evm::Bytes32Hash> m_index;
    std::size_t m_budget;
    std::size_t m_probation_bytes = 0;
    std::size_t m_protected_bytes = 0;
};

}  // namespace evmledger
