#include "blockchain/blockchain.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "blockchain/block_step.hpp"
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

std::shared_ptr<evmledger::DecodeCache> new_decode_cache() {
    return std::make_shared<evmledger::DecodeCache>(evmledger::kDecodeCacheBytes);
}

Blockchain::Blockchain(std::optional<std::filesystem::path> data_dir, state::ChainConfig config,
                       LogSink log, Clock clock,
                       std::shared_ptr<evmledger::DecodeCache> decode_cache)
    : m_blocks(std::vector<block::Block>{block::genesis()}),
      m_tip(block::genesis()),
      m_data_dir(std::move(data_dir)),
      m_config(std::move(config)),
      m_evm(std::move(decode_cache)),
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
        const std::size_t length = m_blocks.size();
        const std::size_t span = m_checkpoint_every * m_checkpoints_kept;
        // The last blocks also leave the recent history behind; their changes are noted.
        const std::size_t noted_from = std::max(from, length > span ? length - span : 1);
        m_recent = {};
        m_recent.keys_from = noted_from;
        // When everything before the first block replayed here is known to be strict (a snapshot
        // taken of a checked chain, or genesis), the replay checks the rest as a strict replay
        // would, each declared root against a tree kept up to date block by block, so that a
        // fork adopted later may start from our state instead of replaying the whole candidate.
        // From genesis this costs a root per block over the whole chain, so only a short chain
        // is checked that way.
        std::optional<state::StateCommitment> tree;
        bool checking = m_verified == std::max<std::size_t>(from, 1) &&
                        (from > 0 || length <= kCheckedFromGenesis);
        if (checking) {
            state::StateCommitment::track(s);
            (void)state::StateCommitment::take_changes(s);
            tree.emplace(s);
        }
        for (std::size_t i = from; i < length; ++i) {
            const block::Block b = m_blocks[i];
            if (tree) {
                std::vector<std::string> changed;
                const auto refused =
                    apply_block(s, &*tree, body_of(b), checking ? Replay::strict : Replay::lenient,
                                m_config, m_evm, &changed);
                if (!refused && checking) {
                    m_verified = i + 1;
                } else if (refused) {
                    // From here on the chain is only replayed leniently: the actions after a
                    // refused one still apply (the refused one changed nothing).
                    checking = false;
                    switch (refused->kind) {
                        case StepRefusal::Kind::action: {
                            const BlockBody rest{b.index,
                                                 std::span(b.actions).subspan(refused->action + 1),
                                                 nullptr};
                            (void)apply_block(s, &*tree, rest, Replay::lenient, m_config, m_evm,
                                              &changed);
                            break;
                        }
                        case StepRefusal::Kind::state_root:
                            break;
                    }
                }
                if (i >= noted_from)
                    record(m_recent, m_blocks, i, s, std::move(changed));
                continue;
            }
            if (i == noted_from) {
                state::StateCommitment::track(s);
                (void)state::StateCommitment::take_changes(s);
            }
            (void)apply_block(s, nullptr, body_of(b), Replay::lenient, m_config, m_evm);
            if (i >= noted_from)
                record(m_recent, m_blocks, i, s, state::StateCommitment::take_changes(s));
        }
        // Built whole once (unless it was kept up to date on the way); from here on each change
        // rehashes only what it touched.
        if (tree)
            m_commitment = std::move(tree);
        else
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
    std::vector<std::string> changed;
    if (auto refused = apply_block(s, &*m_commitment, {index, {&envelope, 1}, nullptr},
                                   Replay::strict, m_config, m_evm, &changed))
        return util::fail(std::move(refused->reason));
    std::string root = m_commitment->root_hex();
    std::vector<action::ActionEnvelope> actions;
    actions.push_back(std::move(envelope));
    block::Block made =
        block::Block::make(index, tip.hash, std::move(actions), std::move(root), m_clock());
    m_blocks.push_back(made);
    m_tip = std::move(made);
    appended(std::move(changed));
    persist();
    maybe_snapshot();
    return m_tip;
}

