#include "blockchain/blockchain.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "state/apply.hpp"
#include "state/commitment.hpp"

namespace blockchain {

void log_to_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::uint64_t wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string_view short_id(std::string_view id, std::size_t max_bytes) {
    if (id.size() <= max_bytes)
        return id;
    std::size_t end = max_bytes;
    // Step back over continuation bytes so a multi-byte character is never cut.
    while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0u) == 0x80u)
        --end;
    return id.substr(0, end);
}

Blockchain::Blockchain(std::optional<std::filesystem::path> data_dir, state::ChainConfig config,
                       LogSink log, Clock clock)
    : m_blocks(std::vector<block::Block>{block::genesis()}),
      m_tip(block::genesis()),
      m_data_dir(std::move(data_dir)),
      m_config(std::move(config)),
      m_log(std::move(log)),
      m_clock(std::move(clock)) {}

void Blockchain::log(std::string_view line) const {
    if (m_log)
        m_log(line);
}

const state::WorldState& Blockchain::world_state() {
    return cached_state();
}

const state::StateCommitment& Blockchain::state_commitment() {
    (void)cached_state();
    return *m_commitment;
}

state::WorldState& Blockchain::cached_state() {
    if (!m_state) {
        state::WorldState s;
        std::size_t from = 0;
        if (m_start) {
            // The snapshot's block is on this chain (checked at load), so its state is what
            // replaying up to that block gives.
            s = std::move(m_start->state);
            from = m_start->index + 1;
            m_start.reset();
        }
        for (std::size_t i = from; i < m_blocks.size(); ++i) {
            const block::Block b = m_blocks[i];
            for (const auto& e : b.actions)
                (void)state::apply(s, e.action, b.index, m_config);
        }
        // Built whole once; from here on each change rehashes only what it touched.
        m_commitment.emplace(s);
        state::StateCommitment::track(s);
        m_state = std::move(s);
        if (from == 0 && m_blocks.size() > 10'000)
            ::malloc_trim(0);  // a long replay's freed temporaries go back to the system
        maybe_snapshot();
    }
    return *m_state;
}

util::Result<block::Block> Blockchain::finalize(action::ActionEnvelope envelope) {
    const block::Block& tip = m_tip;
    const std::uint64_t index = tip.index + 1;
    // A refused action leaves the state exactly as it was, so the cached state can take the
    // action directly.
    state::WorldState& s = cached_state();
    if (auto status = state::apply(s, envelope.action, index, m_config); !status)
        return util::fail(status.error());
    m_commitment->follow(s);
    std::string root = m_commitment->root_hex();
    std::vector<action::ActionEnvelope> actions;
    actions.push_back(std::move(envelope));
    block::Block made =
        block::Block::make(index, tip.hash, std::move(actions), std::move(root), m_clock());
    m_blocks.push_back(made);
    m_tip = std::move(made);
    persist();
    maybe_snapshot();
    return m_tip;
}

bool Blockchain::try_append(block::Block block) {
    const block::Block& tip = m_tip;
    if (block.index != tip.index + 1 || block.prev_hash != tip.hash || !block.is_valid())
        return false;

    // Several actions may apply before one fails, and a root mismatch shows only at the end,
    // so the block is replayed on a copy and the copy kept only when everything holds.
    state::WorldState next = cached_state();
    for (const auto& e : block.actions) {
        if (auto status = state::apply(next, e.action, block.index, m_config); !status) {
            log("[chain] rejecting block #" + std::to_string(block.index) + ": action " +
                std::string(short_id(e.id)) + " failed to replay: " + status.error() + "\n");
            return false;
        }
    }
    const auto changed = state::StateCommitment::take_changes(next);
    m_commitment->sync(next, changed);
    if (block.state_root && *block.state_root != m_commitment->root_hex()) {
        // Back to the tree of the unchanged state: the same leaves, their old values.
        m_commitment->sync(*m_state, changed);
        log("[chain] rejecting block #" + std::to_string(block.index) +
            ": declared state_root does not match replayed state\n");
        return false;
    }
    m_state = std::move(next);
    m_blocks.push_back(block);
    m_tip = std::move(block);
    persist();
    maybe_snapshot();
    return true;
}

std::optional<Blockchain::Replayed> Blockchain::strict_replay(const BlockList& blocks) const {
    Replayed r;
    state::StateCommitment::track(r.state);
    for (const block::Block b : blocks) {
        for (const auto& e : b.actions)
            if (!state::apply(r.state, e.action, b.index, m_config))
                return std::nullopt;
        if (b.state_root) {
            r.commitment.follow(r.state);
            if (*b.state_root != r.commitment.root_hex())
                return std::nullopt;
        }
    }
    r.commitment.follow(r.state);
    return r;
}

bool prefers(std::uint64_t length, std::string_view tip_hash, std::uint64_t other_length,
             std::string_view other_tip_hash) {
    if (length != other_length)
        return length > other_length;
    return tip_hash < other_tip_hash;
}

bool Blockchain::replace_chain(std::vector<block::Block> candidate) {
    if (candidate.empty() ||
        !prefers(candidate.size(), candidate.back().hash, m_blocks.size(), m_tip.hash))
        return false;
    if (!is_structurally_valid(candidate))
        return false;
    // Checked in the form it came in: the list made from it is not checked a second time.
    return adopt(BlockList(candidate));
}

bool Blockchain::replace_chain(BlockList candidate) {
    if (candidate.empty() || !prefers(candidate.size(), candidate.hash(candidate.size() - 1),
                                      m_blocks.size(), m_tip.hash))
        return false;
    if (!is_structurally_valid(candidate))
        return false;
    return adopt(std::move(candidate));
}

bool Blockchain::adopt(BlockList candidate) {
    auto replayed = strict_replay(candidate);
    if (!replayed)
        return false;
    m_tip = candidate.back();
    m_blocks = std::move(candidate);
    m_state = std::move(replayed->state);
    m_commitment = std::move(replayed->commitment);
    m_start.reset();
    m_persisted_blocks = 0;
    persist();
    maybe_snapshot();
    return true;
}

bool Blockchain::is_structurally_valid(const std::vector<block::Block>& blocks) {
    if (blocks.empty() || blocks.front() != block::genesis())
        return false;
    for (std::size_t i = 1; i < blocks.size(); ++i)
        if (!block::extends(blocks[i], blocks[i - 1]))
            return false;
    return true;
}

bool Blockchain::is_structurally_valid(const BlockList& blocks) {
    if (blocks.empty() || blocks.front() != block::genesis())
        return false;
    // The list keeps only hashes that were checked when their blocks came in, but a list can
    // also be built from any blocks, so each block is read and checked again.
    block::Block prev = blocks.front();
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        block::Block b = blocks[i];
        if (!block::extends(b, prev))
            return false;
        prev = std::move(b);
    }
    return true;
}

}  // namespace blockchain
