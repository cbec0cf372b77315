#include "api/subscriptions.hpp"

#include <algorithm>

#include "network/runtime.hpp"
#include "util/json.hpp"

namespace api {

std::string Notification::text() const {
    std::string out;
    out.reserve(size());
    out += kNotificationHead;
    out += *result;
    out += *tail;
    return out;
}

std::string subscription_tail(std::string_view id) {
    std::string out = R"(,"subscription":)";
    util::json::append_string(out, id);
    out += "}}";
    return out;
}

SubscriptionHub::SubscriptionHub(std::shared_ptr<network::SharedState> state,
                                 std::shared_ptr<JsonRpcNode> node, asio::any_io_executor executor)
    : m_state(std::move(state)), m_node(std::move(node)), m_executor(std::move(executor)) {}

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

asio::awaitable<void> SubscriptionHub::look() {
    std::vector<FeedRound> rounds;
    {
        auto chain = co_await m_state->chain.lock();
        const std::lock_guard node_lock(m_node->mutex);
        {
            // Subscriptions are added with the chain lock held, so this is what matters for the
            // blocks about to be reported.
            const std::lock_guard lock(m_mutex);
            FeedWants wants;
            for (const auto& [id, s] : m_subscriptions) {
                wants.heads = wants.heads || s.kind == SubscriptionKind::new_heads;
                if (s.kind == SubscriptionKind::logs) {
                    wants.logs = true;
                    wants.keep_logs_from = std::min(wants.keep_logs_from, s.first_block);
                }
            }
            m_node->wants = wants;
        }
        catch_up(*m_node, chain->store.blocks(), chain->store.world_state().evm);
        rounds = std::move(m_node->unsent);
        m_node->unsent.clear();
    }
    // The chain lock is released: the notifications are handed out without it.
    for (const FeedRound& round : rounds)
        fan_out(round);
}

void SubscriptionHub::fan_out(const FeedRound& round) {
    if (round.removed.empty() && round.blocks.empty())
        return;
    std::vector<std::pair<std::shared_ptr<NotificationSink>, std::vector<Notification>>> out;
    std::map<const NotificationSink*, std::size_t> slot;
    {
        const std::lock_guard lock(m_mutex);
        for (auto& [id, s] : m_subscriptions) {
            std::vector<Notification> messages;
            if (s.kind == SubscriptionKind::logs)
                for (const FedLog& log : round.removed)
                    if (log.block >= s.first_block && log_matches(s.filter, log.log))
                        messages.push_back(Notification{log.text, s.tail});
            // A switch that rewrote blocks before the subscription began reports the new ones.
            s.first_block = std::min(s.first_block, round.fork);
            for (const auto& block : round.blocks) {
                if (block.number < s.first_block)
                    continue;
                if (s.kind == SubscriptionKind::new_heads) {
                    if (block.head)
                        messages.push_back(Notification{block.head, s.tail});
                    continue;
                }
                for (const FedLog& log : block.logs)
                    if (log_matches(s.filter, log.log))
                        messages.push_back(Notification{log.text, s.tail});
            }
            if (messages.empty())
                continue;
            auto sink = s.sink.lock();
            if (!sink)
                continue;
            auto [at, fresh] = slot.try_emplace(s.owner, out.size());
            if (fresh)
                out.emplace_back(std::move(sink), std::move(messages));
            else
                for (auto& m : messages)
                    out[at->second].second.push_back(std::move(m));
        }
    }
    for (auto& [sink, messages] : out)
        sink->deliver(std::move(messages));
}

std::string SubscriptionHub::add(std::weak_ptr<NotificationSink> sink, SubscriptionKind kind,
                                 LogFilter filter, std::uint64_t first_block) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const NotificationSink* owner = sink.lock().get();
    // A request may report the next change before the hub looks: it must know what this
    // subscription wants by then.
    const std::lock_guard node_lock(m_node->mutex);
    FeedWants& wants = m_node->wants;
    if (kind == SubscriptionKind::new_heads) {
        wants.heads = true;
    } else {
        wants.logs = true;
        wants.keep_logs_from = std::min(wants.keep_logs_from, first_block);
    }
    const std::lock_guard lock(m_mutex);
    std::string id(34, '0');
    id[1] = 'x';
    for (std::uint64_t n = m_next_id++, i = 33; n != 0; n >>= 4, --i)
        id[i] = kDigits[n & 0xf];
    auto tail = std::make_shared<const std::string>(subscription_tail(id));
    m_subscriptions.emplace(id, Subscription{std::move(sink), owner, kind, std::move(filter),
                                             first_block, std::move(tail)});
    return id;
}

bool SubscriptionHub::remove(std::string_view id, const NotificationSink* owner) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_subscriptions.find(id);
    if (found == m_subscriptions.end() || found->second.owner != owner)
        return false;
    m_subscriptions.erase(found);
    return true;
}

void SubscriptionHub::remove_all(const NotificationSink* owner) {
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_subscriptions,
                  [owner](const auto& entry) { return entry.second.owner == owner; });
}

std::size_t SubscriptionHub::size() const {
    const std::lock_guard lock(m_mutex);
    return m_subscriptions.size();
}

}  // namespace api
