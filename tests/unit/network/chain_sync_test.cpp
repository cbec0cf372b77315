#include "network/chain_sync.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "state/apply.hpp"
#include "state/commitment.hpp"

namespace {

using action::ActionEnvelope;
using block::Block;
using blockchain::Blockchain;
using network::Audience;
using network::ChainResponse;
using network::Message;
using network::NewBlock;
using network::Outgoing;
using network::OwnActionIds;
using network::Reaction;
using network::RequestChain;

ActionEnvelope envelope(action::Action a, std::uint32_t nanos = 1) {
    return ActionEnvelope::make(std::move(a), nanos);
}

ActionEnvelope transfer(std::uint64_t amount) {
    return envelope(action::Transfer{"alice", "bob", amount});
}

/// One node's chain store with captured log lines, a fixed clock and its own action ids.
struct Node {
    std::vector<std::string> store_log;
    std::uint64_t now = 1700000000;
    Blockchain chain{std::nullopt,
                     {},
                     [this](std::string_view line) { store_log.emplace_back(line); },
                     [this] { return now++; }};
    OwnActionIds own;

    /// Finalizes like the HTTP submit path: the id is remembered when the block is made.
    Block finalize(ActionEnvelope e) {
        const std::string id = e.id;
        auto b = chain.finalize(std::move(e));
        EXPECT_TRUE(b) << b.error();
        own.insert(id);
        return *b;
    }
};

/// A block on top of `blocks` holding `envs`, with the right root, made elsewhere.
Block next_block(const std::vector<Block>& blocks, std::vector<ActionEnvelope> envs,
                 std::uint64_t timestamp = 1600000000) {
    state::WorldState s;
    for (const auto& b : blocks)
        for (const auto& e : b.actions)
            (void)state::apply(s, e.action, b.index, {});
    const std::uint64_t index = blocks.back().index + 1;
    for (const auto& e : envs)
        (void)state::apply(s, e.action, index, {});
    return Block::make(index, blocks.back().hash, std::move(envs), state::compute_state_root(s),
                       timestamp);
}

/// `base` extended by one block per envelope.
std::vector<Block> extended(std::vector<Block> base, const std::vector<ActionEnvelope>& envs,
                            std::uint64_t timestamp = 1600000000) {
    for (const auto& e : envs)
        base.push_back(next_block(base, {e}, timestamp));
    return base;
}

/// Two chains of one block past genesis: the first with the lower tip hash.
std::pair<std::vector<Block>, std::vector<Block>> rival_pair() {
    auto one = extended({block::genesis()}, {transfer(1)});
    auto two = extended({block::genesis()}, {transfer(2)});
    if (two.back().hash < one.back().hash)
        std::swap(one, two);
    return {one, two};
}

Message new_block(Block b) {
    return NewBlock{std::move(b)};
}

// ---------------------------------------------------------------------------------------------
// One message at a time.

TEST(ChainSync, RequestChainIsAnsweredWithTheWholeChain) {
    Node n;
    n.finalize(transfer(5));
    const Reaction r = network::answer_chain_request(n.chain, 3);
    EXPECT_EQ(r.log, std::vector<std::string>{
                         "[chain] peer 3 requested our chain (height 1), sending 2 block(s)\n"});
    ASSERT_EQ(r.sends.size(), 1U);
    EXPECT_EQ(r.sends[0].to, Audience::sender);
    EXPECT_EQ(r.sends[0].message, Message(ChainResponse{n.chain.blocks().to_vector()}));
}

TEST(ChainSync, NewBlockIsRelayedWhenAppendedIgnoredWhenHeldAndAnsweredWithRequestChainOtherwise) {
    const auto base = extended({block::genesis()}, {transfer(1)});
    const Block next = next_block(base, {transfer(2)});
    Block wrong_root = next;
    wrong_root.state_root = std::string(64, '0');
    wrong_root.hash = wrong_root.compute_hash();
    const auto two_ahead = extended(base, {transfer(3), transfer(4)});
    // Claims the place of our tip with our tip's hash but other contents: not ours, not held.
    Block forged_index = base.back();
    forged_index.index = 5;

    enum class Outcome { appended, held, requested };
    struct Case {
        const char* what;
        Block block;
        Outcome outcome;
        std::vector<std::string> store_log;
    };
    const Case cases[] = {
        {"extends the tip", next, Outcome::appended, {}},
        {"genesis", block::genesis(), Outcome::held, {}},
        {"our own tip", base.back(), Outcome::held, {}},
        {"our tip's hash at another index", forged_index, Outcome::requested, {}},
        {"two ahead", two_ahead.back(), Outcome::requested, {}},
        {"wrong root",
         wrong_root,
         Outcome::requested,
         {"[chain] rejecting block #2: declared state_root does not match replayed state\n"}},
    };
    for (const auto& c : cases) {
        Node n;
        ASSERT_TRUE(n.chain.replace_chain(base));
        const Reaction r = network::take_new_block(n.chain, 7, c.block);
        EXPECT_EQ(n.store_log, c.store_log) << c.what;
        const std::string index = std::to_string(c.block.index);
        switch (c.outcome) {
            case Outcome::appended:
                EXPECT_EQ(n.chain.tip(), c.block) << c.what;
                EXPECT_EQ(r.log, std::vector<std::string>{"[chain] accepted block #" + index +
                                                          " from peer 7 (hash " +
                                                          c.block.hash.substr(0, 12) + "...)\n"});
                ASSERT_EQ(r.sends.size(), 1U) << c.what;
                EXPECT_EQ(r.sends[0].to, Audience::all_but_sender);
                EXPECT_EQ(r.sends[0].message, new_block(c.block));
                break;
            case Outcome::held:
                EXPECT_EQ(n.chain.blocks(), base) << c.what;
                EXPECT_EQ(r.log, std::vector<std::string>{"[chain] block #" + index +
                                                          " from peer 7 is already on our chain, "
                                                          "ignoring it\n"})
                    << c.what;
                EXPECT_TRUE(r.sends.empty()) << c.what;
                break;
            case Outcome::requested:
                EXPECT_EQ(n.chain.blocks(), base) << c.what;
                EXPECT_EQ(r.log, std::vector<std::string>{"[chain] block #" + index +
                                                          " from peer 7 didn't extend our tip, "
                                                          "requesting full chain\n"})
                    << c.what;
                ASSERT_EQ(r.sends.size(), 1U) << c.what;
                EXPECT_EQ(r.sends[0].to, Audience::sender);
                EXPECT_EQ(r.sends[0].message, Message(RequestChain{}));
                break;
        }
    }
}

std::string not_adopted(std::size_t theirs, std::size_t ours) {
    return "[chain] did NOT adopt chain from peer 4: candidate has " + std::to_string(theirs) +
           " block(s), we have " + std::to_string(ours) +
           " (rejected -- not longer, or failed structural/replay validation)\n";
}

TEST(ChainSync, ChainResponseOutcomes) {
    const auto [low, high] = rival_pair();
    const auto longer = extended(high, {transfer(9)});
    auto headless = extended(longer, {transfer(10)});
    headless.erase(headless.begin());
    auto bad_root = longer;
    bad_root.back().state_root = std::string(64, '0');
    bad_root.back().hash = bad_root.back().compute_hash();

    struct Case {
        const char* what;
        std::vector<Block> ours;
        std::vector<Block> theirs;
        bool adopted;
        /// Refused because ours wins: our tip goes back to the sender.
        bool tip_back;
    };
    const Case cases[] = {
        {"both empty", {block::genesis()}, {block::genesis()}, false, false},
        {"the same chain", low, low, false, false},
        {"shorter", longer, low, false, true},
        {"as long, higher tip", low, high, false, true},
        {"as long, lower tip", high, low, true, false},
        {"longer", low, longer, true, false},
        {"longer with a wrong root", low, bad_root, false, false},
        {"longer without genesis", low, headless, false, false},
    };
    for (const auto& c : cases) {
        Node n;
        if (c.ours.size() > 1) {
            ASSERT_TRUE(n.chain.replace_chain(c.ours));
        }
        const Reaction r = network::take_chain_response(n.chain, n.own, 4, c.theirs);
        if (c.adopted) {
            EXPECT_EQ(n.chain.blocks(), c.theirs) << c.what;
            EXPECT_EQ(r.log,
                      std::vector<std::string>{
                          "[chain] adopted a longer chain from peer 4, now at height " +
                          std::to_string(c.theirs.size() - 1) + "\n"})
                << c.what;
            // The new tip is announced to everyone else, never back to where it came from.
            ASSERT_EQ(r.sends.size(), 1U) << c.what;
            EXPECT_EQ(r.sends[0].to, Audience::all_but_sender);
            EXPECT_EQ(r.sends[0].message, new_block(c.theirs.back()));
        } else {
            EXPECT_EQ(n.chain.blocks(), c.ours) << c.what;
            EXPECT_EQ(r.log, std::vector<std::string>{not_adopted(c.theirs.size(), c.ours.size())})
                << c.what;
            if (c.tip_back) {
                ASSERT_EQ(r.sends.size(), 1U) << c.what;
                EXPECT_EQ(r.sends[0].to, Audience::sender);
                EXPECT_EQ(r.sends[0].message, new_block(c.ours.back()));
            } else {
                EXPECT_TRUE(r.sends.empty()) << c.what;
            }
        }
    }
}

TEST(ChainSync, AdoptionFinalizesOwnDroppedActionsAgain) {
    Node n;
    const auto pool = envelope(action::AmmAddLiquidity{"lp", 1000, 1000});
    const auto mine_first = transfer(11);
    const auto swap = envelope(action::AmmSwap{"trader", 10, true, 0});
    const auto kept = transfer(12);
    const auto mine_last = transfer(13);
    // Ours: genesis, own transfer, a peer's pool deposit, own swap, own transfer that the
    // winning chain also holds, own transfer.
    n.finalize(mine_first);
    ASSERT_TRUE(n.chain.try_append(next_block(n.chain.blocks().to_vector(), {pool})));
    n.finalize(swap);
    n.finalize(kept);
    n.finalize(mine_last);

    // Theirs shares only genesis, is longer, and holds `kept` (same id) but no pool.
    const auto theirs = extended({block::genesis()}, {transfer(21), transfer(22), kept,
                                                      transfer(23), transfer(24), transfer(25)});
    const Reaction r = network::take_chain_response(n.chain, n.own, 2, theirs);

    const auto& blocks = n.chain.blocks();
    ASSERT_EQ(blocks.size(), theirs.size() + 2);
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), blocks.begin()));
    EXPECT_EQ(blocks[theirs.size()].actions, std::vector<ActionEnvelope>{mine_first});
    EXPECT_EQ(blocks[theirs.size() + 1].actions, std::vector<ActionEnvelope>{mine_last});
    EXPECT_EQ(r.log, (std::vector<std::string>{
                         "[chain] adopted a longer chain from peer 2, now at height 6\n",
                         "[chain] finalized own action " + mine_first.id.substr(0, 8) +
                             " from a dropped block again as block #7\n",
                         "[chain] own action " + swap.id.substr(0, 8) +
                             " from a dropped block no longer applies: pool has no liquidity yet\n",
                         "[chain] finalized own action " + mine_last.id.substr(0, 8) +
                             " from a dropped block again as block #8\n",
                     }));
    ASSERT_EQ(r.sends.size(), 3U);
    EXPECT_EQ(r.sends[0].to, Audience::all_but_sender);
    EXPECT_EQ(r.sends[0].message, new_block(theirs.back()));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(r.sends[i].to, Audience::everyone);
        EXPECT_EQ(r.sends[i].message, new_block(blocks[theirs.size() + i - 1]));
    }
}

