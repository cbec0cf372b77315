#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace state_test;
using state::WorldState;
using util::Uint128;

constexpr std::uint64_t kMax = 18446744073709551615ULL;

/// A state whose pool holds the given reserves and shares, all shares held by "p".
WorldState pool_state(std::uint64_t a, std::uint64_t b, std::uint64_t shares) {
    WorldState s;
    s.pool = {a, b, shares, {{"p", shares}}};
    return s;
}

TEST(Isqrt, Values) {
    const Uint128 max64 = kMax;
    struct Case {
        Uint128 n;
        Uint128 root;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 2},
        {999999, 999},
        {1000000, 1000},
        {max64 * max64, max64},
        {max64 * max64 - 1, max64 - 1},
        {util::kUint128Max, max64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(state::isqrt(c.n), c.root) << util::to_decimal(c.n);
}

TEST(AddLiquidity, SharesMinted) {
    struct Case {
        std::uint64_t reserve_a, reserve_b, total;
        std::uint64_t amount_a, amount_b;
        std::uint64_t minted;
    };
    const Case cases[] = {
        {0, 0, 0, 1000, 1000, 1000},
        {0, 0, 0, 1, 3, 1},
        // Ratio off: only the scarcer side counts, the excess stays in the pool.
        {1000, 1000, 1000, 10, 20, 10},
        {1000, 1000, 1000, 1, 1, 1},
        // Largest first deposit: the product needs 128 bits.
        {0, 0, 0, kMax, kMax, kMax},
        // Every share withdrawn but reserves left: the next deposit is a first deposit again.
        {7, 9, 0, 4, 9, 6},
    };
    for (const Case& c : cases) {
        WorldState s = pool_state(c.reserve_a, c.reserve_b, c.total);
        APPLY_OK(s, (action::AmmAddLiquidity{"q", c.amount_a, c.amount_b}));
        EXPECT_EQ(s.pool.lp_shares.at("q"), c.minted);
        EXPECT_EQ(s.pool.total_lp_shares, c.total + c.minted);
        EXPECT_EQ(s.pool.reserve_a, c.reserve_a + c.amount_a);
        EXPECT_EQ(s.pool.reserve_b, c.reserve_b + c.amount_b);
        // Deposits take nothing from native balances.
        EXPECT_TRUE(s.balances.empty());
    }
}

TEST(AddLiquidity, Refusals) {
    WorldState empty;
    expect_refused(empty, action::AmmAddLiquidity{"p", 1, 0},
                   "both sides of a liquidity deposit must be non-zero");
    expect_refused(empty, action::AmmAddLiquidity{"p", 0, 1},
                   "both sides of a liquidity deposit must be non-zero");
    WorldState deep = pool_state(100000, 100000, 1000);
    expect_refused(deep, action::AmmAddLiquidity{"p", 1, 1},
                   "deposit too small to mint any LP shares");
}

TEST(AddLiquidity, ProviderKeepsAddingToItsEntry) {
    WorldState s;
    APPLY_OK(s, (action::AmmAddLiquidity{"p", 1000, 1000}));
    APPLY_OK(s, (action::AmmAddLiquidity{"p", 10, 20}));
    EXPECT_EQ(s.pool, (state::AmmPool{1010, 1020, 1010, {{"p", 1010}}}));
}

TEST(RemoveLiquidity, PaysBothSidesToNativeBalance) {
    WorldState s = pool_state(1010, 1020, 1010);
    APPLY_OK(s, (action::AmmRemoveLiquidity{"p", 505}));
    EXPECT_EQ(s.balances.at("p"), 1015);
    EXPECT_EQ(s.pool, (state::AmmPool{505, 510, 505, {{"p", 505}}}));

    APPLY_OK(s, (action::AmmRemoveLiquidity{"p", 505}));
    EXPECT_EQ(s.balances.at("p"), 1015 + 1015);
    // The provider's entry stays at 0; everything is empty.
    EXPECT_EQ(s.pool, (state::AmmPool{0, 0, 0, {{"p", 0}}}));
}

TEST(RemoveLiquidity, LargeReservesNeed128BitProducts) {
    WorldState s = pool_state(kMax, kMax - 1, kMax);
    APPLY_OK(s, (action::AmmRemoveLiquidity{"p", kMax / 2}));
    EXPECT_EQ(s.pool.reserve_a, kMax - kMax / 2);
    // (kMax - 1) * (kMax / 2) / kMax rounded down = kMax / 2 - 1.
    EXPECT_EQ(s.pool.reserve_b, (kMax - 1) - (kMax / 2 - 1));
    // The payout wraps around the signed native balance.
    const std::uint64_t paid = kMax / 2 + (kMax / 2 - 1);
    EXPECT_EQ(s.balances.at("p"), static_cast<std::int64_t>(paid));
}

TEST(RemoveLiquidity, Refusals) {
    WorldState s = pool_state(1000, 1000, 1000);
    const std::string text = "insufficient LP shares for this provider";
    expect_refused(s, action::AmmRemoveLiquidity{"p", 0}, text);
    expect_refused(s, action::AmmRemoveLiquidity{"p", 1001}, text);
    expect_refused(s, action::AmmRemoveLiquidity{"stranger", 1}, text);
}

TEST(Swap, WorkedValues) {
    struct Case {
        std::uint64_t reserve_a, reserve_b;
        std::uint64_t amount_in;
        bool a_to_b;
        std::uint64_t out;
        std::uint64_t after_a, after_b;
    };
    const Case cases[] = {
        {1000, 1000, 100, true, 91, 1100, 909},
        {5000, 2000, 300, false, 651, 4349, 2300},
        // f = 0: nothing comes out, the input still grows the reserve.
        {1000, 1000, 1, true, 0, 1001, 1000},
        // A huge input against a small reserve drains the output side completely (and the
        // input reserve wraps around).
        {1, 5, kMax, true, 5, 0, 0},
        // The fee product needs 128 bits: kMax * 997 does not fit in 64.
        {1000, 1000, kMax - 999, false, 1000, 0, 0},
    };
    for (const Case& c : cases) {
        WorldState s = pool_state(c.reserve_a, c.reserve_b, 1);
        APPLY_OK(s, (action::AmmSwap{"t", c.amount_in, c.a_to_b, 0}));
        EXPECT_EQ(s.balances.at("t"), static_cast<std::int64_t>(c.out));
        EXPECT_EQ(state::swap_output(c.amount_in, c.a_to_b ? c.reserve_a : c.reserve_b,
                                     c.a_to_b ? c.reserve_b : c.reserve_a),
                  c.out);
        EXPECT_EQ(s.pool.reserve_a, c.after_a);
        EXPECT_EQ(s.pool.reserve_b, c.after_b);
    }
}

TEST(Swap, DrainedReserveAndWrappedInput) {
    WorldState s = pool_state(1, 5, 1);
    APPLY_OK(s, (action::AmmSwap{"t", kMax, true, 0}));
    // 1 + kMax wraps the input reserve to 0; the output reserve is empty.
    EXPECT_EQ(s.pool.reserve_a, 0u);
    EXPECT_EQ(s.pool.reserve_b, 0u);
    expect_refused(s, action::AmmSwap{"t", 1, false, 0}, "pool has no liquidity yet");
}

TEST(Swap, Refusals) {
    WorldState empty;
    // The reserve test comes first, even for a zero amount.
    expect_refused(empty, action::AmmSwap{"t", 0, true, 0}, "pool has no liquidity yet");
    WorldState half = pool_state(10, 0, 1);
    expect_refused(half, action::AmmSwap{"t", 5, true, 0}, "pool has no liquidity yet");

    WorldState s = pool_state(1000, 1000, 1000);
    expect_refused(s, action::AmmSwap{"t", 0, true, 0}, "swap amount must be non-zero");
    expect_refused(s, action::AmmSwap{"t", 1, true, 1},
                   "slippage exceeded: would receive 0, wanted at least 1");
    expect_refused(s, action::AmmSwap{"t", 100, true, kMax},
                   "slippage exceeded: would receive 91, wanted at least 18446744073709551615");
}

TEST(Swap, ZeroOutputCreatesTraderEntry) {
    WorldState s = pool_state(1000, 1000, 1000);
    APPLY_OK(s, (action::AmmSwap{"t", 1, true, 0}));
    EXPECT_EQ(s.balances.at("t"), 0);
    EXPECT_EQ(s.pool.reserve_a, 1001u);
}

}  // namespace
