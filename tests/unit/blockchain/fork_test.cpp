// Adopting a candidate chain that shares a prefix with ours replays only what follows the fork
// point, from our state there. Whatever path it takes, the outcome must be that of a full
// strict replay of the candidate: the same verdict, chain, state and root, and a refused
// candidate must leave our chain, state and tree as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "blockchain/blockchain.hpp"
#include "ledger_walk.hpp"
#include "state/commitment.hpp"
#include "state/document.hpp"

namespace {

using action::ActionEnvelope;
using block::Block;
using blockchain::Blockchain;
using blockchain::BlockList;
using namespace ledger_walk;

namespace fs = std::filesystem;

/// The reference: structure, then strict replay from the empty state with every declared root
/// checked against a tree built from scratch. Written without the chain's own step.
std::optional<state::WorldState> strict_reference(const std::vector<Block>& blocks,
                                                  const state::ChainConfig& config) {
    if (!Blockchain::is_structurally_valid(blocks))
        return std::nullopt;
    state::WorldState s;
    for (const auto& b : blocks) {
        for (const auto& e : b.actions)
            if (!state::apply(s, e.action, b.index, config))
                return std::nullopt;
        if (b.state_root && *b.state_root != state::compute_state_root(s))
            return std::nullopt;
    }
    return s;
}

/// What can be wrong with one block of a candidate.
enum class Fault { none, refused_action, wrong_root, bad_hash, no_root };

class Forks : public ::testing::Test, public LedgerWalk {
protected:
    Blockchain make() const {
        return Blockchain(std::nullopt, config, nullptr, [] { return 1u; });
    }

    /// An action the ledger always refuses, whatever the state.
    static action::Action refused_action() { return action::EvmFaucet{"not an address"}; }

    /// `count` blocks after `base` (the first `base.size()` blocks of some chain), each holding
    /// one random action that applies, with correct roots; the block at `bad` (position in the
    /// branch) gets `fault`.
    std::vector<Block> branch(const std::vector<Block>& base, std::size_t count, std::size_t bad,
                              Fault fault) {
        state::WorldState s = full_replay(BlockList(base), config);
        std::vector<Block> out;
        const Block* prev = &base.back();
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t index = prev->index + 1;
            ActionEnvelope e = ActionEnvelope::make(random_action(s), nonce++);
            for (int tries = 0; tries < 20; ++tries) {
                state::WorldState trial = s;
                if (state::apply(trial, e.action, index, config))
                    break;
                e = ActionEnvelope::make(random_action(s), nonce++);
            }
            if (k == bad && fault == Fault::refused_action)
                e = ActionEnvelope::make(refused_action(), nonce++);
            (void)state::apply(s, e.action, index, config);
            std::optional<std::string> root = state::compute_state_root(s);
            if (k == bad && fault == Fault::wrong_root)
                (*root)[7] = (*root)[7] == 'a' ? 'b' : 'a';
            if (k == bad && fault == Fault::no_root)
                root.reset();
            Block b = Block::make(index, prev->hash, {e}, root, 1700000000 + index);
            if (k == bad && fault == Fault::bad_hash)
                b.timestamp += 1;  // the stored hash no longer matches
            out.push_back(std::move(b));
            prev = &out.back();
        }
        return out;
    }

    /// Grows `chain` by `n` finalized random actions (refused ones are simply not blocks).
    void grow(Blockchain& chain, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            (void)chain.finalize(ActionEnvelope::make(random_action(chain.world_state()), nonce++));
    }

    /// Our chain after replace_chain must be exactly what the reference says.
    void expect_outcome(Blockchain& chain, const std::vector<Block>& before,
                        const state::WorldState& state_before, const std::vector<Block>& candidate,
                        bool adopted, const std::string& where) {
        const bool preferred = blockchain::prefers(candidate.size(), candidate.back().hash,
                                                   before.size(), before.back().hash);
        const auto reference = preferred ? strict_reference(candidate, config) : std::nullopt;
        ASSERT_EQ(adopted, reference.has_value()) << where;
        const std::vector<Block>& blocks = adopted ? candidate : before;
        const state::WorldState& s = adopted ? *reference : state_before;
        ASSERT_TRUE(chain.blocks() == blocks) << where;
        ASSERT_EQ(chain.tip(), blocks.back()) << where;
        ASSERT_TRUE(chain.world_state() == s) << where;
        ASSERT_EQ(state::state_document(chain.world_state()), state::state_document(s)) << where;
        ASSERT_EQ(chain.state_commitment().root_hex(), state::compute_state_root(s)) << where;
    }

