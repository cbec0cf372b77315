#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "fixture.hpp"

namespace {

using namespace state_test;
using state::WorldState;

constexpr std::uint64_t kMax = 18446744073709551615ULL;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(EmptyState, Genesis) {
    const WorldState s;
    EXPECT_TRUE(s.balances.empty());
    EXPECT_EQ(s.pool, state::AmmPool{});
    EXPECT_EQ(s.mark_price, 0u);
    EXPECT_TRUE(s.positions.empty());
    EXPECT_EQ(s.koru.name, "Vantorel KORU");
    EXPECT_EQ(s.koru.symbol, "KORU");
    EXPECT_EQ(s.koru.total_supply, 0u);
    EXPECT_TRUE(s.koru.balances.empty());
    EXPECT_TRUE(s.koru.allowances.empty());
    EXPECT_TRUE(s.evm.accounts.empty());
    EXPECT_TRUE(s.evm.receipts.empty());
    EXPECT_EQ(state::ChainConfig{}.treasury_public_key, state::kDefaultTreasuryPublicKey);
}

TEST(ChainConfig, TreasurySetting) {
    EXPECT_EQ(state::chain_config_from_setting(std::nullopt)->treasury_public_key,
              state::kDefaultTreasuryPublicKey);
    const std::string mixed = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    std::string lower = mixed;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(state::chain_config_from_setting(mixed)->treasury_public_key, lower);
    std::string non_hex(64, 'a');
    non_hex[0] = 'g';
    const std::string bads[] = {"", std::string(63, 'a'), std::string(66, 'a'), non_hex};
    for (const std::string& bad : bads) {
        const auto config = state::chain_config_from_setting(bad);
        ASSERT_FALSE(config.has_value()) << bad;
        EXPECT_EQ(config.error(), "KORU_TREASURY_PUBLIC_KEY must be 64 hex characters");
    }
}

TEST(Transfer, WrapAroundTable) {
    struct Case {
        const char* from;
        const char* to;
        std::uint64_t amount;
        std::int64_t from_after, to_after;
    };
    const Case cases[] = {
        {"a", "b", 5, -5, 5},
        {"x", "y", 0, 0, 0},
        // An amount above 2^63 - 1 acts as a negative number.
        {"a", "b", kMax, 1, -1},
        {"a", "b", 1ULL << 63, kI64Min, kI64Min},
        // Any text is an account, the empty text included.
        {"", " ", 3, -3, 3},
    };
    for (const Case& c : cases) {
        WorldState s;
        APPLY_OK(s, (action::Transfer{c.from, c.to, c.amount}));
        EXPECT_EQ(s.balances.size(), 2u);
        EXPECT_EQ(s.balances.at(c.from), c.from_after);
        EXPECT_EQ(s.balances.at(c.to), c.to_after);
        EXPECT_EQ(s.koru.total_supply, 0u);
        EXPECT_TRUE(s.koru.balances.empty());
    }
}

TEST(Transfer, SelfTransferAndOverflowingBalances) {
    WorldState s;
    APPLY_OK(s, (action::Transfer{"a", "a", 77}));
    EXPECT_EQ(s.balances.at("a"), 0);
    // Balances wrap around: i64 max + 1 is i64 min.
    APPLY_OK(s, (action::Transfer{"z", "b", (1ULL << 63) - 1}));
    APPLY_OK(s, (action::Transfer{"z", "b", 1}));
    EXPECT_EQ(s.balances.at("b"), kI64Min);
    EXPECT_EQ(s.balances.at("z"), kI64Min);
    APPLY_OK(s, (action::Transfer{"a", "a", kMax}));
    EXPECT_EQ(s.balances.at("a"), 0);
}

TEST(EvmFaucet, CreditsTenUnitsUnderLowerCaseKey) {
    WorldState s;
    APPLY_OK(s, action::EvmFaucet{"0x" + std::string(40, 'C')});
    ASSERT_EQ(s.evm.accounts.size(), 1u);
    const auto& account = s.evm.accounts.at("0x" + std::string(40, 'c'));
    EXPECT_EQ(util::to_decimal(account.balance), "10000000000000000000");
    APPLY_OK(s, action::EvmFaucet{std::string(40, 'c')});
    EXPECT_EQ(util::to_decimal(s.evm.accounts.begin()->second.balance), "20000000000000000000");
    expect_refused(s, action::EvmFaucet{"hello"}, "invalid EVM address");
}

TEST(EvmTransaction, HexErrors) {
    struct Case {
        std::string raw;
        std::string error;
    };
    const Case cases[] = {
        {"0xabc", "bad raw tx hex: Odd number of digits"},
        // Odd length is reported before any character is looked at.
        {"0xzzz", "bad raw tx hex: Odd number of digits"},
        {"0xzz", "bad raw tx hex: Invalid character 'z' at position 0"},
        {"0X12", "bad raw tx hex: Invalid character 'X' at position 1"},
        // "0x" is stripped repeatedly; the position counts in the stripped text.
        {"0x0x0x12g4", "bad raw tx hex: Invalid character 'g' at position 2"},
        {"12 4", "bad raw tx hex: Invalid character ' ' at position 2"},
        {"12'4", "bad raw tx hex: Invalid character '\\'' at position 2"},
        {"12\n4", "bad raw tx hex: Invalid character '\\n' at position 2"},
        {std::string("12\x01", 3) + "4",
         "bad raw tx hex: Invalid character '\\u{1}' at position 2"},
        {"12\x7f"
         "4",
         "bad raw tx hex: Invalid character '\\u{7f}' at position 2"},
        // A byte from 0x80 up is taken as a code point and written as UTF-8.
        {"\xc3\xa9", "bad raw tx hex: Invalid character '\xc3\x83' at position 0"},
        {"12\x85"
         "4",
         "bad raw tx hex: Invalid character '\\u{85}' at position 2"},
    };
    for (const Case& c : cases) {
        WorldState s;
        expect_refused(s, action::EvmTransaction{c.raw}, c.error);
    }
}

// Hex that decodes to no transaction is refused by the EVM ledger's decoding, with its text;
// signed transactions run end to end in the EVM ledger's tests.
TEST(EvmTransaction, HexThatIsNoTransactionRefusedByDecoding) {
    struct Case {
        std::string raw;
        std::string error;
    };
    const Case cases[] = {
        {"0x", "RlpIsTooShort"},
        {"0x0xc0", "expected a 9-field legacy transaction"},
        {"f86c", "RlpIsTooShort"},
    };
    for (const Case& c : cases) {
        WorldState s;
        expect_refused(s, action::EvmTransaction{c.raw}, c.error);
    }
}

TEST(LooksLikeEvmAddress, Shapes) {
    const std::string hex40 = "00112233445566778899aAbBcCdDeEfF00112233";
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"0x" + hex40, true},
        {hex40, true},
        {"0X" + hex40, false},
        {"0x" + hex40.substr(2), false},
        {hex40 + "0", false},
        {"0x0x" + hex40, false},
        {hex40.substr(1) + "g", false},
        {"", false},
        {"a", false},
        {"0x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(state::looks_like_evm_address(c.text), c.expected) << c.text;
}

TEST(Apply, DependsOnlyOnItsArguments) {
    // The same actions on two states give equal states; the block index matters only to EVM
    // transactions.
    const std::vector<action::Action> actions = {
        action::Transfer{"a", "b", 5},
        action::AmmAddLiquidity{"p", 1000, 1000},
        action::AmmSwap{"t", 100, true, 0},
        action::PerpSetMarkPrice{100},
        action::PerpOpen{"t", action::PositionSide::Short, 10, 5},
        mint("m", 10),
        action::EvmFaucet{"0x" + std::string(40, '1')},
    };
    WorldState x;
    WorldState y;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        ASSERT_TRUE(state::apply(x, actions[i], i, config()));
        ASSERT_TRUE(state::apply(y, actions[i], 1000 + i, config()));
    }
    EXPECT_EQ(x, y);
}

}  // namespace
