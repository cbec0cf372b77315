#include "blockchain/blockchain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>

#include "state/apply.hpp"
#include "state/commitment.hpp"
#include "state/document.hpp"

namespace {

using action::ActionEnvelope;
using block::Block;
using blockchain::Blockchain;

namespace fs = std::filesystem;

/// A chain with captured log lines and a fixed clock.
struct Fixture {
    std::vector<std::string> lines;
    std::uint64_t now = 1700000000;

    Blockchain make(std::optional<fs::path> dir = std::nullopt) {
        return Blockchain(std::move(dir), {}, sink(), clock());
    }
    Blockchain load(std::optional<fs::path> dir) {
        return Blockchain::load_or_new(std::move(dir), {}, sink(), clock());
    }
    blockchain::LogSink sink() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
    blockchain::Clock clock() {
        return [this] { return now++; };
    }
};

ActionEnvelope env(action::Action a, std::uint32_t n = 0) {
    return ActionEnvelope::make(std::move(a), n);
}

ActionEnvelope transfer(std::string from, std::string to, std::uint64_t amount) {
    return env(action::Transfer{std::move(from), std::move(to), amount}, 1);
}

/// Lenient replay from scratch, the reference the cached state must match.
state::WorldState full_replay(const blockchain::BlockList& blocks) {
    state::WorldState s;
    for (const auto& b : blocks)
        for (const auto& e : b.actions)
            (void)state::apply(s, e.action, b.index, {});
    return s;
}

/// A block that extends `chain` with these envelopes and the correct root.
Block next_block(const Blockchain& chain, std::vector<ActionEnvelope> envs, bool with_root = true) {
    state::WorldState s = full_replay(chain.blocks());
    const std::uint64_t index = chain.tip().index + 1;
    for (const auto& e : envs)
        (void)state::apply(s, e.action, index, {});
    std::optional<std::string> root;
    if (with_root)
        root = state::compute_state_root(s);
    return Block::make(index, chain.tip().hash, std::move(envs), root, 1700000000 + index);
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vantorel-chain-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        ::chmod(path.c_str(), 0700);
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The whole chain as one plain write produces it: "[", the compact blocks joined by ",", "]".
std::string design_file(const blockchain::BlockList& blocks) {
    std::string out = "[";
    for (std::size_t i = 0; i < blocks.size(); ++i)
        out += (i ? "," : "") + block::to_json(blocks[i]);
    return out + "]";
}

TEST(Blockchain, FinalizeAppendsOneBlockPerAcceptedAction) {
    Fixture f;
    Blockchain chain = f.make();
    const auto e = transfer("a", "b", 5);
    auto b = chain.finalize(e);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->index, 1u);
    EXPECT_EQ(b->prev_hash, block::genesis().hash);
    EXPECT_EQ(b->timestamp, 1700000000u);
    ASSERT_EQ(b->actions.size(), 1u);
    EXPECT_EQ(b->actions[0], e);
    EXPECT_EQ(b->state_root, state::compute_state_root(full_replay(chain.blocks())));
    EXPECT_TRUE(b->is_valid());
    EXPECT_EQ(chain.blocks().size(), 2u);

    // Removing liquidity from an empty pool is refused: nothing changes, nothing is logged.
    const std::string before = state::state_document(chain.world_state());
    auto refused = chain.finalize(env(action::AmmRemoveLiquidity{"a", 1}));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(chain.blocks().size(), 2u);
    EXPECT_EQ(state::state_document(chain.world_state()), before);
    EXPECT_TRUE(f.lines.empty());
}

TEST(Blockchain, TryAppendChecksLinkHashReplayAndRoot) {
    Fixture f;
    Blockchain chain = f.make();
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 5)));

    Block good = next_block(chain, {transfer("b", "c", 1)});
    Block skip = good;
    skip.index += 1;
    skip.hash = skip.compute_hash();
    Block wrong_prev = good;
    wrong_prev.prev_hash = block::genesis().hash;
    wrong_prev.hash = wrong_prev.compute_hash();
    Block tampered = good;
    tampered.hash[0] = tampered.hash[0] == 'a' ? 'b' : 'a';
    for (const Block* b : {&skip, &wrong_prev, &tampered})
        EXPECT_FALSE(chain.try_append(*b));
    EXPECT_TRUE(f.lines.empty());

    const std::string root_before = state::compute_state_root(chain.world_state());
    Block bad_action =
        next_block(chain, {transfer("x", "y", 1), env(action::PerpClose{"nobody"}, 7)});
    bad_action.actions[1].id =
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 10 bytes of 2-byte chars
    bad_action.hash = bad_action.compute_hash();
    EXPECT_FALSE(chain.try_append(bad_action));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].rfind("[chain] rejecting block #2: action "
                               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 failed to replay: ",
                               0),
              0u)
        << f.lines[0];

    Block bad_root = next_block(chain, {transfer("b", "c", 1)});
    bad_root.state_root = std::string(64, '0');
    bad_root.hash = bad_root.compute_hash();
    EXPECT_FALSE(chain.try_append(bad_root));
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[1],
              "[chain] rejecting block #2: declared state_root does not match replayed state\n");
    // Neither refusal left a trace in the cached state.
    EXPECT_EQ(state::compute_state_root(chain.world_state()), root_before);
    EXPECT_EQ(chain.blocks().size(), 2u);

    EXPECT_TRUE(chain.try_append(good));
    EXPECT_TRUE(chain.try_append(next_block(chain, {transfer("c", "d", 1)}, false)));
    EXPECT_EQ(chain.blocks().size(), 4u);
    EXPECT_EQ(state::compute_state_root(chain.world_state()),
              state::compute_state_root(full_replay(chain.blocks())));
}

