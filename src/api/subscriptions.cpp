#include "api/subscriptions.hpp"

#include <algorithm>

#include "network/runtime.hpp"
#include "util/json.hpp"

namespace api {

std::string subscription_tail(std::string_view id) {
    std::string out = R"(,"subscription":)";
    util::json::append_string(out, id);
    out += "}}";
    return out;
}

std::string frame_notification(std::string_view body) {
    const std::size_t n = kNotificationHead.size() + body.size() + kSubscriptionTailSize;
    std::string out;
    out.reserve(10 + n - kSubscriptionTailSize);
    out += '\x81';
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    out += kNotificationHead;
    out += body;
    return out;
}

SubscriptionHub::SubscriptionHub(std::shared_ptr<network::SharedState> state,
                                 std::shared_ptr<JsonRpcNode> node, asio::any_io_executor executor,
                                 std::shared_ptr<NotificationLog> log)
    : m_state(std::move(state)),
      m_node(std::move(node)),
      m_executor(std::move(executor)),
      m_log(std::move(log)) {}

void SubscriptionHub::start() {
    std::weak_ptr<SubscriptionHub> weak = weak_from_this();
    m_state->chain_watchers.add([weak] {
        if (auto hub = weak.lock())
            hub->chain_changed();
    });
    chain_changed();
}

void SubscriptionHub::chain_changed() {
    {
        const std::lock_guard lock(m_mutex);
        m_pending = true;
        if (m_running)
            return;
        m_running = true;
    }
    asio::co_spawn(m_executor, run(), network::LogFailure{"notifications"});
}

asio::awaitable<void> SubscriptionHub::run() {
    auto self = shared_from_this();
    for (;;) {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_pending) {
                m_running = false;
                co_return;
            }
            m_pending = false;
        }
        co_await look();
    }
}

FeedWants SubscriptionHub::wants() const {
    FeedWants wants;
    wants.heads = m_heads != 0;
    wants.logs = !m_log_starts.empty();
    if (wants.logs)
        wants.keep_logs_from = *m_log_starts.begin();
    return wants;
}

void SubscriptionHub::rewind_to(std::uint64_t fork) {
    if (m_log_starts.empty() || *m_log_starts.rbegin() <= fork)
        return;
    // Only after a switch: the subscriptions that began after the fork are few and rare.
    for (auto& [id, s] : m_subscriptions) {
        if (s.kind != SubscriptionKind::logs || s.first_block <= fork)
            continue;
        m_log_starts.erase(m_log_starts.find(s.first_block));
        s.first_block = fork;
        m_log_starts.insert(fork);
    }
}

asio::awaitable<void> SubscriptionHub::look() {
    std::vector<FeedRound> rounds;
    {
        auto chain = co_await m_state->chain.lock();
        const std::lock_guard node_lock(m_node->mutex);
        {
            // Subscriptions are added with the chain lock held, so this is what matters for the
            // blocks about to be reported.
            const std::lock_guard lock(m_mutex);
            m_node->wants = wants();
        }
        catch_up(*m_node, chain->store.blocks(), chain->store.world_state().evm);
        rounds = std::move(m_node->unsent);
        m_node->unsent.clear();
    }
    // The chain lock is released. Each round becomes events in the log, in order: the logs of
    // dropped blocks, where the new blocks begin, then the new blocks with their logs.
    std::vector<ChainEvent> events;
    for (FeedRound& round : rounds) {
        if (round.removed.empty() && round.blocks.empty())
            continue;
        if (round.dropped != 0) {
            const std::lock_guard lock(m_mutex);
            rewind_to(round.fork);
        }
        // Framed once here, on the node's thread, for every connection that sends it.
        auto framed = [](const std::shared_ptr<const std::string>& body) {
            return std::make_shared<const std::string>(frame_notification(*body));
        };
        auto log_event = [&](ChainEvent::Kind kind, FedLog& log) {
            return ChainEvent{kind, log.block, framed(log.text),
                              std::make_shared<const evmledger::EvmLog>(std::move(log.log))};
        };
        for (FedLog& log : round.removed)
            events.push_back(log_event(ChainEvent::Kind::removed_log, log));
        if (round.dropped != 0)
            events.push_back(ChainEvent{ChainEvent::Kind::fork, round.fork, nullptr, nullptr});
        for (auto& block : round.blocks) {
            if (block.head)
                events.push_back(
                    ChainEvent{ChainEvent::Kind::head, block.number, framed(block.head), nullptr});
            for (FedLog& log : block.logs)
                events.push_back(log_event(ChainEvent::Kind::log, log));
        }
    }
    m_log->append(std::move(events));
}

std::string SubscriptionHub::add(SubscriptionKind kind, std::uint64_t first_block) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // A request may report the next change before the hub looks: it must know what this
    // subscription wants by then.
    const std::lock_guard node_lock(m_node->mutex);
    const std::lock_guard lock(m_mutex);
    if (kind == SubscriptionKind::new_heads)
        ++m_heads;
    else
        m_log_starts.insert(first_block);
    m_node->wants = wants();
    std::string id(kSubscriptionIdSize, '0');
    id[1] = 'x';
    for (std::uint64_t n = m_next_id++, i = kSubscriptionIdSize - 1; n != 0; n >>= 4, --i)
        id[i] = kDigits[n & 0xf];
    m_subscriptions.emplace(id, Subscription{kind, first_block});
    return id;
}

void SubscriptionHub::remove(std::string_view id) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_subscriptions.find(id);
    if (found == m_subscriptions.end())
        return;
    if (found->second.kind == SubscriptionKind::new_heads)
        --m_heads;
    else
        m_log_starts.erase(m_log_starts.find(found->second.first_block));
    m_subscriptions.erase(found);
}

std::size_t SubscriptionHub::size() const {
    const std::lock_guard lock(m_mutex);
    return m_subscriptions.size();
}

}  // namespace api
