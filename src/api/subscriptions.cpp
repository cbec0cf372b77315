#include "api/subscriptions.hpp"

#include <algorithm>

#include "network/runtime.hpp"
#include "util/json.hpp"

namespace api {

FeedRound ChainFeed::advance(const blockchain::BlockList& blocks, const state::EvmState& evm,
                             const ChainIndex& index, bool want_heads, bool want_logs,
                             std::uint64_t keep_logs_from) {
    FeedRound round;
    // Hashes chain through their predecessors: the last block still equal vouches for all
    // before it.
    std::size_t keep = std::min(m_blocks.size(), blocks.size());
    while (keep > 0 && m_blocks[keep - 1].hash != blocks.hash(keep - 1))
        --keep;
    round.fork = keep;
    for (std::size_t b = keep; b < m_blocks.size(); ++b)
        for (FedLog& log : m_blocks[b].logs) {
            const FoundLog found{&log.log, log.block, log.tx_index, log.log_index, &log.tx_hash};
            log.text = std::make_shared<const std::string>(log_object(found, true));
            round.removed.push_back(std::move(log));
        }
    m_blocks.resize(keep);
    m_logs_from = std::min<std::uint64_t>(m_logs_from, keep);
    // Logs nobody can be told are removed any more are let go.
    for (; m_logs_from < std::min<std::uint64_t>(keep_logs_from, m_blocks.size()); ++m_logs_from)
        std::vector<FedLog>().swap(m_blocks[m_logs_from].logs);

    const std::uint64_t everything = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t b = keep; b < blocks.size(); ++b) {
        FedBlock fed{std::string(blocks.hash(b)), {}};
        FeedRound::NewBlock fresh{b, {}, {}};
        if (want_heads)
            fresh.head = std::make_shared<const std::string>(block_object(blocks, evm, index, b));
        if (want_logs) {
            LogFilter all;
            all.from = all.to = b;
            auto found = index.logs(all, evm, everything);
            for (const FoundLog& f : found ? *found : std::vector<FoundLog>{}) {
                FedLog log{b,          *f.log,
                           f.tx_index, f.log_index,
                           *f.tx_hash, std::make_shared<const std::string>(log_object(f))};
                if (b >= keep_logs_from)
                    fed.logs.push_back(log);
                fresh.logs.push_back(std::move(log));
            }
        }
        m_blocks.push_back(std::move(fed));
        round.blocks.push_back(std::move(fresh));
    }
    return round;
}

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
    FeedRound round;
    {
        auto chain = co_await m_state->chain.lock();
        const auto& blocks = chain->store.blocks();
        const state::EvmState& evm = chain->store.world_state().evm;
        const std::lock_guard node_lock(m_node->mutex);
        m_node->index.catch_up(blocks, evm);
        // Subscriptions are added with the chain lock held, so this count is the one that
        // matters for the blocks about to be reported.
        bool heads = false;
        bool logs = false;
        std::uint64_t keep_logs_from = std::numeric_limits<std::uint64_t>::max();
        {
            const std::lock_guard lock(m_mutex);
            for (const auto& [id, s] : m_subscriptions) {
                heads = heads || s.kind == SubscriptionKind::new_heads;
                if (s.kind == SubscriptionKind::logs) {
                    logs = true;
                    keep_logs_from = std::min(keep_logs_from, s.first_block);
                }
            }
        }
        round = m_feed.advance(blocks, evm, m_node->index, heads, logs, keep_logs_from);
    }
    // The chain lock is released: the texts are built and handed out without it.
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
