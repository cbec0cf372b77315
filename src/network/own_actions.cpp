/*
 * Records which blocks of our chain hold envelopes this node finalized: one bit per block index in
 * m_bits, plus, for blocks holding several envelopes, the ids of ours in m_shared_blocks. made
 * marks a block this node built; in lists our envelopes from a position on; replaced forgets
 * everything from that position and re-marks the new blocks holding any dropped envelope.
 */
#include "network/own_actions.hpp"

#include <algorithm>
#include <bit>
#include <set>
#include <utility>

namespace network {

void OwnActions::made(std::uint64_t index) {
    set(index, true);
    // A block this node made holds one envelope, so the bit alone says it is ours.
    m_shared_blocks.erase(index);
}

std::vector<action::ActionEnvelope> OwnActions::in(const blockchain::BlockList& blocks,
                                                   std::size_t from) const {
    std::vector<action::ActionEnvelope> out;
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = from; i < blocks.size(); ++i) {
        if (!holds(i))
            continue;
        const block::Block b = blocks[i];
        const auto several = m_shared_blocks.find(i);
        for (const auto& e : b.actions) {
            // Without a shared entry a block counts only when it holds exactly one envelope;
            // otherwise only the listed ids are ours.
            const bool ours =
                several == m_shared_blocks.end()
                    ? b.actions.size() == 1
                    : std::ranges::find(several->second, e.id) != several->second.end();
            // `seen` keeps each id once even if several blocks hold it.
            if (ours && seen.insert(e.id).second)
                out.push_back(e);
        }
    }
    return out;
}

std::vector<action::ActionEnvelope> OwnActions::replaced(
    const blockchain::BlockList& blocks, std::size_t from,
    std::vector<action::ActionEnvelope> dropped) {
    const std::size_t word = from / 64;
    if (word < m_bits.size()) {
        // Keeps only bits below `from` in its word and cuts later words: for from = 70, word 1
        // keeps bits 64 to 69 and the vector shrinks to two words.
        m_bits[word] &= (std::uint64_t{1} << (from % 64)) - 1;
        m_bits.resize(word + 1);
    }
    m_shared_blocks.erase(m_shared_blocks.lower_bound(from), m_shared_blocks.end());
    if (dropped.empty())
        return dropped;

    std::set<std::string, std::less<>> missing;
    for (const auto& e : dropped)
        missing.insert(e.id);
    // The shared blocks before `from` are ours as before; an envelope of ours the old blocks
    // held can only be found again in the new ones.
    for (std::size_t i = from; i < blocks.size() && !missing.empty(); ++i) {
        const block::Block b = blocks[i];
        std::vector<std::string> found;
        for (const auto& e : b.actions)
            if (missing.erase(e.id) == 1)
                found.push_back(e.id);
        if (found.empty())
            continue;
        set(i, true);
        // A one-envelope block needs only its bit; a block of several records which of its ids are
        // ours.
        if (b.actions.size() > 1)
            m_shared_blocks.emplace(i, std::move(found));
    }
    // Only envelopes that no new block held remain, in their original order.
    std::erase_if(dropped,
                  [&](const action::ActionEnvelope& e) { return !missing.contains(e.id); });
    return dropped;
}

bool OwnActions::holds(std::uint64_t index) const {
    const std::size_t word = index / 64;
    return word < m_bits.size() && (m_bits[word] >> (index % 64) & 1U) != 0;
}

std::size_t OwnActions::blocks() const {
    std::size_t count = 0;
    for (const std::uint64_t word : m_bits)
        count += static_cast<std::size_t>(std::popcount(word));
    return count;
}

void OwnActions::set(std::uint64_t index, bool ours) {
    const std::size_t word = index / 64;
    // Clearing a bit beyond the vector is a no-op; setting one grows it.
    if (word >= m_bits.size()) {
        if (!ours)
            return;
        m_bits.resize(word + 1);
    }
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    m_bits[word] = ours ? m_bits[word] | bit : m_bits[word] & ~bit;
}

}  // namespace network