TEST(Blockchain, ReplaceChainPrefersLongerThenLowerTipAndReplaysStrictly) {
    Fixture f;
    Blockchain ours = f.make();
    ASSERT_TRUE(ours.finalize(transfer("a", "b", 1)));

    EXPECT_FALSE(ours.replace_chain(ours.blocks()));
    EXPECT_FALSE(ours.replace_chain(std::vector<Block>{}));
    EXPECT_FALSE(ours.replace_chain({block::genesis()}));

    // Equal length: only a lower tip hash wins.
    std::vector<Block> lower, higher;
    for (std::uint32_t n = 2; lower.empty() || higher.empty(); ++n) {
        Blockchain other = f.make();
        (void)other.finalize(env(action::Transfer{"a", "b", 1}, n));
        auto& slot = other.tip().hash < ours.tip().hash ? lower : higher;
        if (slot.empty())
            slot = other.blocks().to_vector();
    }
    EXPECT_FALSE(ours.replace_chain(higher));
    EXPECT_TRUE(ours.replace_chain(lower));
    EXPECT_EQ(ours.blocks(), lower);

    Blockchain longer = f.make();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(longer.finalize(transfer("p", "q", 2)));

    auto bad_genesis = longer.blocks().to_vector();
    bad_genesis[0].timestamp = 1;
    bad_genesis[0].hash = bad_genesis[0].compute_hash();
    EXPECT_FALSE(ours.replace_chain(bad_genesis));

    // Relink the chain after corrupting one declared root, so only replay can catch it.
    auto bad_root = longer.blocks().to_vector();
    bad_root[2].state_root = std::string(64, 'f');
    for (std::size_t i = 2; i < bad_root.size(); ++i) {
        bad_root[i].prev_hash = bad_root[i - 1].hash;
        bad_root[i].hash = bad_root[i].compute_hash();
    }
    ASSERT_TRUE(Blockchain::is_structurally_valid(bad_root));
    EXPECT_FALSE(ours.replace_chain(bad_root));

    EXPECT_TRUE(ours.replace_chain(longer.blocks()));
    EXPECT_EQ(state::state_document(ours.world_state()),
              state::state_document(full_replay(longer.blocks())));
    EXPECT_TRUE(f.lines.empty());
}

TEST(Blockchain, LenientReplaySkipsARefusedMiddleAction) {
    Fixture f;
    Blockchain chain = f.make();
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    // A block without a root carrying an action that does not replay cannot be appended, but
    // a chain file may hold one; lenient replay skips it.
    auto blocks = chain.blocks();
    blocks.push_back(
        Block::make(2, blocks.back().hash, {env(action::PerpClose{"ghost"})}, std::nullopt, 5));
    blocks.push_back(Block::make(3, blocks.back().hash, {transfer("b", "c", 1)}, std::nullopt, 6));
    TempDir dir;
    {
        std::ofstream out(dir.path / "chain.json");
        out << "[";
        for (std::size_t i = 0; i < blocks.size(); ++i)
            out << (i ? "," : "") << block::to_json(blocks[i]);
        out << "]";
    }
    Blockchain loaded = f.load(dir.path);
    ASSERT_EQ(loaded.blocks().size(), 4u);
    Blockchain reference = f.make();
    ASSERT_TRUE(reference.finalize(transfer("a", "b", 1)));
    ASSERT_TRUE(reference.finalize(transfer("b", "c", 1)));
    EXPECT_EQ(state::state_document(loaded.world_state()),
              state::state_document(reference.world_state()));
}