bool Blockchain::try_append(block::Block block) {
    if (!append_unwritten(std::move(block)))
        return false;
    persist();
    maybe_snapshot();
    return true;
}

std::size_t Blockchain::try_append_all(std::span<block::Block> blocks) {
    std::size_t appended = 0;
    while (appended < blocks.size() && append_unwritten(std::move(blocks[appended])))
        ++appended;
    if (appended > 0) {
        persist();
        maybe_snapshot();
    }
    return appended;
}

bool Blockchain::append_unwritten(block::Block block) {
    if (!block::extends(block, m_tip))
        return false;

    // Several actions may apply before one fails, and a root mismatch shows only at the end.
    // With a recent state kept, the block is applied in place and a refusal rebuilds the tip
    // state from that state (refusals are rare; copying the whole state for every block is
    // not). Without one, the block is applied to a copy, kept only when everything holds.
    state::WorldState& tip_state = cached_state();
    const bool in_place =
        !m_recent.checkpoints.empty() ||
        (m_checkpoint_every > 0 && m_blocks.size() <= m_checkpoint_every * m_checkpoints_kept);
    std::optional<state::WorldState> copy;
    if (!in_place)
        copy.emplace(tip_state);
    state::WorldState& next = in_place ? tip_state : *copy;
    std::vector<std::string> changed;
    if (auto refused = apply_block(next, &*m_commitment, body_of(block), Replay::strict, m_config,
                                   m_evm, &changed)) {
        // A refused first action left the state as it was; anything else changed it.
        const bool touched = refused->kind == StepRefusal::Kind::state_root || refused->action > 0;
        if (in_place && touched)
            rebuild_tip_state();
        switch (refused->kind) {
            case StepRefusal::Kind::action:
                log("[chain] rejecting block #" + std::to_string(block.index) + ": action " +
                    std::string(short_id(block.actions[refused->action].id)) +
                    " failed to replay: " + refused->reason + "\n");
                break;
            case StepRefusal::Kind::state_root:
                // Back to the tree of the unchanged state: the same leaves, their old values.
                m_commitment->sync(*m_state, changed);
                log("[chain] rejecting block #" + std::to_string(block.index) +
                    ": declared state_root does not match replayed state\n");
                break;
        }
        return false;
    }
    if (copy)
        m_state = std::move(*copy);
    m_blocks.push_back(block);
    m_tip = std::move(block);
    appended(std::move(changed));
    return true;
}

void Blockchain::rebuild_tip_state() {
    // The newest kept state, or the empty one of a chain too young to have kept any.
    state::WorldState s;
    std::size_t from = 1;
    if (!m_recent.checkpoints.empty()) {
        s = m_recent.checkpoints.back().state;
        from = m_recent.checkpoints.back().index + 1;
    }
    state::StateCommitment::track(s);
    for (std::size_t i = from; i < m_blocks.size(); ++i) {
        const block::Block b = m_blocks[i];
        (void)apply_block(s, nullptr, body_of(b), Replay::lenient, m_config, m_evm);
    }
    (void)state::StateCommitment::take_changes(s);
    m_state = std::move(s);
}

void Blockchain::appended(std::vector<std::string> keys) {
    const std::size_t length = m_blocks.size();
    if (m_verified + 1 == length)
        m_verified = length;  // the block was replayed strictly on a verified chain
    if (m_recent.keys_from + m_recent.keys.size() + 1 != length) {
        // The history does not reach the block before (it was never built): start it here.
        m_recent = {};
        m_recent.keys_from = length - 1;
    }
    record(m_recent, m_blocks, length - 1, *m_state, std::move(keys));
    // Nobody took the states released earlier: keep the few latest, not every one.
    constexpr std::size_t kMostReleased = 2;
    if (m_released.size() >= kMostReleased)
        m_released.erase(m_released.begin());
    trim(m_recent, length, &m_released);
}

