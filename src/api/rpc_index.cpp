/*
 * Builds and queries ChainIndex, which holds the per-block runs of executed EVM transactions and
 * lists from log addresses, topics and transaction parties to block numbers; the file also holds
 * the log bloom helpers. catch_up rolls back to the last block whose hash still matches and
 * indexes the rest. The read methods then answer from m_blocks and m_txs without rescanning the
 * chain. logs narrows the range through candidate_blocks, then rereads receipts from the EVM state
 * to test each log.
 */
#include "api/rpc_index.hpp"

#include <algorithm>
#include <variant>

#include "action/action.hpp"
#include "evm/keccak.hpp"
#include "util/hex.hpp"

namespace api {

namespace {

/// The bytes of a "0x..." text; empty when it is not hex.
util::Bytes text_bytes(std::string_view text) {
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    return util::from_hex(text).value_or(util::Bytes{});
}

/// Appends `block` to a list kept ascending and free of repeats.
void note_block(std::vector<std::uint64_t>& list, std::uint64_t block) {
    // Only the last entry is compared: blocks are indexed in ascending order, so a repeat can only
    // follow its twin directly.
    if (list.empty() || list.back() != block)
        list.push_back(block);
}

/// The entries of an ascending list that fall in [from, to].
std::pair<std::vector<std::uint64_t>::const_iterator, std::vector<std::uint64_t>::const_iterator>
in_range(const std::vector<std::uint64_t>& list, std::uint64_t from, std::uint64_t to) {
    // Both ends come from a binary search on the ascending list: lower_bound gives the first entry
    // not below from, upper_bound the first above to.
    return {std::lower_bound(list.begin(), list.end(), from),
            std::upper_bound(list.begin(), list.end(), to)};
}

}  // namespace

void bloom_add(Bloom& bloom, std::span<const std::uint8_t> item) {
    const evm::Bytes32 hash = evm::keccak256(item);
    // Three 11-bit indexes come from the hash's byte pairs 0-1, 2-3 and 4-5. Bit 0 is the lowest
    // bit of the last byte, because the bloom is big-endian: index 2047 sets 0x80 in byte 0, and
    // index 9 sets 0x02 in byte 254.
    for (std::size_t i = 0; i < 6; i += 2) {
        const unsigned bit = ((unsigned{hash.bytes[i]} << 8) | hash.bytes[i + 1]) & 2047U;
        bloom[255 - bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
    }
}

Bloom logs_bloom(const std::vector<evmledger::EvmLog>& logs) {
    Bloom bloom{};
    for (const evmledger::EvmLog& log : logs) {
        bloom_add(bloom, text_bytes(log.address));
        for (const std::string& topic : log.topics)
            bloom_add(bloom, text_bytes(topic));
    }
    return bloom;
}

bool log_matches(const LogFilter& filter, const evmledger::EvmLog& log) {
    // Addresses are compared as exact strings, so the filter and the log must use the same
    // lower-case form.
    if (!filter.addresses.empty() && std::find(filter.addresses.begin(), filter.addresses.end(),
                                               log.address) == filter.addresses.end())
        return false;
    for (std::size_t i = 0; i < filter.topics.size(); ++i) {
        const auto& wanted = filter.topics[i];
        if (wanted.empty())
            continue;
        // A named position beyond the log's last topic fails, while an empty position passes even
        // there.
        if (i >= log.topics.size() ||
            std::find(wanted.begin(), wanted.end(), log.topics[i]) == wanted.end())
            return false;
    }
    return true;
}

void ChainIndex::catch_up(const blockchain::BlockList& blocks, const evmledger::EvmState& evm) {
    // Block hashes chain through their predecessors, so one equal hash vouches for every block
    // before it: walk back from the last indexed block to the first one the chain still has.
    std::size_t keep = std::min(m_blocks.size(), blocks.size());
    // The stored digest is the SHA-256 of the block's hash text, the same value add_block saved.
    // With 10 indexed blocks and a chain of 12 whose block 7 differs, blocks 9, 8 and 7 mismatch,
    // so keep ends at 7 and blocks 7 onward are indexed again.
    while (keep > 0 && m_blocks[keep - 1].hash != util::sha256(blocks.hash(keep - 1)))
        --keep;
    if (keep < m_blocks.size())
        truncate(keep);
    // Indexing resumes at m_blocks.size(), so a block's number always equals its position in
    // m_blocks.
    for (std::size_t i = m_blocks.size(); i < blocks.size(); ++i) {
        block::Block b = blocks[i];
        add_block(b, evm);
        m_recent.emplace_back(i, std::move(b));
        if (m_recent.size() > kRecentBlocks)
            m_recent.pop_front();
    }
}

const block::Block* ChainIndex::recent_block(std::uint64_t index) const {
    for (auto it = m_recent.rbegin(); it != m_recent.rend(); ++it)
        if (it->first == index)
            return &it->second;
    return nullptr;
}

GrowingRun<IndexedTx> ChainIndex::txs(std::uint64_t index) const {
    // A block's transactions end where the next block's begin, and the last block's run ends at
    // the end of m_txs. m_blocks.at throws for an index that is not indexed.
    const std::size_t end =
        index + 1 < m_blocks.size() ? m_blocks[index + 1].first_tx : m_txs.size();
    const auto first = m_txs.begin() + static_cast<std::ptrdiff_t>(m_blocks.at(index).first_tx);
    return {first, m_txs.begin() + static_cast<std::ptrdiff_t>(end)};
}

void ChainIndex::truncate(std::uint64_t size) {
    // Drops everything at or past block `size` from each structure. The lists are ascending, so
    // only their tails are popped, and a key left with no blocks is erased.
    while (!m_recent.empty() && m_recent.back().first >= size)
        m_recent.pop_back();
    // m_txs is cut where the first dropped block's transactions started, which must be read before
    // m_blocks loses that entry.
    if (size < m_blocks.size())
        m_txs.resize(m_blocks[size].first_tx);
    m_blocks.resize(size);
    auto cut = [size](std::vector<std::uint64_t>& list) {
        while (!list.empty() && list.back() >= size)
            list.pop_back();
    };
    cut(m_with_logs);
    for (auto* map : {&m_by_address, &m_by_topic})
        for (auto it = map->begin(); it != map->end();) {
            cut(it->second);
            it = it->second.empty() ? map->erase(it) : std::next(it);
        }
    for (auto it = m_by_party.begin(); it != m_by_party.end();) {
        auto& list = it->second;
        while (!list.empty() && list.back().block >= size)
            list.pop_back();
        it = list.empty() ? m_by_party.erase(it) : std::next(it);
    }
}

void ChainIndex::add_block(const block::Block& block, const evmledger::EvmState& evm) {
    // The block's transactions start at the current end of m_txs. The entry is pushed after the
    // loop, so a block with no EVM transaction still gets one.
    const IndexedBlock indexed{util::sha256(block.hash), m_txs.size()};
    // position counts only the transactions kept here, so it matches indexes into txs(). log_count
    // numbers the logs across the whole block.
    std::uint32_t position = 0;
    std::uint32_t log_count = 0;
    for (std::size_t a = 0; a < block.actions.size(); ++a) {
        const auto* tx = std::get_if<action::EvmTransaction>(&block.actions[a].action);
        if (!tx)
            continue;
        const auto raw = util::from_hex(util::strip_0x(tx->raw_tx));
        if (!raw)
            continue;
        std::string hash = "0x" + util::to_hex(evm::keccak256(*raw).bytes);
        // A transaction the ledger refused when this block was replayed has no receipt here.
        const auto receipt = evm.receipts.find(hash);
        // A receipt that names another block, as when the same raw transaction also appears
        // elsewhere, does not count for this block.
        if (receipt == evm.receipts.end() || receipt->second.block_index != block.index)
            continue;
        const TxRef ref{block.index, position++};
        m_by_party[receipt->second.from].push_back(ref);
        // A transaction to oneself is listed once.
        if (receipt->second.to && *receipt->second.to != receipt->second.from)
            m_by_party[*receipt->second.to].push_back(ref);
        m_txs.push_back({std::move(hash), static_cast<std::uint32_t>(a), log_count});
        for (const evmledger::EvmLog& log : receipt->second.logs) {
            note_block(m_by_address[log.address], block.index);
            for (const std::string& topic : log.topics)
                note_block(m_by_topic[topic], block.index);
            note_block(m_with_logs, block.index);
            ++log_count;
        }
    }
    m_blocks.push_back(indexed);
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> ChainIndex::locate(
    const evmledger::EvmState& evm, std::string_view hash) const {
    const auto receipt = evm.receipts.find(hash);
    // A receipt for a block not yet indexed yields nothing. Otherwise the position is found by
    // scanning that block's transactions.
    if (receipt == evm.receipts.end() || receipt->second.block_index >= m_blocks.size())
        return std::nullopt;
    const auto txs = this->txs(receipt->second.block_index);
    for (std::size_t i = 0; i < txs.size(); ++i)
        if (txs[i].hash == hash)
            return std::pair{receipt->second.block_index, static_cast<std::uint32_t>(i)};
    return std::nullopt;
}

GrowingRun<TxRef> ChainIndex::transactions_of(std::string_view address) const {
    const auto found = m_by_party.find(std::string(address));
    if (found == m_by_party.end())
        return {};
    return {found->second.begin(), found->second.end()};
}

std::vector<std::uint64_t> ChainIndex::candidate_blocks(const LogFilter& filter, std::uint64_t from,
                                                        std::uint64_t to) const {
    // The narrowest list at hand: the emitters' when the filter names any, else those of the
    // first topic position that names values, else every block with logs.
    const std::vector<std::string>* keys = nullptr;
    const std::unordered_map<std::string, std::vector<std::uint64_t>>* map = nullptr;
    if (!filter.addresses.empty()) {
        keys = &filter.addresses;
        map = &m_by_address;
    } else {
        for (const auto& position : filter.topics)
            if (!position.empty()) {
                keys = &position;
                map = &m_by_topic;
                break;
            }
    }
    std::vector<std::uint64_t> out;
    if (!keys) {
        const auto [begin, end] = in_range(m_with_logs, from, to);
        out.assign(begin, end);
        return out;
    }
    for (const std::string& key : *keys) {
        const auto found = map->find(key);
        if (found == map->end())
            continue;
        const auto [begin, end] = in_range(found->second, from, to);
        out.insert(out.end(), begin, end);
    }
    // The lists of several keys may overlap and interleave, so they are merged by sort and unique.
    // A single list is already ascending and free of repeats.
    if (keys->size() > 1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

util::Result<std::vector<FoundLog>> ChainIndex::logs(const LogFilter& filter,
                                                     const evmledger::EvmState& evm,
                                                     std::size_t limit) const {
    std::vector<FoundLog> out;
    // An empty index, a reversed range or a start past the last indexed block gives no logs rather
    // than an error.
    if (m_blocks.empty() || filter.from > filter.to || filter.from >= m_blocks.size())
        return out;
    // The end is clipped to the last indexed block: with 100 indexed blocks and to = 500, it
    // becomes 99.
    const std::uint64_t to = std::min<std::uint64_t>(filter.to, m_blocks.size() - 1);
    for (const std::uint64_t b : candidate_blocks(filter, filter.from, to)) {
        const auto txs = this->txs(b);
        for (std::size_t t = 0; t < txs.size(); ++t) {
            const auto receipt = evm.receipts.find(txs[t].hash);
            if (receipt == evm.receipts.end())
                continue;
            const auto& logs = receipt->second.logs;
            for (std::size_t l = 0; l < logs.size(); ++l) {
                if (!log_matches(filter, logs[l]))
                    continue;
                // The check comes before the push, so exactly `limit` matches succeed, and the
                // error comes only when one more match is found.
                if (out.size() == limit)
                    return util::fail("query returned more than " + std::to_string(limit) +
                                      " results; narrow the block range or the filter");
                // Each FoundLog points into a receipt in evm and into m_txs, so it can be used
                // only while neither changes.
                out.push_back({&logs[l], b, static_cast<std::uint32_t>(t),
                               txs[t].first_log + static_cast<std::uint32_t>(l), &txs[t].hash});
            }
        }
    }
    return out;
}

}  // namespace api
