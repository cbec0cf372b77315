/*
 * Tests the address, balance, decimal and JSON helpers behind the EVM book. parse_address accepts
 * 40 hex digits in either letter case behind any number of lower-case "0x" prefixes. addr_key
 * prints the lower-case prefixed text that indexes accounts. Reads never add accounts, while
 * faucet_credit adds one and saturates at the 128-bit maximum. to_decimal covers the whole 128-bit
 * range. evmledger::write emits accounts, receipts and the whole state as compact JSON in a fixed
 * key order.
 */
#include "evmledger/evm_state.hpp"

#include <gtest/gtest.h>

namespace {

using evmledger::Address;
using evmledger::EvmState;
using util::Uint128;

// kLower and kUpper spell the same 20 bytes, so every accepted spelling must map to the same key.
const std::string kLower = "00112233445566778899aabbccddeeff0a1b2c3d";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF0A1B2C3D";

// Joins texts; sidesteps GCC 12's false -Wrestrict on "literal" + std::string temporaries.
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

TEST(ParseAddress, AcceptedAndRefusedShapes) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Dropping the first character leaves 39 digits, one short of an address.
    const std::string lower39 = kLower.substr(1);
    // A repeated "0x" is stripped each time, but "0X", 39 or 41 digits, a non-hex digit and a
    // leading space are all refused.
    const Case cases[] = {
        {cat("0x", kLower), true},
        {cat("0x", kUpper), true},
        {kLower, true},
        {cat("0x0x", kLower), true},
        {cat("0x0x0x", kLower), true},
        {cat("0X", kLower), false},
        {cat("0x", lower39), false},
        {cat("0x", kLower, "0"), false},
        {cat("0x", lower39, "g"), false},
        {"", false},
        {"0x", false},
        {cat(" ", lower39), false},
    };
    for (const Case& c : cases) {
        const auto address = evmledger::parse_address(c.text);
        EXPECT_EQ(address.has_value(), c.ok) << c.text;
        if (address) {
            // Whatever the spelling, the key is "0x" followed by the lower-case digits.
            EXPECT_EQ(evmledger::addr_key(*address), "0x" + kLower);
        }
    }
}

TEST(AddrKey, LowerCaseWithPrefix) {
    Address a{};
    a[0] = 0xAB;
    a[19] = 0x01;
    // 20 bytes give 40 digits: "ab", then 36 zeros for bytes 1 to 18, then "01".
    EXPECT_EQ(evmledger::addr_key(a), "0xab" + std::string(36, '0') + "01");
}

// The state is const, so balance_of and nonce_of can only read; a missing account gives zeros and
// the map stays empty.
TEST(EvmBook, ReadsCreateNothing) {
    const EvmState evm;
    const Address a = *evmledger::parse_address(kLower);
    EXPECT_EQ(evmledger::balance_of(evm, a), Uint128{0});
    EXPECT_EQ(evmledger::nonce_of(evm, a), 0u);
    EXPECT_TRUE(evm.accounts.empty());
}

TEST(EvmBook, CreditsLandInOneAccountAndSaturate) {
    EvmState evm;
    const Address a = *evmledger::parse_address("0x" + kUpper);
    const Address b = *evmledger::parse_address(kLower);
    // 10^19 still fits in 64 bits; the credit goes through the upper-case spelling yet lands under
    // the lower-case key.
    evmledger::faucet_credit(evm, a, 10'000'000'000'000'000'000ULL);
    ASSERT_EQ(evm.accounts.size(), 1u);
    const auto& account = evm.accounts.at("0x" + kLower);
    EXPECT_EQ(util::to_decimal(account.balance), "10000000000000000000");
    EXPECT_EQ(account.nonce, 0u);
    EXPECT_TRUE(account.code.empty());
    EXPECT_TRUE(account.storage.empty());

    // b is the same account as a, so 10^19 plus max minus 5 would overflow and the balance stops
    // at the maximum.
    evmledger::faucet_credit(evm, b, util::kUint128Max - 5);
    EXPECT_EQ(evmledger::balance_of(evm, a), util::kUint128Max);
    EXPECT_EQ(util::to_decimal(evmledger::balance_of(evm, b)),
              "340282366920938463463374607431768211455");
    // Crediting an account already at the maximum leaves it there.
    evmledger::faucet_credit(evm, b, 1);
    EXPECT_EQ(evmledger::balance_of(evm, b), util::kUint128Max);
    // A zero credit still creates the account.
    Address c{};
    // The size becomes 2, not 3, because a and b share one account.
    evmledger::faucet_credit(evm, c, 0);
    EXPECT_EQ(evm.accounts.size(), 2u);
}

