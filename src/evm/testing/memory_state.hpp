#pragma once

#include <map>

#include "evm/executor.hpp"
#include "evm/state_view.hpp"

namespace evm {

/// An account held in memory.
struct MemoryAccount {
    Uint256 balance;
    std::uint64_t nonce = 0;
    util::Bytes code;
    Bytes32 code_hash = kEmptyCodeHash;
    /// Non-zero slots only.
    std::map<Uint256, Uint256> storage;
};

/// A whole world kept in ordered maps: the state behind the state-test runner, the unit
/// tests and the benchmarks. Reads answer from the maps; apply() folds a result back in.
class MemoryState : public StateView {
public:
    std::map<Address, MemoryAccount> accounts;

    /// Adds or replaces an account with the given code (its hash is computed here).
    MemoryAccount& set_account(const Address& address, const Uint256& balance,
                               util::Bytes code = {}, std::uint64_t nonce = 0);

    std::optional<AccountInfo> basic(const Address& address) const override;
    Uint256 storage(const Address& address, const Uint256& key) const override;
    util::Bytes code_by_hash(const Bytes32& code_hash) const override;
    /// Zero unless overridden.
    Bytes32 block_hash(const Uint256& number) const override;

    /// Writes back every account of the result: removes those that no longer exist, sets
    /// balance, nonce and code of the others and their reported slots (zero slots removed).
    void apply(const ExecutionResult& result);

    /// Root of the secure Merkle-Patricia state trie: keccak256(address) to
    /// RLP([nonce, balance, storage root, code hash]).
    Bytes32 state_root() const;
};

/// Keccak-256 of the RLP list of logs, each RLP([address, [topics...], data]).
Bytes32 logs_hash(const std::vector<Log>& logs);

}  // namespace evm