TEST(ChainFile, LoadOutcomes) {
    TempDir dir;
    Fixture f;
    const fs::path file = dir.path / "chain.json";
    const std::string path = file.string();

    {
        Blockchain fresh = f.load(dir.path / "sub" / "dir");
        EXPECT_EQ(f.lines.back(), "[chain] no existing chain at " +
                                      (dir.path / "sub" / "dir" / "chain.json").string() +
                                      " -- starting fresh\n");
        ASSERT_TRUE(fresh.finalize(transfer("a", "b", 1)));
        EXPECT_TRUE(fs::exists(dir.path / "sub" / "dir" / "chain.json"));
        EXPECT_FALSE(fs::exists(dir.path / "sub" / "dir" / "chain.json.tmp"));
    }

    Blockchain writer = f.make(dir.path);
    ASSERT_TRUE(writer.finalize(transfer("a", "b", 1)));
    ASSERT_TRUE(writer.finalize(transfer("b", "c", 1)));
    const std::string good = read_all(file);
    EXPECT_EQ(good.front(), '[');
    EXPECT_EQ(good.back(), ']');
    EXPECT_EQ(good.find('\n'), std::string::npos);

    f.lines.clear();
    Blockchain loaded = f.load(dir.path);
    EXPECT_EQ(f.lines.back(), "[chain] loaded 3 block(s) from " + path + "\n");
    EXPECT_EQ(loaded.blocks(), writer.blocks());
    EXPECT_EQ(state::state_document(loaded.world_state()),
              state::state_document(writer.world_state()));

    // An unusable file is moved aside, byte for byte, instead of being left for the first
    // change to overwrite; a readable one is used as it is.
    struct Case {
        std::string content;
        std::string line_prefix;
        bool set_aside;
    };
    std::string tampered = good;
    tampered[tampered.rfind("\"hash\":\"") + 9] ^= 1;
    const Case cases[] = {
        {"[]", "[chain] " + path + " failed structural validation -- starting fresh\n", true},
        {good + " x", "[chain] " + path + " could not be parsed (trailing characters", true},
        {"{}", "[chain] " + path + " could not be parsed (invalid type: map", true},
        {"[{\"index\":0", "[chain] " + path + " could not be parsed (EOF while", true},
        {tampered, "[chain] " + path + " failed structural validation -- starting fresh\n", true},
        {"\n " + good + " \n", "[chain] loaded 3 block(s)", false},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        f.lines.clear();
        const std::uint64_t stamp = f.now;
        Blockchain b = f.load(dir.path);
        ASSERT_EQ(f.lines.size(), c.set_aside ? 2u : 1u);
        EXPECT_EQ(f.lines[0].rfind(c.line_prefix, 0), 0u) << f.lines[0];
        if (!c.set_aside) {
            EXPECT_EQ(read_all(file), c.content);
            continue;
        }
        const fs::path aside = path + ".corrupt-" + std::to_string(stamp);
        EXPECT_EQ(f.lines[1],
                  "[chain] moved the unreadable " + path + " aside to " + aside.string() + "\n");
        EXPECT_EQ(b.blocks().size(), 1u);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_all(aside), c.content);
        fs::remove(aside);
    }
}

