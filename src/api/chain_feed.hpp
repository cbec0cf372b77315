#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/rpc_index.hpp"
#include "blockchain/block_list.hpp"
#include "evmledger/evm_state.hpp"

/// What changed in the chain since it was last reported to subscriptions and filters: the logs
/// of the blocks a switch dropped, then the new blocks.
namespace api {

/// A log as the feed keeps it, so that it can be reported as removed after the chain that held
/// it is gone.
struct FedLog {
    std::uint64_t block = 0;
    evmledger::EvmLog log;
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
    /// How many reported blocks the new ones replaced (0 unless the chain switched).
    std::uint64_t dropped = 0;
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
/// subscription or filter may need to report as removed. Pure: the caller holds the chain lock.
class ChainFeed {
public:
    /// Compares the chain with what was reported and reports the difference. Heads and the
    /// texts of new logs are worked out only when wanted; the logs of blocks from
    /// `keep_logs_from` on are kept for a later switch that drops them. `index` must be level
    /// with `blocks`.
    FeedRound advance(const blockchain::BlockList& blocks, const evmledger::EvmState& evm,
                      const ChainIndex& index, bool want_heads, bool want_logs,
                      std::uint64_t keep_logs_from);

    /// True when the chain is exactly what was last reported.
    bool level_with(const blockchain::BlockList& blocks) const;
    std::size_t size() const { return m_blocks.size(); }

private:
    /// Kept for every block, so kept small.
    struct FedBlock {
        /// Digest of the block's hash text, to notice that the chain was replaced.
        util::Hash256 hash{};
        std::vector<FedLog> logs;
    };
    GrowingList<FedBlock> m_blocks;
    /// Blocks below this hold no kept logs.
    std::uint64_t m_logs_from = 0;
};

}  // namespace api
