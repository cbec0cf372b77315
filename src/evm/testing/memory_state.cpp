#include "evm/testing/memory_state.hpp"

#include "evm/keccak.hpp"
#include "evm/rlp.hpp"
#include "evm/testing/trie.hpp"

namespace evm {

MemoryAccount& MemoryState::set_account(const Address& address, const Uint256& balance,
                                        util::Bytes code, std::uint64_t nonce) {
    MemoryAccount& a = accounts[address];
    a.balance = balance;
    a.nonce = nonce;
    a.code_hash = keccak256(code);
    a.code = std::move(code);
    return a;
}

std::optional<AccountInfo> MemoryState::basic(const Address& address) const {
    auto it = accounts.find(address);
    if (it == accounts.end())
        return std::nullopt;
    AccountInfo info;
    info.balance = it->second.balance;
    info.nonce = it->second.nonce;
    info.code_hash = it->second.code_hash;
    if (!it->second.code.empty())
        info.code = it->second.code;
    info.has_storage = !it->second.storage.empty();
    return info;
}

Uint256 MemoryState::storage(const Address& address, const Uint256& key) const {
    auto it = accounts.find(address);
    if (it == accounts.end())
        return {};
    auto s = it->second.storage.find(key);
    return s == it->second.storage.end() ? Uint256{} : s->second;
}

util::Bytes MemoryState::code_by_hash(const Bytes32&) const {
    return {};
}

Bytes32 MemoryState::block_hash(const Uint256&) const {
    return {};
}

void MemoryState::apply(const ExecutionResult& result) {
    for (const AccountState& s : result.accounts) {
        if (!s.exists) {
            accounts.erase(s.address);
            continue;
        }
        MemoryAccount& a = accounts[s.address];
        a.balance = s.balance;
        a.nonce = s.nonce;
        a.code = s.code;
        a.code_hash = s.code_hash;
        for (const SlotState& slot : s.storage) {
            if (slot.value.is_zero())
                a.storage.erase(slot.key);
            else
                a.storage[slot.key] = slot.value;
        }
    }
}

Bytes32 MemoryState::state_root() const {
    std::vector<std::pair<util::Bytes, util::Bytes>> items;
    items.reserve(accounts.size());
    for (const auto& [address, acc] : accounts) {
        std::vector<std::pair<util::Bytes, util::Bytes>> slots;
        slots.reserve(acc.storage.size());
        for (const auto& [key, value] : acc.storage) {
            const Bytes32 k = keccak256(to_bytes32(key).bytes);
            slots.emplace_back(util::Bytes(k.bytes, k.bytes + 32), rlp::encode_uint(value));
        }
        const Bytes32 storage_root = trie_root(std::move(slots));
        util::Bytes payload;
        rlp::append_uint(payload, Uint256{acc.nonce});
        rlp::append_uint(payload, acc.balance);
        rlp::append_bytes(payload, storage_root.bytes);
        rlp::append_bytes(payload, acc.code_hash.bytes);
        const Bytes32 k = keccak256(address.bytes);
        items.emplace_back(util::Bytes(k.bytes, k.bytes + 32), rlp::wrap_list(payload));
    }
    return trie_root(std::move(items));
}

Bytes32 logs_hash(const std::vector<Log>& logs) {
    util::Bytes payload;
    for (const Log& l : logs) {
        util::Bytes entry;
        rlp::append_bytes(entry, l.address.bytes);
        util::Bytes topics;
        for (const Bytes32& t : l.topics)
            rlp::append_bytes(topics, t.bytes);
        const util::Bytes topic_list = rlp::wrap_list(topics);
        entry.insert(entry.end(), topic_list.begin(), topic_list.end());
        rlp::append_bytes(entry, l.data);
        const util::Bytes e = rlp::wrap_list(entry);
        payload.insert(payload.end(), e.begin(), e.end());
    }
    return keccak256(rlp::wrap_list(payload));
}

}  // namespace evm