/// Cuts chain.json at every byte of its last block, as a crash during that block's append
/// would, and checks that the start-up keeps every complete block and writes a file a reader
/// of plain chain files loads as it is.
TEST(ChainFile, TornTailIsCutBackToTheLastCompleteBlock) {
    TempDir dir;
    Fixture f;
    const fs::path file = dir.path / "chain.json";
    const std::string path = file.string();
    std::vector<Block> blocks;
    std::string good;
    {
        Blockchain writer = f.make(dir.path);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(writer.finalize(transfer("a", "b", static_cast<std::uint64_t>(i))));
        blocks = writer.blocks().to_vector();
        good = read_all(file);
    }
    ASSERT_EQ(good, design_file(blockchain::BlockList(blocks)));
    const std::size_t last_start = good.rfind(",{\"index\":3");
    ASSERT_NE(last_start, std::string::npos);

    for (std::size_t length = last_start; length < good.size(); ++length) {
        // A crash may also leave zero bytes where the file grew but the data never landed.
        const std::string padding(length % 5 == 0 ? 100 : 0, '\0');
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            << good.substr(0, length) << padding;
        f.lines.clear();
        Blockchain loaded = f.load(dir.path);
        // Only the closing bracket missing: every block is complete.
        const std::ptrdiff_t kept = length + 1 == good.size() ? 4 : 3;
        const std::vector<Block> expected(blocks.begin(), blocks.begin() + kept);
        ASSERT_EQ(f.lines.size(), 2u) << length;
        EXPECT_EQ(f.lines[0].rfind("[chain] " + path + " ends in an incomplete block (", 0), 0u)
            << f.lines[0];
        EXPECT_NE(f.lines[0].find(
                      "): cut back to " + std::to_string(kept) + " block(s), dropping " +
                      std::to_string(length + padding.size() - (kept == 4 ? length : last_start)) +
                      " byte(s)\n"),
                  std::string::npos)
            << f.lines[0];
        EXPECT_EQ(f.lines[1],
                  "[chain] loaded " + std::to_string(kept) + " block(s) from " + path + "\n");
        ASSERT_EQ(loaded.blocks(), expected) << length;
        ASSERT_EQ(read_all(file), design_file(blockchain::BlockList(expected))) << length;

        // The repaired file takes appends like any other.
        ASSERT_TRUE(loaded.finalize(transfer("b", "c", 1)));
        ASSERT_EQ(read_all(file), design_file(loaded.blocks())) << length;
    }
}

/// Damage before the last block is not a torn append: cutting there would drop blocks that
/// were acknowledged, so the file is kept aside whole.
TEST(ChainFile, DamageBeforeTheTailIsSetAsideWhole) {
    TempDir dir;
    Fixture f;
    const fs::path file = dir.path / "chain.json";
    const std::string path = file.string();
    std::string good;
    {
        Blockchain writer = f.make(dir.path);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(writer.finalize(transfer("a", "b", 1)));
        good = read_all(file);
    }
    const std::size_t second = good.find("{\"index\":2");
    std::string lost_quote = good;
    lost_quote.erase(good.find('"', second + 1), 1);
    std::string lost_brace = good;
    lost_brace.erase(good.find('}', second), 1);
    std::string extra_text = good.substr(0, good.size() - 1) + ",x]";

    for (const std::string& content : {lost_quote, lost_brace, extra_text}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        // An earlier file set aside in the same second is never replaced.
        const std::string earlier = path + ".corrupt-" + std::to_string(f.now);
        std::ofstream(earlier) << "earlier";
        f.lines.clear();
        Blockchain loaded = f.load(dir.path);
        ASSERT_EQ(f.lines.size(), 2u);
        EXPECT_EQ(f.lines[0].rfind("[chain] " + path + " could not be parsed (", 0), 0u)
            << f.lines[0];
        EXPECT_EQ(f.lines[1],
                  "[chain] moved the unreadable " + path + " aside to " + earlier + "-1\n");
        EXPECT_EQ(read_all(earlier), "earlier");
        EXPECT_EQ(read_all(earlier + "-1"), content);
        EXPECT_EQ(loaded.blocks().size(), 1u);

        // The fresh chain starts a new file; the old one stays where it was put.
        ASSERT_TRUE(loaded.finalize(transfer("a", "b", 1)));
        EXPECT_EQ(read_all(file), design_file(loaded.blocks()));
        EXPECT_EQ(read_all(earlier + "-1"), content);
        fs::remove(earlier);
        fs::remove(earlier + "-1");
    }

    // Something in place of the file that cannot be read at all is kept too.
    fs::remove(file);
    fs::create_directory(file);
    f.lines.clear();
    const std::uint64_t stamp = f.now;
    Blockchain fresh = f.load(dir.path);
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], "[chain] no existing chain at " + path + " -- starting fresh\n");
    EXPECT_EQ(f.lines[1], "[chain] moved the unreadable " + path + " aside to " + path +
                              ".corrupt-" + std::to_string(stamp) + "\n");
    ASSERT_TRUE(fresh.finalize(transfer("a", "b", 1)));
    EXPECT_EQ(read_all(file), design_file(fresh.blocks()));
}