/// Whatever the depth of the fork, exactly our blocks past the shared part are the dropped
/// ones, whether the candidate comes as blocks or as a list sharing our chunks.
TEST(ChainSync, DroppedBlocksStartWhereTheChainsPart) {
    for (const bool as_list : {false, true}) {
        for (std::size_t shared = 1; shared <= 7; ++shared) {
            SCOPED_TRACE((as_list ? "list, shared " : "blocks, shared ") + std::to_string(shared));
            Node n;
            std::vector<ActionEnvelope> mine;
            for (std::uint64_t i = 0; i < 6; ++i) {
                mine.push_back(transfer(100 + i));
                n.finalize(mine.back());
            }
            const auto ours = n.chain.blocks().to_vector();
            std::vector<Block> theirs(ours.begin(), ours.begin() + static_cast<long>(shared));
            for (std::size_t i = shared; i <= ours.size(); ++i)
                theirs = extended(theirs, {transfer(200 + i)});
            const Reaction r = as_list ? network::take_chain_response(n.chain, n.own, 2,
                                                                      blockchain::BlockList(theirs))
                                       : network::take_chain_response(n.chain, n.own, 2, theirs);
            std::vector<std::string> expected = {
                "[chain] adopted a longer chain from peer 2, now at height " +
                std::to_string(theirs.size() - 1) + "\n"};
            for (std::size_t i = shared; i < ours.size(); ++i)
                expected.push_back("[chain] finalized own action " + mine[i - 1].id.substr(0, 8) +
                                   " from a dropped block again as block #" +
                                   std::to_string(theirs.size() + i - shared) + "\n");
            EXPECT_EQ(r.log, expected);
            EXPECT_EQ(n.chain.blocks().size(), theirs.size() + ours.size() - shared);
        }
    }
}

