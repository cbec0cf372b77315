#include "api/rpc_filters.hpp"

#include <iterator>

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

}  // namespace api
