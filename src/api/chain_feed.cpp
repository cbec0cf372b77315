#include "api/chain_feed.hpp"

#include <algorithm>
#include <limits>

#include "api/json_rpc.hpp"

namespace api {

FeedRound ChainFeed::advance(const blockchain::BlockList& blocks, const evmledger::EvmState& evm,
                             const ChainIndex& index, bool want_heads, bool want_logs,
                             std::uint64_t keep_logs_from) {
    FeedRound round;
    // Hashes chain through their predecessors: the last block still equal vouches for all
    // before it.
    std::size_t keep = std::min(m_blocks.size(), blocks.size());
    while (keep > 0 && m_blocks[keep - 1].hash != util::sha256(blocks.hash(keep - 1)))
        --keep;
    round.fork = keep;
    round.dropped = m_blocks.size() - keep;
    // Whoever keeps logs from before the fork now counts the replacing blocks as new, so their
    // logs are kept too.
    if (keep < m_blocks.size() && keep_logs_from != std::numeric_limits<std::uint64_t>::max())
        keep_logs_from = std::min<std::uint64_t>(keep_logs_from, keep);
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
        FedBlock fed{util::sha256(blocks.hash(b)), {}};
        FeedRound::NewBlock fresh{b, {}, {}};
        if (want_heads)
            fresh.head = std::make_shared<const std::string>(block_object(blocks, evm, index, b));
        if (want_logs || b >= keep_logs_from) {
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

bool ChainFeed::level_with(const blockchain::BlockList& blocks) const {
    return m_blocks.size() == blocks.size() &&
           (m_blocks.empty() ||
            m_blocks.back().hash == util::sha256(blocks.hash(blocks.size() - 1)));
}

}  // namespace api