TEST(ToDecimal, FullRange) {
    // The rows around 2^64 check the carry between the two 64-bit halves when printing.
    const Uint128 two64 = Uint128{1} << 64;
    struct Case {
        Uint128 value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {18446744073709551615ULL, "18446744073709551615"},
        {two64, "18446744073709551616"},
        {two64 * 10, "184467440737095516160"},
        {util::kUint128Max, "340282366920938463463374607431768211455"},
        {util::kUint128Max - 1, "340282366920938463463374607431768211454"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::to_decimal(c.value), c.text);
}

// Writes any record through a fresh Writer and returns the text it built.
std::string compact(const auto& record) {
    util::json::Writer w;
    evmledger::write(w, record);
    return w.take();
}

TEST(EvmJson, AccountOmitsEmptyCodeAndStorage) {
    // 2^64 is printed as a bare JSON number, not a string, and empty code and storage are left
    // out.
    evmledger::EvmAccountData plain{Uint128{1} << 64, 3, {}, {}};
    EXPECT_EQ(compact(plain), R"({"balance":18446744073709551616,"nonce":3})");

    evmledger::EvmAccountData contract{
        0, 1, {0x60, 0x00, 0xff}, {{"0x0", "0x2a"}, {"0xff", "0x0"}}};
    EXPECT_EQ(compact(contract),
              R"({"balance":0,"nonce":1,"code":[96,0,255],"storage":{"0x0":"0x2a","0xff":"0x0"}})");
}

TEST(EvmJson, ReceiptWithNullsAndLogs) {
    // Missing optional fields are written as null, and every field appears in a fixed order.
    evmledger::EvmReceipt creation{7, "0xaa", std::nullopt, "0xcc", true, 53000, "0x", {}};
    EXPECT_EQ(compact(creation),
              R"({"block_index":7,"from":"0xaa","to":null,"contract_address":"0xcc",)"
              R"("success":true,"gas_used":53000,"output":"0x","logs":[]})");

    evmledger::EvmReceipt call{8, "0xaa", "0xbb", std::nullopt, false, 21000, "0x08c379a0", {}};
    call.logs.push_back({"0xbb", {"0x01", "0x02"}, "0x"});
    EXPECT_EQ(compact(call),
              R"({"block_index":8,"from":"0xaa","to":"0xbb","contract_address":null,)"
              R"("success":false,"gas_used":21000,"output":"0x08c379a0",)"
              R"("logs":[{"address":"0xbb","topics":["0x01","0x02"],"data":"0x"}]})");
}

TEST(EvmJson, BookHasAccountsThenReceipts) {
    EvmState evm;
    // An empty state still writes both maps.
    EXPECT_EQ(compact(evm), R"({"accounts":{},"receipts":{}})");
    evm.accounts["0x01"].balance = 5;
    // A default receipt writes every field, empty ones included, unlike an account, which leaves
    // out empty code and storage.
    evm.receipts.insert_or_assign("0xff", {});
    EXPECT_EQ(compact(evm),
              R"({"accounts":{"0x01":{"balance":5,"nonce":0}},"receipts":{"0xff":{"block_index":0,)"
              R"("from":"","to":null,"contract_address":null,"success":false,"gas_used":0,)"
              R"("output":"","logs":[]}}})");
}

}  // namespace
