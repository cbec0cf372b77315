/*
 * Checks EvmDb as a read view over an EvmState book. The fixture fills one funded plain account
 * and one contract with code and storage texts. The tests then compare what basic, storage,
 * block_hash and code_by_hash return for these accounts and for an unknown address. The storage
 * cases show how stored hex texts become 256-bit words, with malformed or oversized texts reading
 * as zero. word_text is checked in the other direction, printing a word as minimal lower-case hex.
 */
#include "evmledger/evm_db.hpp"

#include <gtest/gtest.h>

#include <string>

#include "evm/keccak.hpp"
#include "signer.hpp"

namespace evmledger {
namespace {

using evmledger_test::hex;

const evmledger::Address kContract =
    evmledger_test::address("0x00000000000000000000000000000000000c0de0");
const evmledger::Address kPlain =
    evmledger_test::address("0x00000000000000000000000000000000000a11ce");

// book is declared before db, so it is constructed first and already exists when db is built from
// it.
class EvmDbTest : public ::testing::Test {
protected:
    evmledger::EvmState book;
    EvmDb db{book};

    EvmDbTest() {
        auto& plain = book.accounts[evmledger::addr_key(kPlain)];
        // 2^100 does not fit in 64 bits, so the check in the first test shows the full 128-bit
        // balance reaching the 256-bit word.
        plain.balance = util::Uint128{1} << 100;
        plain.nonce = 7;
        auto& contract = book.accounts[evmledger::addr_key(kContract)];
        contract.code = hex("6001600055");
        // Keys and values are hex texts, and several values are malformed on purpose; each one has
        // a row in StorageReadsItsTextsLeniently.
        contract.storage = {{"0x0", "0x2a"},
                            {"0xff", "0x00ff"},
                            {"0x1", "zz"},
                            {"0x2", "0x0x10"},
                            {"0x3", "0X10"},
                            {"0x4", "0x"},
                            {"0x5", "0x" + std::string(3, '0') + std::string(64, 'f')},
                            {"0x6", "0x1" + std::string(64, '0')}};
    }
};

TEST_F(EvmDbTest, AccountsCarryBalanceNonceCodeAndCodeHash) {
    // An address with no entry in the book gives no account at all, not an empty one.
    EXPECT_FALSE(db.basic(evm::make_address(0xdead)).has_value());

    const auto plain = db.basic(to_evm_address(kPlain));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->balance, evm::shl(evm::Uint256{1}, 100));
    EXPECT_EQ(plain->nonce, 7u);
    // Without code the account reports code as absent, yet code_hash is still a fixed non-empty
    // hash.
    EXPECT_FALSE(plain->code.has_value());
    EXPECT_EQ(util::to_hex(plain->code_hash.bytes),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

    const auto contract = db.basic(to_evm_address(kContract));
    ASSERT_TRUE(contract.has_value());
    EXPECT_EQ(contract->code, hex("6001600055"));
    EXPECT_EQ(contract->code_hash, evm::keccak256(hex("6001600055")));
    // code_by_hash gives empty bytes even for the hash of code that is in the book, so code
    // reaches callers only through basic().
    EXPECT_TRUE(db.code_by_hash(contract->code_hash).empty());
}

TEST_F(EvmDbTest, StorageReadsItsTextsLeniently) {
    struct Case {
        std::uint64_t slot;
        evm::Uint256 expected;
    };
    // Slot 5 holds 67 digits, three of them leading zeros, and still reads as the maximum word;
    // slot 6 is 1 followed by 64 zeros, one past the maximum, and reads as 0.
    const Case cases[] = {
        {0, 42},                   // under "0x0"
        {255, 255},                // under "0xff", value with leading zero digits
        {1, 0},                    // "zz" is not a number
        {2, 16},                   // the prefix is removed repeatedly
        {3, 0},                    // but only in lower case
        {4, 0},                    // no digits
        {5, evm::Uint256::max()},  // leading zeros do not count towards 64 digits
        {6, 0},                    // 2^256 does not fit
        {7, 0},                    // unset
    };
    for (const auto& c : cases)
        EXPECT_EQ(db.storage(to_evm_address(kContract), c.slot), c.expected) << c.slot;
    // Storage of an unknown account reads as zero instead of failing.
    EXPECT_EQ(db.storage(evm::make_address(0xdead), 0), evm::Uint256{});
}

TEST_F(EvmDbTest, BlockHashIsKeccakOfTheNumber) {
    // The number is laid out as a 32-byte big-endian word before hashing, so 5 goes in the last
    // byte.
    util::Bytes be(32, 0);
    be[31] = 5;
    EXPECT_EQ(db.block_hash(5), evm::keccak256(be));
}

// 2^255 prints as one 8 followed by 63 zeros, which fills all 64 digits.
TEST(WordText, NoLeadingZerosAndZeroIsOneDigit) {
    EXPECT_EQ(word_text(0), "0x0");
    EXPECT_EQ(word_text(255), "0xff");
    EXPECT_EQ(word_text(evm::shl(evm::Uint256{1}, 255)), "0x8" + std::string(63, '0'));
}

}  // namespace
}  // namespace evmledger