    std::uint32_t nonce = 0;
};

/// Many random forks: depths inside and beyond the kept history, candidates shorter, as long
/// and longer than ours, with a refused action, a wrong root, a broken hash or a missing root
/// somewhere in the branch, handed over as a vector or as a list sharing our chunks. Between
/// forks the chain grows by finalize and by a peer's blocks, so the history is always moving.
TEST_F(Forks, RandomForksMatchAFullStrictReplay) {
    Blockchain chain = make();
    chain.set_fork_history(4, 3);  // forks deeper than 12 blocks find nothing kept
    grow(chain, 30);
    std::size_t adopted_count = 0;
    std::size_t refused_count = 0;
    std::size_t short_replays = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const std::vector<Block> before = chain.blocks().to_vector();
        const state::WorldState state_before = chain.world_state();
        const std::size_t tip = before.size() - 1;
        std::size_t depth;  // our blocks past the fork point
        switch (rng() % 4) {
            case 0:
                depth = 0;  // the candidate extends our chain
                break;
            case 1:
                depth = tip;  // forks at genesis
                break;
            case 2:
                depth = 1 + rng() % 3;
                break;
            default:
                depth = rng() % (tip + 1);
        }
        const std::size_t fork = tip - depth;
        const std::size_t length = depth + 1 + rng() % 3 - (depth > 0 ? rng() % 2 : 0);
        const std::vector<Block> base(before.begin(),
                                      before.begin() + static_cast<std::ptrdiff_t>(fork + 1));
        const auto fault = static_cast<Fault>(rng() % 7 < 3 ? 0 : 1 + rng() % 4);
        auto tail = branch(base, std::max<std::size_t>(length, 1),
                           rng() % std::max<std::size_t>(length, 1), fault);
        std::vector<Block> candidate = base;
        candidate.insert(candidate.end(), tail.begin(), tail.end());

        bool adopted;
        if (rng() % 2 == 0) {
            adopted = chain.replace_chain(candidate);
        } else {
            // As block sync builds it: our prefix, shared, then the branch.
            BlockList list = chain.blocks().prefix(fork + 1);
            for (const auto& b : tail)
                list.push_back(b);
            adopted = chain.replace_chain(std::move(list));
        }
        const std::string where = "trial " + std::to_string(trial) + " fork " +
                                  std::to_string(fork) + " depth " + std::to_string(depth) +
                                  " branch " + std::to_string(tail.size());
        expect_outcome(chain, before, state_before, candidate, adopted, where);
        adopted_count += adopted;
        refused_count += !adopted;
        if (depth <= 8 && chain.blocks_replayed_by_last_adoption() <= 4 + tail.size())
            ++short_replays;

        // Move on: our own blocks, a peer's block, sometimes one whose root is wrong.
        grow(chain, rng() % 3);
        if (rng() % 3 == 0) {
            auto next = branch(chain.blocks().to_vector(), 1, 0,
                               rng() % 2 ? Fault::none : Fault::wrong_root);
            std::vector<Block> extended = chain.blocks().to_vector();
            extended.push_back(next[0]);
            const bool expected = strict_reference(extended, config).has_value();
            ASSERT_EQ(chain.try_append(next[0]), expected) << where;
        }
        const auto reference = full_replay(chain.blocks(), config);
        ASSERT_TRUE(chain.world_state() == reference) << where;
        ASSERT_EQ(chain.state_commitment().root_hex(), state::compute_state_root(reference))
            << where;
    }
    EXPECT_GT(adopted_count, 30u);
    EXPECT_GT(refused_count, 30u);
    // Shallow forks did take the short road.
    EXPECT_GT(short_replays, 20u);
}

