#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/rpc_index.hpp"

/// The node-local filters of eth_newFilter and eth_newBlockFilter: a bounded number, each
/// forgotten when it goes unpolled for a while.
namespace api {

using SteadyTime = std::chrono::steady_clock::time_point;

/// A filter's block bound: a number, or the tip at the time of each query.
using BlockBound = std::optional<std::uint64_t>;

struct RpcFilter {
    enum class Kind { logs, blocks };
    Kind kind = Kind::logs;
    /// Log filters only; their range comes from `from` and `to`.
    LogFilter criteria;
    BlockBound from = 0;
    BlockBound to;
    /// The first block eth_getFilterChanges has not yet reported.
    std::uint64_t next_block = 0;
    SteadyTime last_poll{};
};

class FilterRegistry {
public:
    static constexpr std::size_t kMaxFilters = 256;
    static constexpr std::chrono::seconds kIdleLimit{300};

    /// The new filter's id, or nothing when kMaxFilters live filters are already installed.
    std::optional<std::string> add(RpcFilter filter, SteadyTime now);
    /// The live filter with that id, its poll time set to `now`; nullptr when there is none.
    RpcFilter* poll(std::string_view id, SteadyTime now);
    /// True when a live filter was removed.
    bool remove(std::string_view id, SteadyTime now);
    std::size_t size() const { return m_filters.size(); }

private:
    void expire(SteadyTime now);

    std::map<std::string, RpcFilter, std::less<>> m_filters;
    std::uint64_t m_next_id = 1;
};

}  // namespace api