/// A batch of peer blocks goes on the chain up to its first refused block and into chain.json in
/// one write; the file then holds exactly the chain, as a plain writer would have written it.
TEST(ChainFile, BatchAppendStopsAtTheFirstRefusedBlockAndWritesWhatItTook) {
    Fixture f;
    Blockchain source = f.make();
    for (std::uint64_t i = 0; i < 4; ++i)
        ASSERT_TRUE(source.finalize(transfer("a", "b", 1 + i)));
    Block tampered = source.blocks()[3];
    tampered.hash[0] = tampered.hash[0] == 'a' ? 'b' : 'a';

    struct Case {
        const char* name;
        std::vector<Block> batch;
        std::size_t appended;
    };
    const auto& s = source.blocks();
    const Case cases[] = {
        {"every block", {s[1], s[2], s[3], s[4]}, 4},
        {"refused in the middle, good ones after it", {s[1], s[2], tampered, s[3], s[4]}, 2},
        {"first block does not follow the tip", {s[2], s[3]}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path / "chain.json";
        Blockchain chain = f.make(dir.path);
        chain.persist();
        const std::string before = read_all(file);
        std::vector<Block> batch = c.batch;
        EXPECT_EQ(chain.try_append_all(batch), c.appended);
        ASSERT_EQ(chain.blocks().size(), 1 + c.appended);
        EXPECT_EQ(chain.blocks(), s.prefix(1 + c.appended));
        EXPECT_EQ(read_all(file), c.appended == 0 ? before : design_file(chain.blocks()));
        EXPECT_EQ(f.load(dir.path).blocks(), chain.blocks());
        EXPECT_EQ(state::compute_state_root(chain.world_state()),
                  state::compute_state_root(full_replay(chain.blocks())));
    }
}

/// Every way the chain changes leaves exactly the file a plain writer of the whole chain
/// would produce, readable by the strict reader; and a plain file is used as it is.
TEST(ChainFile, AppendedFileIsThePlainChainFile) {
    TempDir dir;
    Fixture f;
    const fs::path file = dir.path / "chain.json";
    Blockchain chain = f.make(dir.path);
    // State snapshots are written beside the file and must leave it exactly as it was.
    chain.set_snapshot_interval(2);
    auto check = [&] {
        chain.wait_for_snapshot();
        const std::string text = read_all(file);
        ASSERT_EQ(text, design_file(chain.blocks()));
        // The load path of a node that knows nothing but the plain file: one parse of the
        // whole text as an array of blocks, then the structural test.
        const auto parsed = util::json::parse(text);
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_TRUE(parsed->is_array());
        std::vector<Block> plain;
        for (const auto& item : parsed->items)
            plain.push_back(block::read_block(item).value());
        EXPECT_TRUE(Blockchain::is_structurally_valid(plain));
        EXPECT_EQ(chain.blocks(), plain);
        EXPECT_FALSE(fs::exists(dir.path / "chain.json.tmp"));
    };
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    check();
    ASSERT_TRUE(chain.try_append(next_block(chain, {transfer("b", "c", 1)})));
    check();
    Blockchain rival = f.make();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(rival.finalize(transfer("x", "y", 2)));
    ASSERT_TRUE(chain.replace_chain(rival.blocks()));
    check();
    ASSERT_TRUE(chain.finalize(transfer("y", "z", 1)));
    check();

    // A file written whole by a plain writer loads unchanged and is then appended to.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << design_file(rival.blocks());
    f.lines.clear();
    fs::remove(dir.path / blockchain::kSnapshotFile);
    chain = f.load(dir.path);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "[chain] loaded 5 block(s) from " + file.string() + "\n");
    chain.set_snapshot_interval(2);
    EXPECT_EQ(chain.blocks(), rival.blocks());
    EXPECT_EQ(read_all(file), design_file(rival.blocks()));
    ASSERT_TRUE(chain.finalize(transfer("y", "z", 1)));
    check();
}