/// Focused cases, each from the same 40-block chain kept 4 blocks apart for 12 blocks.
TEST_F(Forks, WhereTheForkIsDecidesTheWorkNotTheOutcome) {
    struct Case {
        std::string name;
        std::size_t depth;  // our blocks past the fork point
        std::size_t branch;
        Fault fault;
        std::size_t bad;  // position of the fault in the branch
        bool adopted;
        /// Most blocks the adoption may replay; 0 for a full replay of the candidate.
        std::size_t most_replayed;
    };
    const std::vector<Case> cases = {
        {"one block at the tip", 1, 2, Fault::none, 0, true, 3 + 2},
        {"extends our tip", 0, 3, Fault::none, 0, true, 3 + 3},
        {"eight blocks deep", 8, 9, Fault::none, 0, true, 3 + 9},
        {"deeper than kept", 20, 21, Fault::none, 0, true, 0},
        {"at genesis", 40, 41, Fault::none, 0, true, 0},
        {"refused action halfway", 5, 8, Fault::refused_action, 4, false, 3 + 5},
        {"wrong root halfway", 5, 8, Fault::wrong_root, 4, false, 3 + 5},
        {"wrong root at the end", 2, 4, Fault::wrong_root, 3, false, 3 + 4},
        {"broken hash first", 3, 5, Fault::bad_hash, 0, false, 3 + 1},
        {"no root is no check", 3, 5, Fault::no_root, 2, true, 3 + 5},
        {"refused deeper than kept", 20, 21, Fault::refused_action, 18, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rng.seed(7);
        Blockchain chain = make();
        chain.set_fork_history(4, 3);
        std::size_t n = 0;
        while (chain.tip().index < 40 && n++ < 200)
            grow(chain, 1);
        ASSERT_EQ(chain.tip().index, 40u);
        const std::vector<Block> before = chain.blocks().to_vector();
        const state::WorldState state_before = chain.world_state();
        const std::size_t fork = 40 - c.depth;
        const std::vector<Block> base(before.begin(),
                                      before.begin() + static_cast<std::ptrdiff_t>(fork + 1));
        auto tail = branch(base, c.branch, c.bad, c.fault);
        std::vector<Block> candidate = base;
        candidate.insert(candidate.end(), tail.begin(), tail.end());

        const bool adopted = chain.replace_chain(candidate);
        EXPECT_EQ(adopted, c.adopted);
        expect_outcome(chain, before, state_before, candidate, adopted, c.name);
        if (c.most_replayed == 0) {
            // Nothing kept reaches the fork point: the candidate is replayed from the start
            // (up to its refused block).
            EXPECT_EQ(chain.blocks_replayed_by_last_adoption(),
                      c.adopted ? candidate.size() : fork + 1 + c.bad + 1);
        } else {
            EXPECT_LE(chain.blocks_replayed_by_last_adoption(), c.most_replayed);
        }

        // The chain carries on: our next block's root is that of a full replay, so the tree
        // was left (or put back) exactly right.
        auto made = chain.finalize(ActionEnvelope::make(action::EvmFaucet{evm_addresses[0]}, 1));
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->state_root, state::compute_state_root(full_replay(chain.blocks(), config)));
    }
}

