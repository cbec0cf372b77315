#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "evm/state_view.hpp"
#include "evmledger/evm_state.hpp"

namespace evmledger {

/// The executor's read-only view of the EVM book for one execution. No read fails: absent
/// accounts and slots, and stored values that do not read as numbers, read as zero or empty.
class EvmDb : public evm::StateView {
public:
    /// Borrows `book`, which must outlive the view and stay unchanged while it is used.
    explicit EvmDb(const EvmState& book) : m_book(book) {}

    /// Balance, nonce, code and Keccak-256 of the code (of the empty input when there is none).
    std::optional<evm::AccountInfo> basic(const evm::Address& address) const override;
    /// The slot filed under its slot text ("0x" and lower-case hex, "0x0" for zero).
    evm::Uint256 storage(const evm::Address& address, const evm::Uint256& key) const override;
    /// Always empty: basic() hands over every account's code whole.
    util::Bytes code_by_hash(const evm::Bytes32& code_hash) const override;
    /// Keccak-256 of the number as 32 big-endian bytes; not the hash of any block.
    evm::Bytes32 block_hash(const evm::Uint256& number) const override;

private:
    const EvmState& m_book;
};

/// Conversions between the book's address type and the executor's.
Address to_book_address(const evm::Address& address);
evm::Address to_evm_address(const Address& address);

/// Slot or value text: "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
std::string word_text(const evm::Uint256& value);

/// A stored value text read leniently: leading "0x" removed (repeatedly), the rest read as a
/// hex number; anything that does not read (a non-hex character, no digits, above 2^256 - 1)
/// is 0.
evm::Uint256 read_word_text(std::string_view text);

}  // namespace evmledger