/// An adopted chain that shares blocks with chain.json keeps them where they are: the file is cut
/// after the last shared block and the new blocks are appended, and what results is byte for byte
/// the file a whole write of the chain makes. Blocks loaded from the file keep reading their
/// own text even when the cut goes through it.
TEST(ChainFile, AdoptionCutsTheFileAtTheForkAndAppends) {
    struct Case {
        const char* name;
        std::size_t depth;        // our blocks the candidate replaces
        std::size_t longer_by;    // how many blocks longer the candidate is
        std::size_t name_length;  // of its recipients: shorter than ours shrinks the file
        bool loaded;              // our chain read back from the file (its text borrowed)
    };
    const Case cases[] = {
        {"extends our tip", 0, 2, 10, false},
        {"one block at the tip, shorter text", 1, 1, 1, false},
        {"three blocks, longer text", 3, 1, 300, false},
        {"loaded chain, shorter text", 2, 1, 1, true},
        {"loaded chain, longer text", 2, 3, 300, true},
        {"loaded chain, all but its first block", 5, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Fixture f;
        const fs::path file = dir.path / "chain.json";
        Blockchain chain = f.make(dir.path);
        chain.set_snapshot_interval(6);
        for (std::uint64_t i = 0; i < 6; ++i)
            ASSERT_TRUE(chain.finalize(transfer("a", std::string(40, 'b'), i + 1)));
        chain.wait_for_snapshot();
        if (c.loaded) {
            f.lines.clear();
            chain = f.load(dir.path);
            // Read with the snapshot's help, so the blocks borrow the file's bytes.
            ASSERT_EQ(f.lines.size(), 2u);
            ASSERT_EQ(f.lines[1].rfind("[chain] starting from the state snapshot at block #6", 0),
                      0u);
        }
        const std::vector<Block> old = chain.blocks().to_vector();
        const blockchain::BlockList old_copy = chain.blocks();  // as a read route holds it
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        Blockchain rival = f.make();
        ASSERT_TRUE(rival.replace_chain(chain.blocks().prefix(old.size() - c.depth)));
        for (std::size_t i = 0; i < c.depth + c.longer_by; ++i)
            ASSERT_TRUE(rival.finalize(transfer("a", std::string(c.name_length, 'c'), i + 1)));
        ASSERT_TRUE(chain.replace_chain(rival.blocks()));

        EXPECT_EQ(read_all(file), design_file(chain.blocks()));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten instead of cut";
        EXPECT_FALSE(fs::exists(dir.path / "chain.json.tmp"));
        EXPECT_EQ(old_copy.to_vector(), old);
        // The same chain written whole by a node that starts fresh.
        {
            TempDir whole;
            Blockchain writer = f.make(whole.path);
            ASSERT_TRUE(writer.replace_chain(chain.blocks()));
            EXPECT_EQ(read_all(whole.path / "chain.json"), read_all(file));
        }
        Fixture g;
        Blockchain back = g.load(dir.path);
        EXPECT_EQ(back.blocks(), rival.blocks());
        EXPECT_EQ(g.lines.front().rfind("[chain] loaded ", 0), 0u) << g.lines.front();
        // Appends go on from the cut.
        ASSERT_TRUE(chain.finalize(transfer("d", "e", 1)));
        EXPECT_EQ(read_all(file), design_file(chain.blocks()));
        EXPECT_EQ(old_copy.to_vector(), old);
    }
}

/// Waits until the child `pid` has published progress (start-up and the first flush take long
/// under a sanitizer), kills it at a random moment soon after, and loads what it left in `dir`.
/// The load may cut back a torn last block, saying so, and then reports the chain it loaded.
Blockchain kill_then_load(pid_t pid, const std::atomic<std::uint64_t>& progress, std::mt19937& rng,
                          const fs::path& dir) {
    for (int wait = 0; wait < 10000 && progress.load() == 0; ++wait)
        ::usleep(500);
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    std::vector<std::string> lines;
    Blockchain loaded =
        Blockchain::load_or_new(dir, {}, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(!lines.empty() && lines.size() <= 2) << lines.size() << " log lines";
    if (lines.size() == 2) {
        EXPECT_NE(lines[0].find(" ends in an incomplete block ("), std::string::npos) << lines[0];
    }
    if (!lines.empty()) {
        EXPECT_EQ(lines.back().rfind("[chain] loaded ", 0), 0u) << lines.back();
    }
    return loaded;
}

/// A node killed at any moment while it adopts forks (cutting the file and appending) leaves a
/// file that loads: the blocks the forks shared, then some of the new blocks, never a mix.
TEST(ChainFile, KilledAdoptionLeavesALoadableChain) {
    TempDir dir;
    std::mt19937 rng(11);
    {
        Blockchain first = Blockchain::load_or_new(dir.path, {}, nullptr);
        for (std::uint32_t i = 0; i < 8; ++i)
            ASSERT_TRUE(first.finalize(env(action::Transfer{"a", "b", i}, i)));
    }
    // How long the chain on disk was after the last adoption the writer finished.
    auto* adopted = static_cast<std::atomic<std::uint64_t>*>(
        ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(adopted, MAP_FAILED);
    constexpr std::size_t kDeepest = 6;
    for (int round = 0; round < 20; ++round) {
        adopted->store(0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Blockchain chain = Blockchain::load_or_new(dir.path, {}, nullptr);
            std::mt19937 child_rng(static_cast<unsigned>(round));
            for (std::uint32_t i = 0;; ++i) {
                // A rival that shares all but our last few blocks and is one block longer;
                // its recipients' names vary in length so the file both shrinks and grows.
                const std::size_t depth =
                    std::min<std::size_t>(child_rng() % kDeepest + 1, chain.blocks().size() - 2);
                Blockchain rival(std::nullopt, {}, nullptr);
                (void)rival.replace_chain(chain.blocks().prefix(chain.blocks().size() - depth));
                for (std::size_t k = 0; k <= depth; ++k)
                    (void)rival.finalize(
                        env(action::Transfer{"a", std::string(child_rng() % 400 + 1, 'r'), i}, i));
                if (chain.replace_chain(rival.blocks()))
                    adopted->store(chain.blocks().size());
            }
        }
        Blockchain loaded = kill_then_load(pid, *adopted, rng, dir.path);
        if (::testing::Test::HasFailure())
            return;
        // An adoption in flight had kept at least the blocks it shared with the last one done.
        ASSERT_GE(loaded.blocks().size() + kDeepest, adopted->load()) << "round " << round;
        // What was read also replays: no block is a mix of two chains' bytes.
        ASSERT_TRUE(Blockchain(std::nullopt, {}, nullptr).replace_chain(loaded.blocks()) ||
                    loaded.blocks().size() == 1);
    }
    ::munmap(adopted, sizeof(std::atomic<std::uint64_t>));
}

TEST(ChainFile, ReadOnlyDirectoryKeepsMemoryMoving) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: permissions do not stop writes";
    TempDir dir;
    Fixture f;
    Blockchain chain = f.make(dir.path);
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    // Appending needs no directory write: a read-only directory still takes new blocks.
    ::chmod(dir.path.c_str(), 0500);
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(read_all(dir.path / "chain.json"), design_file(chain.blocks()));
    // A read-only file too: the append fails, and so does the whole rewrite it falls back to.
    ::chmod((dir.path / "chain.json").c_str(), 0400);
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    EXPECT_EQ(chain.blocks().size(), 4u);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines.back().rfind(
                  "[chain] failed to write " + (dir.path / "chain.json.tmp").string() + ": ", 0),
              0u);
}

TEST(ChainFile, WriteFailureIsLoggedAndRecoveredByTheNextPersist) {
    // A directory in place of chain.json.tmp makes the write fail even for root.
    TempDir dir;
    Fixture f;
    Blockchain chain = f.make(dir.path);
    fs::create_directory(dir.path / "chain.json.tmp");
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    EXPECT_EQ(chain.blocks().size(), 2u);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].rfind("[chain] failed to write " + (dir.path / "chain.json.tmp").string() +
                                   ": Is a directory",
                               0),
              0u);
    fs::remove(dir.path / "chain.json.tmp");
    ASSERT_TRUE(chain.finalize(transfer("a", "b", 1)));
    f.lines.clear();
    Blockchain loaded = f.load(dir.path);
    EXPECT_EQ(loaded.blocks(), chain.blocks());
}