void Blockchain::record(Recent& recent, const BlockList& chain, std::size_t index,
                        const state::WorldState& s, std::vector<std::string> keys) const {
    const std::size_t span = m_checkpoint_every * m_checkpoints_kept;
    if (span == 0)
        return;
    recent.keys.push_back(std::move(keys));
    if (index % m_checkpoint_every == 0 && chain.size() - 1 - index < span)
        recent.checkpoints.push_back({index, chain.hash(index), s});
}

void Blockchain::trim(Recent& recent, std::size_t length,
                      std::vector<state::WorldState>* released) const {
    const std::size_t span = m_checkpoint_every * m_checkpoints_kept;
    if (span == 0) {
        recent = {};
        recent.keys_from = length;
        return;
    }
    const std::size_t oldest = length > span ? length - span : 1;
    while (recent.keys_from < oldest && !recent.keys.empty()) {
        recent.keys.pop_front();
        ++recent.keys_from;
    }
    while (!recent.checkpoints.empty() && recent.checkpoints.front().index < oldest) {
        if (released)
            released->push_back(std::move(recent.checkpoints.front().state));
        recent.checkpoints.pop_front();
    }
}

std::optional<Blockchain::Replayed> Blockchain::strict_replay(const BlockList& blocks,
                                                              std::size_t& failed_at) const {
    Replayed r;
    state::StateCommitment::track(r.state);
    const std::size_t length = blocks.size();
    const std::size_t span = m_checkpoint_every * m_checkpoints_kept;
    r.recent.keys_from = length > span ? length - span : 1;
    // A candidate leaves this store as it is: it gets an executor of its own, and shares
    // only the decode cache.
    evmledger::EvmRunner evm(m_evm.decode_cache());
    for (std::size_t i = 0; i < length; ++i) {
        const block::Block b = blocks[i];
        std::vector<std::string> changed;
        if (apply_block(r.state, &r.commitment, body_of(b), Replay::strict, m_config, evm,
                        &changed)) {
            failed_at = i;
            return std::nullopt;
        }
        if (i >= r.recent.keys_from)
            record(r.recent, blocks, i, r.state, std::move(changed));
    }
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
    return adopt(BlockList(candidate), true);
}

bool Blockchain::replace_chain(BlockList candidate) {
    if (candidate.empty() || !prefers(candidate.size(), candidate.hash(candidate.size() - 1),
                                      m_blocks.size(), m_tip.hash))
        return false;
    return adopt(std::move(candidate), false);
}

bool Blockchain::adopt(BlockList candidate, bool checked) {
    // The blocks both chains hold are ours, so they are valid and their state is known; only
    // what follows them has to be checked and replayed.
    const std::size_t shared = m_blocks.common_prefix(candidate);
    // Right after loading our state is not built yet. Building it from a snapshot (or for a
    // short chain) costs less than replaying the whole candidate, and it is needed anyway.
    if (!m_state && shared > 1 && shared < candidate.size() &&
        (m_start || m_blocks.size() <= kCheckedFromGenesis))
        (void)cached_state();
    if (shared > 0 && shared < candidate.size() && can_replay_from(shared))
        return adopt_from_fork(std::move(candidate), shared);

    if (!checked && !is_structurally_valid(candidate))
        return false;
    std::size_t failed_at = candidate.size() - 1;
    auto replayed = strict_replay(candidate, failed_at);
    m_last_replayed = failed_at + 1;
    if (!replayed) {
        // Everything before the refused block replayed strictly; as much of it as is ours
        // need never be replayed from the start again.
        m_verified = std::max(m_verified, std::min(failed_at, shared));
        return false;
    }
    keep_persisted(shared);
    m_tip = candidate.back();
    m_blocks = std::move(candidate);
    m_state = std::move(replayed->state);
    m_commitment = std::move(replayed->commitment);
    m_recent = std::move(replayed->recent);
    m_verified = m_blocks.size();
    m_start.reset();
    persist();
    maybe_snapshot();
    return true;
}

