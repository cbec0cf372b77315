/*
 * Keeps the installed filters in a map keyed by hex id. Each public call first drops the filters
 * left unpolled for longer than kIdleLimit, so a filter lives only as long as it is polled.
 * chain_switched rewinds filters past a fork and queues the dropped logs they had reported.
 * keep_logs_from tells the caller how far back dropped logs are still needed.
 */
#include "api/rpc_filters.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace api {

void FilterRegistry::expire(SteadyTime now) {
    for (auto it = m_filters.begin(); it != m_filters.end();)
        it = now - it->second.last_poll > kIdleLimit ? m_filters.erase(it) : std::next(it);
}

std::optional<std::string> FilterRegistry::add(RpcFilter filter, SteadyTime now) {
    expire(now);
    if (m_filters.size() >= kMaxFilters)
        return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    // Ids come from a counter written in lower-case hex with no leading zeros, so 26 gives "0x1a".
    for (std::uint64_t n = m_next_id++; n != 0; n >>= 4)
        id.insert(id.begin(), kDigits[n & 0xf]);
    id = "0x" + id;
    filter.last_poll = now;
    m_filters.emplace(id, std::move(filter));
    return id;
}

RpcFilter* FilterRegistry::poll(std::string_view id, SteadyTime now) {
    expire(now);
    const auto found = m_filters.find(id);
    if (found == m_filters.end())
        return nullptr;
    found->second.last_poll = now;
    return &found->second;
}

bool FilterRegistry::remove(std::string_view id, SteadyTime now) {
    expire(now);
    const auto found = m_filters.find(id);
    if (found == m_filters.end())
        return false;
    m_filters.erase(found);
    return true;
}

void FilterRegistry::chain_switched(std::uint64_t fork, const std::vector<FedLog>& removed) {
    for (auto& [id, filter] : m_filters) {
        // A filter that has not reported past the fork saw none of the dropped blocks and is left
        // as it is.
        if (filter.next_block <= fork)
            continue;
        if (filter.kind == RpcFilter::Kind::logs)
            for (const FedLog& log : removed)
                if (log.block >= filter.first_block && log.block < filter.next_block &&
                    log.block >= filter.from.value_or(0) &&
                    (!filter.to || log.block <= *filter.to) &&
                    log_matches(filter.criteria, log.log))
                    filter.removed.push_back(log.text);
        // The blocks that replaced the dropped ones are new to the filter, even those below
        // where it began.
        filter.next_block = fork;
        filter.first_block = std::min(filter.first_block, fork);
    }
}

std::uint64_t FilterRegistry::keep_logs_from() const {
    // With no log filter installed the result stays at the maximum, so no dropped logs need
    // keeping.
    std::uint64_t from = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, filter] : m_filters)
        if (filter.kind == RpcFilter::Kind::logs)
            from = std::min(from, std::max(filter.first_block, filter.from.value_or(0)));
    return from;
}

}  // namespace api
