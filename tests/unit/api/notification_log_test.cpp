#include "api/notification_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/subscriptions.hpp"

namespace {

using api::ChainEvent;
using api::NotificationLog;
using Kind = ChainEvent::Kind;
namespace asio = api::asio;

ChainEvent head(std::uint64_t block, std::size_t bytes = 10) {
    return ChainEvent{Kind::head, block, std::make_shared<const std::string>(bytes, 'h'), nullptr};
}

ChainEvent log_event(Kind kind, std::uint64_t block, const std::string& address,
                     const std::string& text) {
    auto log = std::make_shared<const evmledger::EvmLog>(evmledger::EvmLog{address, {}, "0x"});
    return ChainEvent{kind, block, std::make_shared<const std::string>(text), std::move(log)};
}

std::vector<std::uint64_t> blocks_of(const NotificationLog::Taken& taken) {
    std::vector<std::uint64_t> out;
    for (const auto& e : taken.events)
        out.push_back(e.block);
    return out;
}

/// A log whose wake-ups run when the test says so, counting them per reader.
struct Fixture {
    asio::io_context wakes;
    std::shared_ptr<NotificationLog> log;
    explicit Fixture(std::size_t max_backlog = 1000,
                     std::chrono::milliseconds tick = std::chrono::milliseconds(0))
        : log(std::make_shared<NotificationLog>(wakes.get_executor(), max_backlog, tick)) {}
    NotificationLog::ReaderId join(int& woken) {
        return log->join([&woken] { ++woken; });
    }
    void run_wakes() {
        wakes.restart();
        wakes.run();
    }
};

TEST(NotificationLog, EachReaderTakesEveryEventOnceInOrderFromWhenItJoined) {
    Fixture f;
    int woken = 0;
    const auto early = f.join(woken);
    f.log->append({head(1), head(2)});
    const auto late = f.join(woken);
    f.log->append({head(3)});
    f.log->append({head(4), head(5)});

    EXPECT_EQ(blocks_of(f.log->take(early)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(blocks_of(f.log->take(late)), (std::vector<std::uint64_t>{3, 4, 5}));
    // Across bursts: nothing twice, nothing skipped.
    EXPECT_TRUE(f.log->take(early).events.empty());
    f.log->append({head(6)});
    EXPECT_EQ(blocks_of(f.log->take(early)), (std::vector<std::uint64_t>{6}));
    EXPECT_EQ(blocks_of(f.log->take(late)), (std::vector<std::uint64_t>{6}));
}

TEST(NotificationLog, AppendsWakeAWaitingReaderOnceUntilItTakesAgain) {
    Fixture f;
    int a = 0;
    int b = 0;
    const auto reader_a = f.join(a);
    f.join(b);
    // Two appends before the wake-up task runs share it.
    f.log->append({head(1)});
    f.log->append({head(2)});
    f.run_wakes();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Only the reader that took since is woken again.
    f.log->take(reader_a);
    f.log->append({head(3)});
    f.run_wakes();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    // A closed log wakes nobody.
    f.log->take(reader_a);
    f.log->close();
    f.log->append({head(4)});
    f.run_wakes();
    EXPECT_EQ(a, 2);
}

TEST(NotificationLog, KeepsOnlyWhatTheSlowestLiveReaderHasNotTaken) {
    Fixture f;
    int woken = 0;
    f.log->append({head(0)});
    EXPECT_EQ(f.log->held(), 0U) << "nobody reads: nothing is kept";
    const auto fast = f.join(woken);
    const auto slow = f.join(woken);
    f.log->append({head(1), head(2), head(3)});
    f.log->take(fast);
    EXPECT_EQ(f.log->held(), 3U);
    EXPECT_EQ(f.log->held_bytes(), 30U);
    f.log->take(slow);
    EXPECT_EQ(f.log->held(), 0U);
    f.log->append({head(4)});
    f.log->take(fast);
    EXPECT_EQ(f.log->held(), 1U);
    f.log->leave(slow);
    EXPECT_EQ(f.log->held(), 0U) << "a reader that left holds nothing back";
}

TEST(NotificationLog, AReaderFurtherBehindThanTheCapIsDroppedAndTheLogStaysBounded) {
    Fixture f(/*max_backlog=*/100);
    int fast_woken = 0;
    int slow_woken = 0;
    const auto fast = f.join(fast_woken);
    const auto slow = f.join(slow_woken);
    f.log->append({head(1, 60)});
    f.log->take(fast);
    f.log->append({head(2, 40)});
    f.log->take(fast);
    // 100 bytes behind is still within the cap.
    EXPECT_EQ(f.log->held_bytes(), 100U);
    f.log->append({head(3, 1)});
    EXPECT_EQ(f.log->held_bytes(), 1U) << "the slow reader's backlog is let go with it";
    f.run_wakes();
    EXPECT_EQ(slow_woken, 1) << "a dropped reader is told";
    EXPECT_TRUE(f.log->take(slow).dropped);
    const auto taken = f.log->take(fast);
    EXPECT_FALSE(taken.dropped);
    EXPECT_EQ(blocks_of(taken), (std::vector<std::uint64_t>{3}));
    // However long the fast reader keeps up, the dropped one holds nothing back.
    for (std::uint64_t b = 4; b < 50; ++b) {
        f.log->append({head(b, 30)});
        f.log->take(fast);
        EXPECT_EQ(f.log->held(), 0U);
    }
}

TEST(NotificationLog, WithATickAppendsWithinItReachAReaderAsOneTakeEachOnceInOrder) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(50);
    Fixture f(/*max_backlog=*/150, kTick);
    std::vector<Clock::time_point> woken_at;
    std::vector<std::vector<std::uint64_t>> takes;
    NotificationLog::ReaderId reader = 0;
    // Like a connection: each wake-up takes everything new.
    reader = f.log->join([&] {
        woken_at.push_back(Clock::now());
        takes.push_back(blocks_of(f.log->take(reader)));
    });
    int slow_woken = 0;
    const auto slow = f.join(slow_woken);
    // Each wake-up task starts no earlier than this: a later one is due a tick after it.
    Clock::time_point ran_at = Clock::now();
    const auto run_next_wake = [&] {
        ran_at = Clock::now();
        f.wakes.restart();
        f.wakes.run_one();
    };

    // The first append after a quiet tick wakes at once.
    f.log->append({head(1, 60)});
    ran_at = Clock::now();
    f.wakes.poll();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_EQ(takes[0], (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(slow_woken, 1);

    // A burst within the tick waits for its end and comes as one take, in order. The slow
    // reader, which never takes, passes the cap meanwhile: it is dropped at the append that
    // passes it, tick or not, and told at the next wake-up.
    auto woken_after = ran_at;
    for (std::uint64_t b = 2; b <= 12; ++b)
        f.log->append({head(b)});
    EXPECT_TRUE(f.log->take(slow).dropped);
    run_next_wake();
    ASSERT_EQ(takes.size(), 2U);
    EXPECT_EQ(takes[1], (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_GE(woken_at[1] - woken_after, kTick);
    EXPECT_EQ(slow_woken, 2);

    // Nothing twice, nothing skipped: the next burst starts where the last take ended.
    woken_after = ran_at;
    f.log->append({head(13)});
    f.log->append({head(14)});
    run_next_wake();
    ASSERT_EQ(takes.size(), 3U);
    EXPECT_EQ(takes[2], (std::vector<std::uint64_t>{13, 14}));
    EXPECT_GE(woken_at[2] - woken_after, kTick);
    EXPECT_EQ(f.log->held(), 0U);
}

TEST(NotificationLog, ANotificationFrameIsATextFrameOfHeadBodyAndAnyIdsTail) {
    // Each payload length form of the frame header: 7 bits, 16 bits, 64 bits.
    for (const std::size_t body_size : {std::size_t{2}, std::size_t{1000}, std::size_t{70000}}) {
        const std::string body(body_size, 'b');
        const std::string tail = api::subscription_tail("0x" + std::string(32, 'f'));
        ASSERT_EQ(tail.size(), api::kSubscriptionTailSize);
        const std::string frame = api::frame_notification(body) + tail;

        ASSERT_GE(frame.size(), 2U);
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81U) << "final text frame";
        std::size_t length = static_cast<unsigned char>(frame[1]);
        std::size_t header = 2;
        ASSERT_EQ(length & 0x80U, 0U) << "a server's frame is not masked";
        if (length >= 126) {
            const std::size_t width = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < width; ++i)
                length = length << 8 | static_cast<unsigned char>(frame[2 + i]);
            header += width;
            EXPECT_EQ(width == 2, body_size < 0x10000) << "the shortest form that fits";
        }
        EXPECT_EQ(header + length, frame.size()) << body_size;
        EXPECT_EQ(std::string_view(frame).substr(header),
                  std::string(api::kNotificationHead) + body + tail);
    }
}

/// What each subscription is notified of, as "subscription:kind@block".
std::vector<std::string> picked(const std::vector<ChainEvent>& events,
                                std::vector<api::LiveSubscription>& subscriptions) {
    std::vector<std::string> out;
    api::pick_notifications(events, subscriptions,
                            [&](const ChainEvent& e, const api::LiveSubscription& s) {
                                out.push_back(s.id + ":" + *e.text + "@" + std::to_string(e.block));
                            });
    return out;
}

TEST(NotificationLog, SubscriptionsPickHeadsMatchingLogsAndRemovedLogsAfterASwitch) {
    const std::string a = "0x" + std::string(40, 'a');
    const std::string b = "0x" + std::string(40, 'b');
    api::LogFilter only_a;
    only_a.addresses = {a};
    std::vector<api::LiveSubscription> subs{
        {"heads", api::SubscriptionKind::new_heads, {}, 5, ""},
        {"all-logs", api::SubscriptionKind::logs, {}, 5, ""},
        {"a-logs", api::SubscriptionKind::logs, only_a, 5, ""},
        // Began after the blocks a switch later replaces.
        {"late", api::SubscriptionKind::logs, {}, 7, ""},
    };
    const std::vector<ChainEvent> events{
        // Blocks before a subscription began are not its own.
        ChainEvent{Kind::head, 4, std::make_shared<const std::string>("H"), nullptr},
        log_event(Kind::log, 4, a, "L"),
        ChainEvent{Kind::head, 5, std::make_shared<const std::string>("H"), nullptr},
        log_event(Kind::log, 5, a, "L"),
        log_event(Kind::log, 5, b, "L"),
        // A switch drops block 5 and replaces it: the dropped logs go first, removed, then the
        // new ones, also to the subscription that began after them.
        log_event(Kind::removed_log, 5, a, "R"),
        log_event(Kind::removed_log, 5, b, "R"),
        ChainEvent{Kind::fork, 5, nullptr, nullptr},
        ChainEvent{Kind::head, 5, std::make_shared<const std::string>("H"), nullptr},
        log_event(Kind::log, 5, b, "N"),
    };
    EXPECT_EQ(picked(events, subs), (std::vector<std::string>{
                                        "heads:H@5",
                                        "all-logs:L@5",
                                        "a-logs:L@5",
                                        "all-logs:L@5",
                                        "all-logs:R@5",
                                        "a-logs:R@5",
                                        "all-logs:R@5",
                                        "heads:H@5",
                                        "all-logs:N@5",
                                        "late:N@5",
                                    }));
    EXPECT_EQ(subs[3].first_block, 5U);
}

}  // namespace