TEST(ChainSync, RefinalizeSelection) {
    const auto a = transfer(1);
    const auto b = transfer(2);
    const auto c = transfer(3);
    const auto foreign = transfer(4);
    const auto blocks = extended({block::genesis()}, {a, foreign, b, a, c});
    const OwnActionIds own{a.id, b.id, c.id};

    // Own envelopes of the dropped blocks, in their order, each id once.
    EXPECT_EQ(network::own_envelopes(std::span(blocks).subspan(1), own),
              (std::vector<ActionEnvelope>{a, b, c}));
    EXPECT_TRUE(network::own_envelopes(std::span(blocks).subspan(1), {}).empty());
    // Ids the new chain holds anywhere are left out.
    const auto new_chain = extended({block::genesis()}, {foreign, b});
    EXPECT_EQ(network::missing_from({a, b, c}, new_chain), (std::vector<ActionEnvelope>{a, c}));
    EXPECT_TRUE(network::missing_from({}, new_chain).empty());

    // The same over the compact list, which reads only blocks whose text shows one of the ids:
    // an id that JSON escapes is found as written, and an id that shows in a block only as
    // another value (here a transfer's recipient) is not taken for a held envelope.
    auto odd = transfer(5);
    odd.id = "q\"uo\\te\n\x01\xc3\xa9";
    const auto mention = ActionEnvelope::make(action::Transfer{"x", a.id, 1}, 6);
    const blockchain::BlockList list(extended({block::genesis()}, {foreign, mention, b, odd}));
    EXPECT_EQ(network::missing_from({a, b, c, odd}, list), (std::vector<ActionEnvelope>{a, c}));
    EXPECT_EQ(network::missing_from({a, a}, list), (std::vector<ActionEnvelope>{a, a}));
    EXPECT_TRUE(network::missing_from({}, list).empty());
}

