#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/chain_feed.hpp"
#include "api/json_rpc.hpp"
#include "api/notification_log.hpp"
#include "api/rpc_index.hpp"
#include "block/block.hpp"
#include "evmledger/evm_state.hpp"
#include "network/shared_state.hpp"

/// Live notifications (eth_subscribe): what changed in the chain since it was last looked at,
/// worked out once per block and appended to the log the connections read.
namespace api {

/// How every notification begins; the event's JSON follows.
inline constexpr std::string_view kNotificationHead =
    R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":)";

enum class SubscriptionKind { new_heads, logs };

/// Subscription ids are "0x" and 32 hex digits, so every tail has the same length.
inline constexpr std::size_t kSubscriptionIdSize = 34;
/// ,"subscription":"ID"}}
inline constexpr std::size_t kSubscriptionTailSize = 16 + kSubscriptionIdSize + 2 + 2;

/// ,"subscription":ID}}: what closes every notification of the subscription `id`.
std::string subscription_tail(std::string_view id);

/// The notification of `body` as one unmasked WebSocket text frame (final, no extensions:
/// compression is never negotiated), up to where the subscription's tail goes: the frame's
/// header counts a tail of kSubscriptionTailSize. Made once per event and sent as it is to every
/// connection, each adding its own tail.
std::string frame_notification(std::string_view body);

/// A subscription as its connection keeps it.
struct LiveSubscription {
    std::string id;
    SubscriptionKind kind = SubscriptionKind::new_heads;
    /// Address and topics (logs only).
    LogFilter filter;
    /// Blocks before it were there when it began.
    std::uint64_t first_block = 0;
    /// ,"subscription":ID}}
    std::string tail;
};

/// Goes through `events` in order and calls `notify(event, subscription)` for each notification
/// they bring to `subscriptions`: heads from the block each began with, logs that match its
/// filter, removed logs of blocks it was told about. A fork lowers the first block of the
/// subscriptions that began after it: the blocks that replaced others are new to them too.
template <typename Notify>
void pick_notifications(const std::vector<ChainEvent>& events,
                        std::vector<LiveSubscription>& subscriptions, Notify&& notify) {
    for (const ChainEvent& event : events) {
        for (LiveSubscription& s : subscriptions) {
            switch (event.kind) {
                case ChainEvent::Kind::fork:
                    s.first_block = std::min(s.first_block, event.block);
                    break;
                case ChainEvent::Kind::head:
                    if (s.kind == SubscriptionKind::new_heads && event.block >= s.first_block)
                        notify(event, s);
                    break;
                case ChainEvent::Kind::log:
                case ChainEvent::Kind::removed_log:
                    if (s.kind == SubscriptionKind::logs && event.block >= s.first_block &&
                        log_matches(s.filter, *event.log))
                        notify(event, s);
                    break;
            }
        }
    }
}

/// What every live subscription of the node needs from the chain, and the task that appends the
/// chain's changes to the notification log. Chain changes are coalesced: however many come while
/// the hub is busy, one look follows. The work per change does not grow with the number of
/// subscriptions: the connections pick their notifications from the log themselves.
class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
public:
    SubscriptionHub(std::shared_ptr<network::SharedState> state, std::shared_ptr<JsonRpcNode> node,
                    asio::any_io_executor executor, std::shared_ptr<NotificationLog> log);

    /// Starts watching the chain; what it holds now counts as reported.
    void start();

    NotificationLog& log() { return *m_log; }

    /// Registers a subscription whose first block is `first_block`. The caller holds the chain
    /// lock and passes the chain's length, so that the subscription sees exactly the blocks that
    /// come after it. Returns the subscription's id.
    std::string add(SubscriptionKind kind, std::uint64_t first_block);
    /// Forgets the subscription `id` (its connection knows it was one of its own).
    void remove(std::string_view id);
    std::size_t size() const;

private:
    struct Subscription {
        SubscriptionKind kind = SubscriptionKind::new_heads;
        std::uint64_t first_block = 0;
    };

    void chain_changed();
    asio::awaitable<void> run();
    asio::awaitable<void> look();
    FeedWants wants() const;
    /// A switch rewrote the blocks from `fork` on: subscriptions that began later count them
    /// as new.
    void rewind_to(std::uint64_t fork);

    std::shared_ptr<network::SharedState> m_state;
    std::shared_ptr<JsonRpcNode> m_node;
    asio::any_io_executor m_executor;
    std::shared_ptr<NotificationLog> m_log;

    mutable std::mutex m_mutex;
    std::map<std::string, Subscription, std::less<>> m_subscriptions;
    std::size_t m_heads = 0;
    /// The first block of every logs subscription.
    std::multiset<std::uint64_t> m_log_starts;
    std::uint64_t m_next_id = 1;
    /// A change came in since the last look began; a task is looking.
    bool m_pending = false;
    bool m_running = false;
};

}  // namespace api