/// Random actions, some refused, through all three ways the chain changes; after every step
/// the cached state must be exactly what a full replay gives.
TEST(Blockchain, CachedStateAlwaysEqualsFullReplay) {
    std::mt19937_64 rng(20261213);
    const std::vector<std::string> names = {"a", "b", "c", ""};
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    auto random_action = [&]() -> action::Action {
        switch (rng() % 7) {
            case 0:
                return action::Transfer{pick(names), pick(names), rng() % 100};
            case 1:
                return action::AmmAddLiquidity{pick(names), rng() % 1000, rng() % 1000};
            case 2:
                return action::AmmRemoveLiquidity{pick(names), rng() % 50};
            case 3:
                return action::AmmSwap{pick(names), rng() % 100, rng() % 2 == 0, 0};
            case 4:
                return action::PerpSetMarkPrice{rng() % 100};
            case 5:
                return action::PerpOpen{pick(names), action::PositionSide::Short, rng() % 10,
                                        rng() % 100};
            default:
                return action::PerpClose{pick(names)};
        }
    };

    Fixture f;
    Blockchain chain = f.make();
    Blockchain rival = f.make();
    for (int step = 0; step < 300; ++step) {
        const auto e = env(random_action(), static_cast<std::uint32_t>(step));
        switch (rng() % 4) {
            case 0:
            case 1:
                (void)chain.finalize(e);
                break;
            case 2: {
                Block b = next_block(chain, {e}, rng() % 4 != 0);
                if (rng() % 5 == 0 && b.state_root) {
                    (*b.state_root)[0] = (*b.state_root)[0] == '0' ? '1' : '0';
                    b.hash = b.compute_hash();
                }
                (void)chain.try_append(b);
                break;
            }
            default:
                (void)rival.finalize(e);
                if (rng() % 3 == 0)
                    (void)chain.replace_chain(rival.blocks());
        }
        const auto reference = full_replay(chain.blocks());
        ASSERT_EQ(state::compute_state_root(chain.world_state()),
                  state::compute_state_root(reference))
            << "step " << step;
        ASSERT_EQ(state::state_document(chain.world_state()), state::state_document(reference))
            << "step " << step;
    }
}

