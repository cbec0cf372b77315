#include "evmledger/evm_db.hpp"

#include <algorithm>

#include "evm/keccak.hpp"

namespace evmledger {

Address to_book_address(const evm::Address& address) {
    Address out;
    std::copy(std::begin(address.bytes), std::end(address.bytes), out.begin());
    return out;
}

evm::Address to_evm_address(const Address& address) {
    evm::Address out;
    std::copy(address.begin(), address.end(), std::begin(out.bytes));
    return out;
}

std::string word_text(const evm::Uint256& value) {
    return evm::to_hex_string(value);
}

evm::Uint256 read_word_text(std::string_view text) {
    text = util::strip_0x(text);
    const auto first = text.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? "" : text.substr(first);
    if (text.empty() || digits.size() > 64)
        return {};
    evm::Uint256 value;
    for (const char c : digits) {
        const int d = util::hex_digit_value(c);
        if (d < 0)
            return {};
        value = evm::shl(value, 4) | evm::Uint256{static_cast<std::uint64_t>(d)};
    }
    return value;
}

std::optional<evm::AccountInfo> EvmDb::basic(const evm::Address& address) const {
    const auto it = m_book.accounts.find(addr_key(to_book_address(address)));
    if (it == m_book.accounts.end())
        return std::nullopt;
    const EvmAccountData& account = it->second;
    evm::AccountInfo info;
    info.balance = {static_cast<std::uint64_t>(account.balance),
                    static_cast<std::uint64_t>(account.balance >> 64), 0, 0};
    info.nonce = account.nonce;
    if (!account.code.empty()) {
        info.code_hash = evm::keccak256(account.code);
        info.code = account.code;
    }
    return info;
}

evm::Uint256 EvmDb::storage(const evm::Address& address, const evm::Uint256& key) const {
    const auto it = m_book.accounts.find(addr_key(to_book_address(address)));
    if (it == m_book.accounts.end())
        return {};
    const auto slot = it->second.storage.find(word_text(key));
    return slot == it->second.storage.end() ? evm::Uint256{} : read_word_text(slot->second);
}

util::Bytes EvmDb::code_by_hash(const evm::Bytes32&) const {
    return {};
}

evm::Bytes32 EvmDb::block_hash(const evm::Uint256& number) const {
    const evm::Bytes32 be = evm::to_bytes32(number);
    return evm::keccak256(be.bytes);
}

}  // namespace evmledger
