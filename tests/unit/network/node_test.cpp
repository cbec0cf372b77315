#include "network/node.hpp"

#include <gtest/gtest.h>

#include "network/runtime.hpp"

namespace {

/// What a submit leaves behind: its outcome and the chain's and own ids' state after it.
struct Submitted {
    util::Result<network::Finalized> outcome;
    std::size_t blocks = 0;
    std::size_t own = 0;
    bool own_has_id = false;
};

Submitted submit_one(network::SharedState& state, action::Action action) {
    network::Runtime runtime(1);
    auto job = [&]() -> network::asio::awaitable<Submitted> {
        // Kept out of an initializer: GCC 12 can destroy temporaries of a co_await twice.
        auto outcome = co_await network::submit(state, std::move(action));
        Submitted s{std::move(outcome)};
        auto chain = co_await state.chain.lock();
        s.blocks = chain->store.blocks().size();
        s.own = chain->own_actions.blocks();
        s.own_has_id = s.outcome && chain->own_actions.holds(s.outcome->index);
        co_return s;
    };
    return network::run_to_completion(runtime.executor(), job());
}

TEST(NodeSubmit, AcceptedActionsAreFinalizedAndRememberedRefusedOnesChangeNothing) {
    network::SharedState state(std::nullopt, std::nullopt);

    const Submitted first = submit_one(state, action::Transfer{"alice", "bob", 5});
    ASSERT_TRUE(first.outcome) << first.outcome.error();
    EXPECT_EQ(first.outcome->index, 1U);
    EXPECT_EQ(first.outcome->id.size(), 64U);
    EXPECT_EQ(first.blocks, 2U);
    EXPECT_TRUE(first.own_has_id);

    // A swap against a pool that holds nothing is refused by the ledger's own rule.
    const Submitted refused = submit_one(state, action::AmmSwap{"alice", 10, true, 1});
    ASSERT_FALSE(refused.outcome);
    EXPECT_FALSE(refused.outcome.error().empty());
    EXPECT_EQ(refused.blocks, 2U);
    EXPECT_EQ(refused.own, 1U);

    const Submitted second = submit_one(state, action::Transfer{"bob", "carol", 1});
    ASSERT_TRUE(second.outcome) << second.outcome.error();
    EXPECT_EQ(second.outcome->index, 2U);
    EXPECT_NE(second.outcome->id, first.outcome->id);
    EXPECT_EQ(second.own, 2U);
}

}  // namespace