/// A peer's block refused after some of its actions applied, or for its root, leaves no trace
/// in our state or tree, whether the block was applied in place (rebuilt from a kept state, or
/// from the empty state on a chain younger than the history spans) or to a copy (nothing kept).
TEST_F(Forks, PeerBlockRefusedPartWayLeavesNoTrace) {
    struct Case {
        std::string name;
        std::size_t good_actions;
        bool refused_last;
        bool wrong_root;
        bool appended;
    };
    const std::vector<Case> cases = {
        {"two good actions", 2, false, false, true},
        {"refused first action", 0, true, false, false},
        {"refused after two", 2, true, false, false},
        {"wrong root", 2, false, true, false},
        {"wrong root, one action", 1, false, true, false},
    };
    struct History {
        std::string name;
        std::size_t every, kept;
    };
    const std::vector<History> histories = {
        {"kept states", 4, 2}, {"young chain", 1024, 2}, {"nothing kept", 0, 0}};
    for (const auto& h : histories) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " (" + h.name + ")");
            rng.seed(11);
            Blockchain chain = make();
            chain.set_fork_history(h.every, h.kept);
            grow(chain, 13);
            const std::vector<Block> before = chain.blocks().to_vector();
            const state::WorldState state_before = chain.world_state();

            state::WorldState s = state_before;
            const std::uint64_t index = chain.tip().index + 1;
            std::vector<ActionEnvelope> actions;
            for (std::size_t k = 0; k < c.good_actions; ++k) {
                // An EVM credit and a token transfer: both change balance leaves.
                actions.push_back(ActionEnvelope::make(
                    k % 2 ? action::Action(action::EvmFaucet{evm_addresses[1]})
                          : action::Action(action::EvmFaucet{evm_addresses[0]}),
                    nonce++));
                ASSERT_TRUE(state::apply(s, actions.back().action, index, config));
            }
            if (c.refused_last)
                actions.push_back(ActionEnvelope::make(refused_action(), nonce++));
            std::string root = state::compute_state_root(s);
            if (c.wrong_root)
                root[3] = root[3] == 'f' ? 'e' : 'f';
            const Block b = Block::make(index, chain.tip().hash, actions, root, 5);
            std::vector<Block> extended = before;
            extended.push_back(b);
            ASSERT_EQ(strict_reference(extended, config).has_value(), c.appended);

            EXPECT_EQ(chain.try_append(b), c.appended);
            const auto reference = full_replay(chain.blocks(), config);
            EXPECT_EQ(chain.blocks().size(), before.size() + (c.appended ? 1 : 0));
            EXPECT_TRUE(chain.world_state() == reference);
            EXPECT_EQ(chain.state_commitment().root_hex(), state::compute_state_root(reference));
            auto made =
                chain.finalize(ActionEnvelope::make(action::EvmFaucet{evm_addresses[2]}, 1));
            ASSERT_TRUE(made.has_value());
            EXPECT_EQ(made->state_root,
                      state::compute_state_root(full_replay(chain.blocks(), config)));
        }
    }
}

