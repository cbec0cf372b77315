#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/chain_feed.hpp"
#include "api/json_rpc.hpp"
#include "api/rpc_index.hpp"
#include "block/block.hpp"
#include "evmledger/evm_state.hpp"
#include "network/shared_state.hpp"

/// Live notifications (eth_subscribe): what changed in the chain since it was last looked at,
/// worked out once per block, and handed to every subscription that wants it.
namespace api {

/// How every notification begins; the event's JSON follows.
inline constexpr std::string_view kNotificationHead =
    R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":)";

/// One eth_subscription message, kept in pieces so that an event going to a thousand
/// connections is built once: kNotificationHead, the event (shared by every subscription that
/// gets it) and the tail naming the subscription (built once per subscription).
struct Notification {
    std::shared_ptr<const std::string> result;
    std::shared_ptr<const std::string> tail;

    std::size_t size() const { return kNotificationHead.size() + result->size() + tail->size(); }
    std::array<asio::const_buffer, 3> buffers() const {
        return {asio::buffer(kNotificationHead), asio::buffer(*result), asio::buffer(*tail)};
    }
    /// The whole message as one text.
    std::string text() const;
};

/// Where a subscription's notifications go: one connection.
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    /// Takes notifications, in order. Called from the hub's task without the chain lock;
    /// must return at once.
    virtual void deliver(std::vector<Notification> messages) = 0;
};

enum class SubscriptionKind { new_heads, logs };

/// ,"subscription":ID}}: what closes every notification of the subscription `id`.
std::string subscription_tail(std::string_view id);

/// Every live subscription of the node and the task that brings them the chain's changes.
/// Chain changes are coalesced: however many come while the hub is busy, one look follows.
class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
public:
    SubscriptionHub(std::shared_ptr<network::SharedState> state, std::shared_ptr<JsonRpcNode> node,
                    asio::any_io_executor executor);

    /// Starts watching the chain; what it holds now counts as reported.
    void start();

    /// Registers a subscription whose first block is `first_block`. The caller holds the chain
    /// lock and passes the chain's length, so that the subscription sees exactly the blocks that
    /// come after it. Returns the subscription's id.
    std::string add(std::weak_ptr<NotificationSink> sink, SubscriptionKind kind, LogFilter filter,
                    std::uint64_t first_block);
    /// True when `owner` had a subscription with that id, now gone.
    bool remove(std::string_view id, const NotificationSink* owner);
    /// Ends every subscription of `owner` (its connection closed).
    void remove_all(const NotificationSink* owner);
    std::size_t size() const;

private:
    struct Subscription {
        std::weak_ptr<NotificationSink> sink;
        const NotificationSink* owner = nullptr;
        SubscriptionKind kind = SubscriptionKind::new_heads;
        LogFilter filter;
        std::uint64_t first_block = 0;
        std::shared_ptr<const std::string> tail;
    };

    void chain_changed();
    asio::awaitable<void> run();
    asio::awaitable<void> look();
    void fan_out(const FeedRound& round);

    std::shared_ptr<network::SharedState> m_state;
    std::shared_ptr<JsonRpcNode> m_node;
    asio::any_io_executor m_executor;

    mutable std::mutex m_mutex;
    std::map<std::string, Subscription, std::less<>> m_subscriptions;
    std::uint64_t m_next_id = 1;
    /// A change came in since the last look began; a task is looking.
    bool m_pending = false;
    bool m_running = false;
};

}  // namespace api