TEST(ChainSync, LocatorIsDenseNearTheTipThenDoubles) {
    auto blocks = extended({block::genesis()}, {});
    for (std::uint64_t k = 1; k < 100; ++k)
        blocks.push_back(next_block(blocks, {transfer(k)}));
    std::vector<std::uint64_t> indices;
    for (const auto& ref : network::locator(blocks))
        indices.push_back(ref.index);
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 88, 84,
                                                   76, 60, 28, 0}));
    EXPECT_EQ(network::locator(std::vector<Block>{block::genesis()}).size(), 1U);
}

TEST(ChainSync, GetBlocksIsAnsweredAfterTheHighestKnownEntryInBoundedBatches) {
    Node n;
    std::vector<Block> blocks{block::genesis()};
    for (std::uint64_t k = 1; k <= network::kMaxBatchBlocks + 5; ++k)
        blocks.push_back(next_block(blocks, {transfer(k)}));
    ASSERT_TRUE(n.chain.replace_chain(blocks));
    const network::BlockRef unknown{3, std::string(64, 'f')};
    const network::BlockRef at_7{7, blocks[7].hash};
    const network::BlockRef tip{blocks.back().index, blocks.back().hash};

    struct Case {
        const char* what;
        std::vector<network::BlockRef> locator;
        std::size_t first;
        std::size_t count;
    };
    const Case cases[] = {
        {"highest known entry wins", {unknown, at_7, {0, block::genesis().hash}}, 8, 998},
        {"a full batch from genesis", {{0, block::genesis().hash}}, 1, network::kMaxBatchBlocks},
        {"nothing known", {unknown}, 0, network::kMaxBatchBlocks},
        {"our tip", {tip, at_7}, 0, 0},
    };
    for (const auto& c : cases) {
        const Reaction r = network::answer_get_blocks(n.chain, 2, network::GetBlocks{c.locator});
        ASSERT_EQ(r.sends.size(), 1U) << c.what;
        EXPECT_EQ(r.sends[0].to, Audience::sender);
        const auto& batch = std::get<network::Blocks>(r.sends[0].message).blocks;
        ASSERT_EQ(batch.size(), c.count) << c.what;
        if (c.count > 0) {
            EXPECT_EQ(batch.front(), blocks[c.first]) << c.what;
        }
    }
}

