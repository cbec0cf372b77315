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

#include "api/json_rpc.hpp"
#include "api/rpc_index.hpp"
#include "block/block.hpp"
#include "network/shared_state.hpp"
#include "state/evm_state.hpp"

/// Live notifications (eth_subscribe): what changed in the chain since it was last looked at,
/// worked out once per block, and handed to every subscription that wants it.
namespace api {

/// A log as the feed keeps it, so that it can be reported as removed after the chain that held
/// it is gone.
struct FedLog {
    std::uint64_t block = 0;
    state::EvmLog log;
    std::uint32_t tx_index = 0;
    std::uint32_t log_index = 0;
    std::string tx_hash;
    /// The log object as notifications carry it, shared by every notification of it.
    std::shared_ptr<const std::string> text;
};

/// What one look at the chain found: the logs of dropped blocks (reported removed), then the
/// blocks that are new since the last look, in block order.
struct FeedRound {
    /// The first block that is new (every block from here on was not reported before).
    std::uint64_t fork = 0;
    std::vector<FedLog> removed;
    struct NewBlock {
        std::uint64_t number = 0;
        /// The eth_getBlockByNumber object; null when nobody wanted heads.
        std::shared_ptr<const std::string> head;
        std::vector<FedLog> logs;
    };
    std::vector<NewBlock> blocks;
};

/// The chain as last reported: each block's hash, and the logs of the blocks that a live
/// subscription may need to report as removed. Pure: the caller holds the chain lock.
class ChainFeed {
public:
    /// Compares the chain with what was reported and reports the difference. Heads and logs are
    /// worked out only when wanted; the logs of blocks from `keep_logs_from` on are kept for a
    /// later switch that drops them. `index` must be level with `blocks`.
    FeedRound advance(const blockchain::BlockList& blocks, const state::EvmState& evm,
                      const ChainIndex& index, bool want_heads, bool want_logs,
                      std::uint64_t keep_logs_from);

    std::size_t size() const { return m_blocks.size(); }

private:
    struct FedBlock {
        std::string hash;
        std::vector<FedLog> logs;
    };
    std::vector<FedBlock> m_blocks;
    /// Blocks below this hold no kept logs.
    std::uint64_t m_logs_from = 0;
};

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
    ChainFeed m_feed;

    mutable std::mutex m_mutex;
    std::map<std::string, Subscription, std::less<>> m_subscriptions;
    std::uint64_t m_next_id = 1;
    /// A change came in since the last look began; a task is looking.
    bool m_pending = false;
    bool m_running = false;
};

}  // namespace api