bool Blockchain::can_replay_from(std::size_t shared) const {
    if (!m_state || shared > m_verified)
        return false;
    // The tree goes back over the changes of our blocks past the fork point.
    const std::size_t length = m_blocks.size();
    if (m_recent.keys_from > shared || m_recent.keys_from + m_recent.keys.size() != length)
        return false;
    // A state at or before the fork point to start from: a checkpoint, or the empty state of
    // a chain still young enough that replaying from genesis is no more than the history spans.
    const std::size_t fork = shared - 1;
    for (const auto& c : m_recent.checkpoints)
        if (c.index <= fork)
            return true;
    return fork < m_checkpoint_every * m_checkpoints_kept;
}

bool Blockchain::adopt_from_fork(BlockList candidate, std::size_t shared) {
    const std::size_t fork = shared - 1;
    const std::size_t length = candidate.size();

    // Our state at the fork point: the newest checkpoint at or before it, carried forward
    // over our own blocks (verified, so lenient and strict replay agree).
    state::WorldState s;
    std::size_t from = 1;
    for (auto it = m_recent.checkpoints.rbegin(); it != m_recent.checkpoints.rend(); ++it) {
        if (it->index <= fork && m_blocks.hash(it->index) == it->hash) {
            s = it->state;
            from = it->index + 1;
            break;
        }
    }
    state::StateCommitment::track(s);
    for (std::size_t i = from; i <= fork; ++i) {
        const block::Block b = m_blocks[i];
        (void)apply_block(s, nullptr, body_of(b), Replay::lenient, m_config, m_evm);
    }
    (void)state::StateCommitment::take_changes(s);
    m_last_replayed = shared - from;

    // The tree follows our tip; the leaves our blocks past the fork changed take the values
    // they had there. Every key the tree is moved over is kept, to move it back on refusal.
    std::vector<std::string> moved;
    for (std::size_t i = shared; i < m_blocks.size(); ++i) {
        const auto& keys = m_recent.keys[i - m_recent.keys_from];
        moved.insert(moved.end(), keys.begin(), keys.end());
    }
    m_commitment->sync(s, moved);

    Recent recent;
    recent.keys_from = shared;
    block::Block prev = m_blocks[fork];
    bool accepted = true;
    for (std::size_t i = shared; i < length; ++i) {
        block::Block b = candidate[i];
        std::vector<std::string> changed;
        const bool refused =
            !block::extends(b, prev) ||
            apply_block(s, &*m_commitment, body_of(b), Replay::strict, m_config, m_evm, &changed);
        moved.insert(moved.end(), changed.begin(), changed.end());
        ++m_last_replayed;
        if (refused) {
            accepted = false;
            break;
        }
        record(recent, candidate, i, s, std::move(changed));
        prev = std::move(b);
    }
    if (!accepted) {
        // Our chain and state were never touched; the tree goes back to our tip.
        m_commitment->sync(*m_state, moved);
        return false;
    }

    // The history of the shared part stays; the candidate's own follows it.
    while (!m_recent.checkpoints.empty() && m_recent.checkpoints.back().index > fork)
        m_recent.checkpoints.pop_back();
    m_recent.keys.resize(shared - m_recent.keys_from);
    for (auto& c : recent.checkpoints)
        m_recent.checkpoints.push_back(std::move(c));
    for (auto& k : recent.keys)
        m_recent.keys.push_back(std::move(k));

    keep_persisted(shared);
    m_tip = std::move(prev);
    m_blocks = std::move(candidate);
    *m_state = std::move(s);
    m_verified = m_blocks.size();
    trim(m_recent, m_blocks.size());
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