/// A writer killed at any moment loses no block it had acknowledged: the next start finds them
/// all, cutting back at most a block whose append was under way.
TEST(ChainFile, KilledWriterLosesNoAcknowledgedBlock) {
    TempDir dir;
    std::mt19937 rng(7);
    {
        Blockchain first = Blockchain::load_or_new(dir.path, {}, nullptr);
        ASSERT_TRUE(first.finalize(env(action::Transfer{"a", "b", 0})));
    }
    // The writer publishes how many blocks it has acknowledged (finalize returned).
    auto* acknowledged = static_cast<std::atomic<std::uint64_t>*>(
        ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(acknowledged, MAP_FAILED);
    std::vector<Block> before;
    for (int round = 0; round < 25; ++round) {
        acknowledged->store(0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Blockchain chain = Blockchain::load_or_new(dir.path, {}, nullptr);
            for (std::uint32_t i = 0;; ++i) {
                (void)chain.finalize(env(action::Transfer{"a", std::string(200, 'b'), i}, i));
                acknowledged->store(chain.blocks().size());
            }
        }
        Blockchain loaded = kill_then_load(pid, *acknowledged, rng, dir.path);
        if (::testing::Test::HasFailure())
            return;
        ASSERT_GE(loaded.blocks().size(), acknowledged->load()) << "round " << round;
        ASSERT_GE(loaded.blocks().size(), before.size());
        ASSERT_TRUE(std::equal(before.begin(), before.end(), loaded.blocks().begin()));
        before = loaded.blocks().to_vector();
    }
    ::munmap(acknowledged, sizeof(std::atomic<std::uint64_t>));
    EXPECT_GT(before.size(), 2u);
}

}  // namespace

namespace {

/// Start-up checks each block's hash against the actions array cut out of the block's own text;
/// account names that spell out the keys around that array must not move the cut.
TEST(ChainFile, NamesThatLookLikeBlockKeysLoadBack) {
    TempDir dir;
    Fixture f;
    {
        Blockchain chain = f.make(dir.path);
        for (const char* name : {"\",\"state_root\":\"", "\"actions\":[", "],\"state_root\":null,",
                                 "\\\",\\\"state_root\\\":", "plain"})
            ASSERT_TRUE(chain.finalize(transfer(name, "b", 1)));
    }
    f.lines.clear();
    Blockchain loaded = f.load(dir.path);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].rfind("[chain] loaded 6 block(s)", 0), 0u) << f.lines[0];
    EXPECT_TRUE(Blockchain::is_structurally_valid(loaded.blocks().to_vector()));
}

}  // namespace