/// A chain read from a file is only checked for structure, and lenient replay skips an action
/// that no longer applies. A candidate that extends such a chain does not replay strictly from
/// the start, so it must be refused, exactly as a full replay refuses it; starting from our
/// state would wrongly take it.
/// A node started from its files keeps what it knew of its chain: a snapshot taken of a checked
/// chain, or a short chain checked as it is first replayed, lets a fork be adopted from its fork
/// point; a chain that holds a refused action under the snapshot still needs the full replay,
/// which refuses a candidate built on it.
TEST_F(Forks, RestartedNodeAdoptsAForkFromItsForkPoint) {
    struct Case {
        const char* name;
        bool snapshot;
        bool refused_action_in_block_1;
        /// The snapshot is written by write_snapshot below the tip (as chain-gen does) rather
        /// than every few blocks.
        bool written_on_request = false;
    };
    const Case cases[] = {
        {"snapshot of a checked chain", true, false},
        {"short chain checked as it is replayed", false, false},
        {"snapshot of a chain with a refused action", true, true},
        {"snapshot written on request, 15 blocks below the tip", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/vantorel-fork-test-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        if (c.refused_action_in_block_1) {
            const Block bad =
                Block::make(1, block::genesis().hash, {ActionEnvelope::make(refused_action(), 1)},
                            state::compute_state_root(state::WorldState{}), 5);
            std::ofstream(dir / "chain.json")
                << "[" << block::to_json(block::genesis()) << "," << block::to_json(bad) << "]";
        }
        std::vector<Block> written;
        {
            Blockchain writer = Blockchain::load_or_new(dir, config, nullptr, [] { return 1u; });
            writer.set_snapshot_interval(c.snapshot && !c.written_on_request ? 10 : 0);
            if (c.written_on_request) {
                grow(writer, 25);
                ASSERT_TRUE(writer.write_snapshot(dir));
                grow(writer, 15);
            } else {
                // A snapshot due while the previous one is still being written waits for a
                // later block; waiting after every ten makes the last one the tip's on any
                // machine.
                for (int step = 0; step < 4; ++step) {
                    grow(writer, 10);
                    writer.wait_for_snapshot();
                }
            }
            writer.wait_for_snapshot();
            written = writer.blocks().to_vector();
        }
        ASSERT_EQ(fs::exists(dir / blockchain::kSnapshotFile), c.snapshot);
        Blockchain chain = Blockchain::load_or_new(dir, config, nullptr, [] { return 1u; });
        chain.set_fork_history(8, 2);
        // Three blocks below the tip, four blocks long.
        std::vector<Block> candidate(written.begin(), written.end() - 3);
        const auto tail = branch(candidate, 4, 0, Fault::none);
        candidate.insert(candidate.end(), tail.begin(), tail.end());
        const bool adopted = chain.replace_chain(candidate);
        expect_outcome(chain, written, full_replay(BlockList(written), config), candidate, adopted,
                       c.name);
        if (c.refused_action_in_block_1) {
            EXPECT_FALSE(adopted);
        } else {
            ASSERT_TRUE(adopted);
            // Our blocks from a kept state to the fork point, then the four new ones.
            EXPECT_LE(chain.blocks_replayed_by_last_adoption(), 8u + 4u);
        }
        fs::remove_all(dir);
    }
}

TEST_F(Forks, LoadedChainIsNotTakenAsVerified) {
    char tmpl[] = "/tmp/vantorel-fork-test-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    std::vector<Block> blocks = {block::genesis()};
    {
        // Block 1 holds an action that is refused; its root is that of the state without it.
        Block bad = Block::make(1, blocks.back().hash, {ActionEnvelope::make(refused_action(), 1)},
                                state::compute_state_root(state::WorldState{}), 5);
        blocks.push_back(bad);
        std::ofstream out(dir / "chain.json");
        out << "[" << block::to_json(blocks[0]) << "," << block::to_json(blocks[1]) << "]";
    }
    std::vector<std::string> lines;
    Blockchain chain = Blockchain::load_or_new(
        dir, config, [&](std::string_view l) { lines.emplace_back(l); }, [] { return 9u; });
    chain.set_fork_history(4, 3);
    ASSERT_EQ(chain.blocks().size(), 2u);
    (void)chain.world_state();
    auto tail = branch(blocks, 3, 0, Fault::none);
    std::vector<Block> candidate = blocks;
    candidate.insert(candidate.end(), tail.begin(), tail.end());
    EXPECT_FALSE(chain.replace_chain(candidate));
    EXPECT_EQ(chain.blocks().size(), 2u);

    // Our own next blocks are strict, but what lies under them is not; still refused.
    auto made = chain.finalize(ActionEnvelope::make(action::EvmFaucet{evm_addresses[0]}, 2));
    ASSERT_TRUE(made.has_value());
    candidate = chain.blocks().to_vector();
    tail = branch(candidate, 2, 0, Fault::none);
    candidate.insert(candidate.end(), tail.begin(), tail.end());
    EXPECT_FALSE(chain.replace_chain(candidate));
    EXPECT_EQ(chain.blocks().size(), 3u);
    fs::remove_all(dir);
}

/// The states of checkpoints that leave the history are handed out, oldest first, so that a
/// caller can free them outside its lock; each is exactly the state after its block. States
/// nobody takes do not pile up.
TEST_F(Forks, DroppedCheckpointStatesAreHandedOutInOrder) {
    Blockchain chain = make();
    chain.set_fork_history(4, 2);
    std::vector<state::WorldState> released;
    while (chain.blocks().size() < 40) {
        grow(chain, 1);
        for (auto& s : chain.take_released())
            released.push_back(std::move(s));
    }
    // Checkpoints at blocks 4, 8, ...; the two newest are still kept.
    const std::size_t tip = chain.blocks().size() - 1;
    ASSERT_EQ(released.size(), tip / 4 - 2);
    for (std::size_t k = 0; k < released.size(); ++k) {
        const std::size_t index = 4 * (k + 1);
        EXPECT_TRUE(released[k] == full_replay(chain.blocks().prefix(index + 1), config))
            << "checkpoint at block " << index;
    }
    // The history still serves a fork at its oldest kept checkpoint.
    const std::vector<Block> ours = chain.blocks().to_vector();
    const state::WorldState state_before = chain.world_state();
    std::vector<Block> candidate(ours.begin(), ours.end() - 6);
    const auto tail = branch(candidate, 8, 8, Fault::none);
    candidate.insert(candidate.end(), tail.begin(), tail.end());
    expect_outcome(chain, ours, state_before, candidate, chain.replace_chain(candidate),
                   "fork after handing out");

    Blockchain untaken = make();
    untaken.set_fork_history(4, 2);
    while (untaken.blocks().size() < 40)
        grow(untaken, 1);
    EXPECT_LE(untaken.take_released().size(), 2u);
    EXPECT_TRUE(untaken.take_released().empty());
}

}  // namespace