TEST(ChainSync, AOneBlockForkAtTheTipMovesOneBlock) {
    // Both share 50 blocks; each then made a block of its own, and the lower tip hash wins.
    std::vector<Block> shared{block::genesis()};
    for (std::uint64_t k = 1; k <= 50; ++k)
        shared.push_back(next_block(shared, {transfer(k)}));
    auto one = extended(shared, {transfer(1001)});
    auto two = extended(shared, {transfer(1002)});
    if (two.back().hash < one.back().hash)
        std::swap(one, two);
    Node winner;
    Node loser;
    ASSERT_TRUE(winner.chain.replace_chain(one));
    ASSERT_TRUE(loser.chain.replace_chain(two));
    network::SyncSession session;

    // The loser hears of the winning tip and asks for the blocks after its locator.
    Reaction r = network::take_new_block_synced(loser.chain, session, 1, one.back());
    ASSERT_EQ(r.sends.size(), 1U);
    auto ask = std::get<network::GetBlocks>(r.sends[0].message);
    std::size_t moved = 0;
    for (int round = 0; round < 5 && !ask.locator.empty(); ++round) {
        const Reaction answer = network::answer_get_blocks(winner.chain, 1, ask);
        auto batch = std::get<network::Blocks>(answer.sends[0].message).blocks;
        moved += batch.size();
        r = network::take_blocks(loser.chain, loser.own, session, 1, std::move(batch));
        ask = {};
        for (const auto& s : r.sends)
            if (auto* g = std::get_if<network::GetBlocks>(&s.message))
                ask = *g;
    }
    EXPECT_EQ(loser.chain.blocks(), one);
    EXPECT_EQ(moved, 1U);
    EXPECT_FALSE(session.requesting);
    // The loser's own view of the winner's side: a block that cannot win gets our status back.
    network::SyncSession other;
    r = network::take_new_block_synced(winner.chain, other, 1, two.back());
    ASSERT_EQ(r.sends.size(), 1U);
    EXPECT_EQ(r.sends[0].message, Message(network::status_of(winner.chain)));
}

// ---------------------------------------------------------------------------------------------
// Whole networks: nodes joined by links that deliver in order per direction, with the order
// across links chosen at random, every node handling one message at a time.

class Network {
public:
    /// `speaks_sync` says which nodes speak block sync (none when empty).
    explicit Network(std::size_t nodes, std::vector<bool> speaks_sync = {})
        : m_nodes(nodes), m_sync(std::move(speaks_sync)) {
        m_sync.resize(nodes, false);
    }

