#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block/block.hpp"
#include "blockchain/block_list.hpp"
#include "evmledger/evm_state.hpp"
#include "util/result.hpp"
#include "util/sha256.hpp"

/// What the JSON-RPC endpoint and the read routes need to answer block, transaction, log and
/// address questions without walking the whole chain: each block's EVM transactions (by hash,
/// in block order), which blocks hold logs of which address and topic, and each address's
/// transactions. Built from the chain and its EVM receipts, and brought level with the chain on
/// each use.
namespace api {

/// The Ethereum 2048-bit log bloom, big-endian as it appears in "logsBloom".
using Bloom = std::array<std::uint8_t, 256>;

/// Sets the three bits of `item` (an address's or a topic's bytes) in `bloom`.
void bloom_add(Bloom& bloom, std::span<const std::uint8_t> item);
/// The bloom over every log's address and topics.
Bloom logs_bloom(const std::vector<evmledger::EvmLog>& logs);

/// Which logs a query wants. Addresses and topics are "0x" and lower-case hex.
struct LogFilter {
    std::uint64_t from = 0;
    /// Inclusive.
    std::uint64_t to = 0;
    /// Any of these emitters; empty means any emitter.
    std::vector<std::string> addresses;
    /// By position: the log's topic there must be one of the texts; an empty list (null in the
    /// request) accepts anything, including no topic at that position.
    std::vector<std::vector<std::string>> topics;
};

/// True when the log passes the filter's address and topic conditions (not its block range).
bool log_matches(const LogFilter& filter, const evmledger::EvmLog& log);

/// One EVM transaction executed in a block.
struct IndexedTx {
    /// "0x" and the 64 lower-case hex digits of the raw transaction's hash (the receipt key).
    std::string hash;
    /// Position of its action within the block.
    std::uint32_t action = 0;
    /// Block-wide position of its first log.
    std::uint32_t first_log = 0;
};

/// Where an EVM transaction sits: its block and its position among that block's transactions.
struct TxRef {
    std::uint64_t block = 0;
    std::uint32_t position = 0;
    bool operator==(const TxRef&) const = default;
};

/// One log a query found.
struct FoundLog {
    const evmledger::EvmLog* log = nullptr;
    std::uint64_t block = 0;
    /// Position of the transaction among the block's EVM transactions.
    std::uint32_t tx_index = 0;
    /// Position of the log within the block.
    std::uint32_t log_index = 0;
    const std::string* tx_hash = nullptr;
};

/// A list that gains an entry per block or transaction for as long as the chain grows. It is
/// kept in pieces, so that growing it never moves everything already in it (at a million
/// entries a vector's doubling stalls the request that causes it for milliseconds).
template <class T>
using GrowingList = std::deque<T>;

/// A run of consecutive entries of a GrowingList, valid until the list is next changed.
template <class T>
class GrowingRun {
public:
    using Iterator = typename GrowingList<T>::const_iterator;

    GrowingRun() = default;
    GrowingRun(Iterator first, Iterator last) : m_first(first), m_last(last) {}

    Iterator begin() const { return m_first; }
    Iterator end() const { return m_last; }
    std::size_t size() const { return static_cast<std::size_t>(m_last - m_first); }
    bool empty() const { return m_first == m_last; }
    const T& operator[](std::size_t i) const { return m_first[static_cast<std::ptrdiff_t>(i)]; }

private:
    Iterator m_first{};
    Iterator m_last{};
};

class ChainIndex {
public:
    /// Brings the index level with `blocks`, whose receipts are in `evm`: indexes new blocks
    /// and, when the chain was replaced, drops everything from the first block that differs.
    void catch_up(const blockchain::BlockList& blocks, const evmledger::EvmState& evm);

    /// Blocks indexed (the chain's length after catch_up).
    std::size_t size() const { return m_blocks.size(); }
    /// The executed EVM transactions of block `index` (< size()), in block order.
    GrowingRun<IndexedTx> txs(std::uint64_t index) const;
    /// Block `index` as it was parsed for indexing when it is one of the last few indexed, else
    /// null: answers about fresh transactions (a receipt just after its block) read it here
    /// instead of parsing the block's text once more.
    const block::Block* recent_block(std::uint64_t index) const;

    /// Block and position of an executed transaction, looked up through its receipt.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> locate(const evmledger::EvmState& evm,
                                                                  std::string_view hash) const;

    /// The executed transactions sent from or to `address` ("0x" and 40 lower-case hex
    /// digits), oldest first, each once.
    GrowingRun<TxRef> transactions_of(std::string_view address) const;

    /// The logs `filter` selects (its range clipped to the indexed blocks), in block then log
    /// order; an error naming `limit` when there would be more than `limit`.
    util::Result<std::vector<FoundLog>> logs(const LogFilter& filter,
                                             const evmledger::EvmState& evm,
                                             std::size_t limit) const;

private:
    void truncate(std::uint64_t size);
    void add_block(const block::Block& block, const evmledger::EvmState& evm);
    /// Blocks in [from, to] that may hold logs the filter wants, ascending, each once.
    std::vector<std::uint64_t> candidate_blocks(const LogFilter& filter, std::uint64_t from,
                                                std::uint64_t to) const;

    /// Kept for every block of a chain that may grow to millions, so kept small: most blocks
    /// hold no EVM transaction.
    struct IndexedBlock {
        /// Digest of the block's hash text, to notice that the chain was replaced under the
        /// index.
        util::Hash256 hash{};
        /// Where its transactions start in m_txs; they end where the next block's start.
        std::size_t first_tx = 0;
    };
    GrowingList<IndexedBlock> m_blocks;
    GrowingList<IndexedTx> m_txs;
    /// Address or topic text to the blocks holding a log with it, ascending, each once.
    std::unordered_map<std::string, std::vector<std::uint64_t>> m_by_address;
    std::unordered_map<std::string, std::vector<std::uint64_t>> m_by_topic;
    std::vector<std::uint64_t> m_with_logs;
    /// Sender or recipient address to its transactions, ascending.
    std::unordered_map<std::string, GrowingList<TxRef>> m_by_party;
    /// The last blocks indexed with their positions, oldest first.
    static constexpr std::size_t kRecentBlocks = 8;
    std::deque<std::pair<std::uint64_t, block::Block>> m_recent;
};

}  // namespace api
