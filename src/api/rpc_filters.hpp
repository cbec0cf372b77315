#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chain_feed.hpp"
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
    /// Log filters: the first block whose logs it may have reported.
    std::uint64_t first_block = 0;
    /// Log filters: logs it reported whose blocks a chain switch dropped, as the next
    /// eth_getFilterChanges reports them again (removed: true), in block order.
    std::vector<std::shared_ptr<const std::string>> removed;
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

    /// After a switch that replaced the blocks from `fork` on: each filter reports the new
    /// blocks from there, and each log filter first the logs of `removed` (the dropped blocks'
    /// logs, ascending) it had reported.
    void chain_switched(std::uint64_t fork, const std::vector<FedLog>& removed);
    /// The first block whose logs a live log filter may have to report as removed.
    std::uint64_t keep_logs_from() const;

private:
    void expire(SteadyTime now);

    std::map<std::string, RpcFilter, std::less<>> m_filters;
    std::uint64_t m_next_id = 1;
};

}  // namespace api