    /// Connects a and b. As on a real connection, a node that speaks block sync opens with its
    /// Status; the other (or one whose peer never answers in kind) asks for the chain.
    void link(std::size_t a, std::size_t b) {
        const std::uint64_t pa = m_next_peer++;
        const std::uint64_t pb = m_next_peer++;
        m_ends[pa] = End{a, pb};
        m_ends[pb] = End{b, pa};
        m_links[a].push_back(pa);
        m_links[b].push_back(pb);
        const bool both = m_sync[a] && m_sync[b];
        if (both) {
            send(pa, network::status_of(m_nodes[a].chain));
            send(pb, network::status_of(m_nodes[b].chain));
        } else {
            send(pa, RequestChain{});
            send(pb, RequestChain{});
        }
    }

    /// Lines of the whole chain sent so far (ChainResponse), and of block-sync batches.
    std::size_t chain_responses() const { return m_chain_responses; }
    std::size_t blocks_sent() const { return m_blocks_sent; }

    Node& node(std::size_t i) { return m_nodes[i]; }

    /// Finalizes at node i and broadcasts, like the submit path.
    void submit(std::size_t i, ActionEnvelope e) {
        m_acknowledged.push_back(e.id);
        Block b = m_nodes[i].finalize(std::move(e));
        for (auto p : m_links[i])
            send(p, NewBlock{b});
    }

    /// Delivers one pending message picked at random; false when none is pending.
    bool step(std::mt19937& rng) {
        std::vector<std::uint64_t> busy;
        for (const auto& [p, queue] : m_in_flight)
            if (!queue.empty())
                busy.push_back(p);
        if (busy.empty())
            return false;
        const std::uint64_t from = busy[rng() % busy.size()];
        Message m = std::move(m_in_flight[from].front());
        m_in_flight[from].pop_front();
        // The receiver knows the link by the number of its own end.
        const End to{m_ends[m_ends[from].peer].node, m_ends[from].peer};
        Node& n = m_nodes[to.node];
        // Both ends speak block sync only when both nodes do.
        const bool synced = m_sync[to.node] && m_sync[m_ends[from].node];
        network::SyncSession& session = m_sessions[to.peer];
        Reaction r;
        if (auto* nb = std::get_if<NewBlock>(&m)) {
            r = synced ? network::take_new_block_synced(n.chain, session, to.peer,
                                                        std::move(nb->block))
                       : network::take_new_block(n.chain, to.peer, std::move(nb->block));
        } else if (auto* cr = std::get_if<ChainResponse>(&m)) {
            r = network::take_chain_response(n.chain, n.own, to.peer, cr->take_blocks());
        } else if (std::holds_alternative<RequestChain>(m)) {
            r = network::answer_chain_request(n.chain, to.peer);
        } else if (!m_sync[to.node]) {
            // A node without block sync reports the line as malformed and carries on.
        } else if (auto* st = std::get_if<network::Status>(&m)) {
            r = network::take_status(n.chain, session, to.peer, *st);
        } else if (auto* gb = std::get_if<network::GetBlocks>(&m)) {
            r = network::answer_get_blocks(n.chain, to.peer, *gb);
        } else if (auto* bl = std::get_if<network::Blocks>(&m)) {
            r = network::take_blocks(n.chain, n.own, session, to.peer, std::move(bl->blocks));
        }
        for (auto& s : r.sends) {
            for (auto p : m_links[to.node]) {
                const bool to_sender = p == to.peer;
                if ((s.to == Audience::sender && to_sender) ||
                    (s.to == Audience::all_but_sender && !to_sender) || s.to == Audience::everyone)
                    send(p, s.message);
            }
        }
        ++m_delivered;
        return true;
    }

    /// Delivers until nothing is pending; fails the test if that takes absurdly long.
    void settle(std::mt19937& rng) {
        const std::size_t limit = m_delivered + 100000;
        while (step(rng))
            ASSERT_LT(m_delivered, limit) << "the network never went quiet";
    }

    void expect_converged() const {
        const auto& first = m_nodes[0].chain.blocks();
        for (std::size_t i = 1; i < m_nodes.size(); ++i)
            ASSERT_EQ(m_nodes[i].chain.tip().hash, first.back().hash) << "node " << i;
        std::map<std::string, int> seen;
        for (const auto& b : first)
            for (const auto& e : b.actions)
                ++seen[e.id];
        for (const auto& id : m_acknowledged)
            EXPECT_EQ(seen[id], 1) << id;
    }

private:
    /// One end of a link, known to its node by the end's number.
    struct End {
        /// The node owning this end.
        std::size_t node = 0;
        /// The number of the other end.
        std::uint64_t peer = 0;
    };

    /// Queues a message from the node owning link end `from` to the other end.
    void send(std::uint64_t from, Message m) {
        if (std::holds_alternative<ChainResponse>(m))
            ++m_chain_responses;
        if (auto* b = std::get_if<network::Blocks>(&m))
            m_blocks_sent += b->blocks.size();
        m_in_flight[from].push_back(std::move(m));
    }

    std::vector<Node> m_nodes;
    std::vector<bool> m_sync;
    std::map<std::uint64_t, network::SyncSession> m_sessions;
    std::size_t m_chain_responses = 0;
    std::size_t m_blocks_sent = 0;
    std::map<std::uint64_t, End> m_ends;
    std::map<std::size_t, std::vector<std::uint64_t>> m_links;
    std::map<std::uint64_t, std::deque<Message>> m_in_flight;
    std::uint64_t m_next_peer = 1;
    std::vector<std::string> m_acknowledged;
    std::size_t m_delivered = 0;
};

/// Which nodes of a network speak block sync: none, all, or every other one.
enum class Mix { basic, block_sync, mixed };

std::vector<bool> speakers(Mix mix, std::size_t nodes) {
    std::vector<bool> out(nodes);
    for (std::size_t i = 0; i < nodes; ++i)
        out[i] = mix == Mix::block_sync || (mix == Mix::mixed && i % 2 == 0);
    return out;
}

class ChainSyncNetwork : public ::testing::TestWithParam<Mix> {};

TEST_P(ChainSyncNetwork, ALineOfThreeAgreesAfterRivalFinalizesAtBothEnds) {
    for (unsigned seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Network net(3, speakers(GetParam(), 3));
        net.link(0, 1);
        net.link(1, 2);
        net.settle(rng);
        net.submit(0, transfer(100 + seed));
        net.submit(2, transfer(200 + seed));
        net.settle(rng);
        net.expect_converged();
        EXPECT_EQ(net.node(0).chain.blocks().size(), 3U);
        if (GetParam() == Mix::block_sync) {
            EXPECT_EQ(net.chain_responses(), 0U);
        }
    }
}

TEST_P(ChainSyncNetwork, ARingOfFiveAgreesAfterActionsAtRandomNodes) {
    for (unsigned seed = 0; seed < 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Network net(5, speakers(GetParam(), 5));
        for (std::size_t i = 0; i < 5; ++i)
            net.link(i, (i + 1) % 5);
        net.settle(rng);
        for (std::uint64_t k = 0; k < 40; ++k) {
            net.submit(rng() % 5, transfer(1000 * seed + k));
            // A few messages between submissions, so that submissions overlap with gossip.
            for (auto i = rng() % 6; i > 0; --i)
                net.step(rng);
        }
        net.settle(rng);
        net.expect_converged();
        EXPECT_EQ(net.node(0).chain.blocks().size(), 41U);
        if (GetParam() == Mix::block_sync) {
            EXPECT_EQ(net.chain_responses(), 0U);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChainSyncNetwork,
                         ::testing::Values(Mix::basic, Mix::block_sync, Mix::mixed),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                                 case Mix::basic:
                                     return std::string("Basic");
                                 case Mix::block_sync:
                                     return std::string("BlockSync");
                                 case Mix::mixed:
                                     return std::string("Mixed");
                             }
                             return std::string();
                         });

}  // namespace
