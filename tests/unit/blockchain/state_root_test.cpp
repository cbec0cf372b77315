// The chain keeps the tree of its state's balances between changes and rehashes only what
// each action touched. These tests drive every kind of balance change (signed token actions,
// the bridge both ways, EVM faucet credits and transactions) through the three ways the chain
// changes, and hold the kept root and proofs against a rebuild from scratch at every step.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "blockchain/blockchain.hpp"
#include "crypto/ed25519.hpp"
#include "evmledger/execute.hpp"
#include "ledger_walk.hpp"
#include "state/apply.hpp"
#include "state/commitment.hpp"
#include "state/document.hpp"
#include "state/snapshot.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

using block::Block;
using blockchain::Blockchain;

using namespace ledger_walk;

class IncrementalRoot : public ::testing::Test, public LedgerWalk {
protected:
    Blockchain make() const {
        return Blockchain(std::nullopt, config, nullptr, [] { return 1u; });
    }
};

TEST_F(IncrementalRoot, EqualsAFullRebuildAfterEveryChange) {
    Blockchain chain = make();
    Blockchain rival = make();
    std::size_t accepted = 0;
    std::size_t evm_accepted = 0;
    for (std::uint32_t step = 0; step < 300; ++step) {
        const auto e = action::ActionEnvelope::make(random_action(chain.world_state()), step);
        switch (rng() % 5) {
            case 0:
            case 1:
            case 2: {
                auto b = chain.finalize(e);
                if (b) {
                    ++accepted;
                    evm_accepted += std::holds_alternative<action::EvmTransaction>(e.action);
                    ASSERT_EQ(b->state_root,
                              state::compute_state_root(full_replay(chain.blocks(), config)));
                }
                break;
            }
            case 3: {
                // A peer's block, sometimes with a wrong root that must leave no trace.
                state::WorldState s = full_replay(chain.blocks(), config);
                const std::uint64_t index = chain.tip().index + 1;
                if (!state::apply(s, e.action, index, config))
                    break;
                std::string root = state::compute_state_root(s);
                if (rng() % 3 == 0)
                    root[5] = root[5] == '0' ? '1' : '0';
                (void)chain.try_append(Block::make(index, chain.tip().hash, {e}, root, 1));
                break;
            }
            default:
                (void)rival.finalize(e);
                if (rng() % 3 == 0)
                    (void)chain.replace_chain(rival.blocks());
        }
        const state::WorldState reference = full_replay(chain.blocks(), config);
        ASSERT_EQ(chain.state_commitment().root_hex(), state::compute_state_root(reference))
            << "step " << step;
        const std::string account = pick(accounts);
        ASSERT_EQ(chain.state_commitment().prove_koru_balance(chain.world_state(), account),
                  state::prove_koru_balance(reference, account));
        const std::string evm = pick(evm_addresses);
        ASSERT_EQ(chain.state_commitment().prove_evm_balance(chain.world_state(), evm),
                  state::prove_evm_balance(reference, evm));
    }
    // The walk reached every kind of change, not only refusals.
    EXPECT_GT(accepted, 100u);
    EXPECT_GT(evm_accepted, 5u);
    EXPECT_GT(chain.world_state().koru.balances.size(), 10u);
}

// The supply sums the commitment keeps block by block: known figures after each block of a
// table covering every way a balance changes, then an adoption from a fork point (the kept sums
// go back to the shared block and forward along the new branch) and a walk of random changes,
// each time against a count over the whole state.
TEST_F(IncrementalRoot, KeptSupplySumsEqualACountOverTheState) {
    constexpr util::Uint128 kWhole = evmledger::kBaseUnitsPerWhole;
    const auto evm_of = [this](std::size_t i) { return evmledger::addr_key(signers[i].address()); };
    std::vector<std::uint64_t> nonces(signers.size());
    const auto payment = [this, &nonces](std::size_t from, evmledger::Address to,
                                         util::Uint128 value, std::uint64_t gas_price,
                                         util::Bytes data = {}) -> action::Action {
        evmledger_test::LegacyTx tx;
        tx.nonce = nonces[from]++;
        tx.gas_price = gas_price;
        tx.gas_limit = data.empty() ? 21000 : 60000;
        tx.value = value;
        tx.to = to;
        tx.data = std::move(data);
        return action::EvmTransaction{"0x" + util::to_hex(signers[from].sign(tx))};
    };
    const auto sink = evmledger::parse_address("0x" + std::string(40, '7')).value();
    const util::Bytes to_key3 = util::from_hex(keys[3].pub).value();
    struct Step {
        action::Action action;
        std::uint64_t koru;
        std::string evm;
    };
    const std::vector<Step> steps = {
        {signed_by(action::Erc20Mint{keys[0].pub, keys[1].pub, 500, {}, {}}, keys[0]), 500, "0"},
        {signed_by(action::Erc20Transfer{keys[1].pub, keys[2].pub, 200, {}, {}}, keys[1]), 500,
         "0"},
        {signed_by(action::Erc20Burn{keys[2].pub, 50, {}, {}}, keys[2]), 450, "0"},
        {signed_by(action::Erc20Approve{keys[2].pub, keys[1].pub, 20, {}, {}}, keys[2]), 450, "0"},
        {signed_by(action::Erc20TransferFrom{keys[1].pub, keys[2].pub, "plain", 20, {}, {}},
                   keys[1]),
         450, "0"},
        {signed_by(action::BridgeToEvm{keys[1].pub, evm_of(0), 100, {}, {}}, keys[1]), 350,
         "100000000000000000000"},
        {action::EvmFaucet{evm_of(1)}, 350, "110000000000000000000"},
        // The gas paid goes to the block's coinbase (the zero address), still in the book.
        {payment(0, sink, kWhole, 1), 350, "110000000000000000000"},
        // Back out of the bridge: two whole units become KORU of keys[3].
        {payment(0, evmledger::bridge_address(), 2 * kWhole, 0, to_key3), 352,
         "108000000000000000000"},
    };
    Blockchain chain = make();
    Blockchain rival = make();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto e = action::ActionEnvelope::make(steps[i].action, static_cast<std::uint32_t>(i));
        ASSERT_TRUE(chain.finalize(e)) << "step " << i;
        // The rival shares the first five blocks.
        if (i < 5) {
            ASSERT_TRUE(rival.finalize(e));
        }
        const state::BalanceSums& kept = chain.state_commitment().sums();
        EXPECT_EQ(kept.koru, steps[i].koru) << "step " << i;
        EXPECT_EQ(evm::to_decimal(kept.evm), steps[i].evm) << "step " << i;
        EXPECT_EQ(kept, state::sum_balances(chain.world_state())) << "step " << i;
    }

    // A longer branch from block 5: mint and a faucet credit instead of the bridge.
    for (std::uint32_t n = 0; n < 6; ++n) {
        const action::Action a =
            n % 2 == 0 ? signed_by(action::Erc20Mint{keys[0].pub, "fork", 1 + n, {}, {}}, keys[0])
                       : action::Action{action::EvmFaucet{evm_of(2)}};
        ASSERT_TRUE(rival.finalize(action::ActionEnvelope::make(a, 100 + n)));
    }
    ASSERT_TRUE(chain.replace_chain(rival.blocks()));
    const state::BalanceSums& adopted = chain.state_commitment().sums();
    EXPECT_EQ(adopted.koru, 450u + 1 + 3 + 5);
    EXPECT_EQ(evm::to_decimal(adopted.evm), "30000000000000000000");
    EXPECT_EQ(adopted, state::sum_balances(full_replay(chain.blocks(), config)));

    // Random changes of every kind, peers' blocks with wrong roots and adoptions among them.
    for (std::uint32_t step = 0; step < 200; ++step) {
        const auto e =
            action::ActionEnvelope::make(random_action(chain.world_state()), 1000 + step);
        if (rng() % 4 == 0) {
            (void)rival.finalize(e);
            (void)chain.replace_chain(rival.blocks());
        } else if (rng() % 3 == 0) {
            (void)chain.try_append(
                Block::make(chain.tip().index + 1, chain.tip().hash, {e}, std::string(64, 'f'), 1));
        } else {
            (void)chain.finalize(e);
        }
        ASSERT_EQ(chain.state_commitment().sums(),
                  state::sum_balances(full_replay(chain.blocks(), config)))
            << "step " << step;
    }
}

}  // namespace

namespace {

// State snapshots: a start from state.snapshot must give exactly the state a full replay gives,
// and a snapshot that is damaged or belongs to another chain must be noticed and ignored.

struct SnapshotDir {
    std::filesystem::path path;
    SnapshotDir() {
        char tmpl[] = "/tmp/vantorel-snapshot-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~SnapshotDir() { std::filesystem::remove_all(path); }
    std::string read(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path / name, std::ios::binary | std::ios::trunc) << bytes;
    }
};

class Snapshots : public IncrementalRoot {
protected:
    Blockchain open(const SnapshotDir& dir) {
        lines.clear();
        return Blockchain::load_or_new(
            dir.path, config, [this](std::string_view l) { lines.emplace_back(l); },
            [] { return 1u; });
    }

    /// A chain in `dir` with every kind of state: token balances and allowances, EVM accounts
    /// with receipts, native balances, the pool and positions.
    void grow(Blockchain& chain, std::uint32_t steps) {
        for (std::uint32_t step = 0; step < steps; ++step) {
            action::Action a = random_action(chain.world_state());
            switch (step % 6) {
                case 0:
                    a = action::Transfer{"n" + std::to_string(step % 5), "m", step};
                    break;
                case 1:
                    a = action::AmmAddLiquidity{"lp" + std::to_string(step % 3), 1000, 2000};
                    break;
                case 2:
                    a = action::PerpSetMarkPrice{100 + step};
                    break;
                case 3:
                    a = action::PerpOpen{"trader" + std::to_string(step % 4),
                                         action::PositionSide::Short, 2, 50};
                    break;
                default:
                    break;
            }
            (void)chain.finalize(action::ActionEnvelope::make(std::move(a), step));
        }
    }

    std::vector<std::string> lines;
};

TEST_F(Snapshots, StateRoundTripsThroughItsBytesAndDamageIsRefused) {
    Blockchain chain = make();
    grow(chain, 150);
    const state::WorldState& s = chain.world_state();
    ASSERT_FALSE(s.evm.receipts.empty());
    ASSERT_FALSE(s.koru.allowances.empty());
    ASSERT_FALSE(s.positions.empty());
    ASSERT_FALSE(s.pool.lp_shares.empty());
    const std::string bytes = state::encode_state(s);
    const auto back = state::decode_state(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == s);
    EXPECT_EQ(state::state_document(*back), state::state_document(s));

    // Every cut is refused (never read past the end), and so is anything after the state.
    for (std::size_t cut = 0; cut < bytes.size(); cut += cut + 64 < bytes.size() ? 61u : 1u)
        ASSERT_FALSE(state::decode_state(std::string_view(bytes).substr(0, cut))) << cut;
    EXPECT_FALSE(state::decode_state(bytes + "x"));
    // A length that claims more than is there fails without allocating it.
    std::string huge = bytes;
    for (std::size_t i = 0; i < 8; ++i)
        huge[i] = '\xff';
    EXPECT_FALSE(state::decode_state(huge));
}

TEST_F(Snapshots, StartFromSnapshotEqualsFullReplay) {
    SnapshotDir dir;
    {
        Blockchain writer = open(dir);
        writer.set_snapshot_interval(40);
        grow(writer, 130);
        writer.wait_for_snapshot();
    }
    ASSERT_FALSE(dir.read("state.snapshot").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "state.snapshot.tmp"));

    Blockchain loaded = open(dir);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[chain] starting from the state snapshot at block #", 0), 0u)
        << lines[1];
    const state::WorldState reference = full_replay(loaded.blocks(), config);
    EXPECT_TRUE(loaded.world_state() == reference);
    EXPECT_EQ(loaded.state_commitment().root_hex(), state::compute_state_root(reference));
    EXPECT_EQ(loaded.state_commitment().root_hex(), *loaded.tip().state_root);

    // The loaded node goes on from there exactly as a replaying one would.
    grow(loaded, 20);
    EXPECT_TRUE(loaded.world_state() == full_replay(loaded.blocks(), config));
}

TEST_F(Snapshots, StaleOrDamagedSnapshotMeansFullReplay) {
    SnapshotDir dir;
    {
        Blockchain writer = open(dir);
        writer.set_snapshot_interval(30);
        grow(writer, 70);
        writer.wait_for_snapshot();
    }
    const std::string good_chain = dir.read("chain.json");
    const std::string good = dir.read("state.snapshot");
    ASSERT_FALSE(good.empty());

    Blockchain rival = make();
    grow(rival, 90);
    std::string rival_file = "[";
    for (std::size_t i = 0; i < rival.blocks().size(); ++i)
        rival_file += (i ? "," : "") + std::string(rival.blocks().json(i));
    rival_file += "]";

    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    struct Case {
        const char* what;
        std::string chain;
        std::string snapshot;
        std::string line;  // start of the snapshot line
    };
    const std::vector<Case> cases = {
        {"snapshot of another chain", rival_file, good, "is for block #"},
        {"a byte changed", good_chain, flipped, "is unusable (checksum mismatch)"},
        {"cut short", good_chain, good.substr(0, good.size() - 40), "is unusable ("},
        {"not a snapshot", good_chain, "[]", "is unusable (not a state snapshot"},
    };
    for (const auto& c : cases) {
        dir.write("chain.json", c.chain);
        dir.write("state.snapshot", c.snapshot);
        Blockchain loaded = open(dir);
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_NE(lines[1].find(c.line), std::string::npos) << c.what << ": " << lines[1];
        EXPECT_NE(lines[1].find("-- replaying the whole chain"), std::string::npos) << c.what;
        EXPECT_TRUE(loaded.world_state() == full_replay(loaded.blocks(), config)) << c.what;
        EXPECT_EQ(loaded.state_commitment().root_hex(), *loaded.tip().state_root) << c.what;
    }

    // A good snapshot does not make an invalid chain acceptable.
    dir.write("state.snapshot", good);
    std::string tampered = good_chain;
    const std::size_t at = tampered.rfind("\"hash\":\"") + 9;
    tampered[at] = tampered[at] == '0' ? '1' : '0';
    dir.write("chain.json", tampered);
    Blockchain fresh = open(dir);
    EXPECT_EQ(fresh.blocks().size(), 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("failed structural validation"), std::string::npos) << lines[0];
}

// With a snapshot on the chain, the blocks up to its block are checked by their links and
// their hashes over the file's own bytes instead of being read in full; the outcome must be
// exactly that of reading every block, whatever the file holds.
TEST_F(Snapshots, StartWithSnapshotDecidesLikeReadingEveryBlock) {
    SnapshotDir dir;
    {
        Blockchain writer = open(dir);
        writer.set_snapshot_interval(40);
        grow(writer, 100);
        // Texts the writer escapes, and a name holding what a block's start looks like.
        for (const std::string& name :
             {std::string("q\"uo\\te\n\x01"), std::string("\xc3\xa9t\xc3\xa9"),
              std::string(",{\"index\":7,\"timestamp\":1")})
            (void)writer.finalize(action::ActionEnvelope::make(action::Transfer{name, "m", 1}, 9));
        grow(writer, 27);
        writer.wait_for_snapshot();
    }
    const std::string good_chain = dir.read("chain.json");
    const std::string snapshot = dir.read("state.snapshot");
    // The snapshot's block, and the chain's length, as they came out.
    const std::string header = snapshot.substr(0, snapshot.find('\n'));
    const std::size_t mark = std::stoul(header.substr(header.find(" 2 ") + 3));
    // The writer's own chain was checked block by block as it grew.
    EXPECT_TRUE(header.ends_with(" verified")) << header;
    std::filesystem::remove(dir.path / "state.snapshot");
    const std::size_t total = open(dir).blocks().size();
    ASSERT_GT(mark, 30u) << header;
    ASSERT_LT(mark + 1, total);

    // Where block `i` starts in a compact chain file.
    auto block_at = [](const std::string& file, std::size_t i) {
        return file.find("{\"index\":" + std::to_string(i) + ",");
    };
    auto edit = [&](std::size_t i, const std::string& from, const std::string& to) {
        std::string f = good_chain;
        const std::size_t at = f.find(from, block_at(f, i));
        EXPECT_LT(at, block_at(f, i + 1)) << from;
        return f.replace(at, from.size(), to);
    };
    // A block before the snapshot's holding a native transfer, whose amount can be edited.
    std::size_t transfer_block = 2;
    while (good_chain.substr(block_at(good_chain, transfer_block), 250).find("{\"Transfer\":") ==
           std::string::npos)
        ++transfer_block;
    ASSERT_LT(transfer_block, mark);
    // Block 5 with its actions spelled another way: the same block, other bytes.
    const std::string respelled = edit(5, "\"actions\":[", "\"actions\": [ ");
    // Block 5 with a changed amount and its hash (and all later ones) made to match the bytes:
    // no node writes that, and its hash is wrong for the block it reads as.
    std::string forged;
    {
        std::filesystem::remove(dir.path / "state.snapshot");
        const auto chain = open(dir).blocks().to_vector();
        std::string prev_hash;
        forged = "[";
        for (const auto& original : chain) {
            block::Block b = original;
            std::string json = block::to_json(b);
            if (b.index >= 5) {
                auto actions_span = [](const std::string& j) {
                    const std::size_t begin = j.find("\"actions\":") + 10;
                    return std::pair{begin, j.rfind(",\"state_root\":") - begin};
                };
                const auto [begin, length] = actions_span(json);
                std::string actions = json.substr(begin, length);
                if (b.index == 5)
                    actions.insert(1, " ");
                b.prev_hash = prev_hash;
                b.hash = b.compute_hash_with(util::sha256_hex(actions));
                json = block::to_json(b);
                const auto [at, old_length] = actions_span(json);
                json.replace(at, old_length, actions);
            }
            prev_hash = b.hash;
            forged += (b.index ? "," : "") + json;
        }
        forged += "]";
    }
    std::string flipped_hash = good_chain;
    {
        const std::size_t at = flipped_hash.find("\"hash\":\"", block_at(flipped_hash, 5)) + 9;
        flipped_hash[at] = flipped_hash[at] == '0' ? '1' : '0';
    }
    std::string pretty = good_chain;
    for (std::size_t at = 0; (at = pretty.find(",{\"index\":", at)) != std::string::npos; at += 3)
        pretty.replace(at, 1, ",\n ");
    // Cut after the snapshot's block: the snapshot is at the tip.
    const std::string to_snapshot = good_chain.substr(0, block_at(good_chain, mark + 1) - 1) + "]";

    struct Case {
        const char* what;
        std::string chain;
        std::size_t blocks;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"as written", good_chain, total},
        {"snapshot at the tip", to_snapshot, mark + 1},
        {"a block spelled another way", respelled, total},
        {"line breaks between blocks", pretty, total},
        {"a hash changed before the snapshot", flipped_hash, 0},
        {"an action changed before the snapshot",
         edit(transfer_block, "\"amount\":", "\"amount\":1"), 0},
        {"a link changed before the snapshot", edit(13, "\"prev_hash\":\"", "\"prev_hash\":\"0"),
         0},
        {"a block hashed over bytes no writer makes", forged, 0},
    };
    for (const auto& c : cases) {
        // The reference: the same file read without a snapshot.
        std::filesystem::remove(dir.path / "state.snapshot");
        dir.write("chain.json", c.chain);
        Blockchain reference = open(dir);
        const auto reference_lines = lines;
        dir.write("chain.json", c.chain);
        dir.write("state.snapshot", snapshot);
        Blockchain loaded = open(dir);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines[0], reference_lines[0]) << c.what;
        ASSERT_EQ(loaded.blocks().size(), c.blocks == 0 ? 1 : c.blocks) << c.what;
        ASSERT_EQ(reference.blocks().size(), loaded.blocks().size()) << c.what;
        for (std::size_t i = 0; i < loaded.blocks().size(); ++i) {
            ASSERT_EQ(loaded.blocks().json(i), reference.blocks().json(i)) << c.what << " " << i;
            ASSERT_EQ(loaded.blocks().json(i), block::to_json(loaded.blocks()[i])) << c.what;
            ASSERT_EQ(loaded.blocks().hash(i), reference.blocks().hash(i)) << c.what;
            ASSERT_EQ(loaded.blocks().state_root(i), reference.blocks().state_root(i)) << c.what;
            ASSERT_EQ(loaded.blocks().timestamp(i), reference.blocks().timestamp(i)) << c.what;
        }
        if (c.blocks == 0)
            continue;
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[1].rfind("[chain] starting from the state snapshot at block #" +
                                     std::to_string(mark) + ",",
                                 0),
                  0u)
            << c.what << ": " << lines[1];
        EXPECT_TRUE(loaded.world_state() == reference.world_state()) << c.what;
        EXPECT_EQ(loaded.state_commitment().root_hex(), *loaded.tip().state_root) << c.what;
        // What a peer asking for the chain is sent: the writer's form, whatever the file held.
        if (c.chain == good_chain) {
            EXPECT_EQ(loaded.blocks(), reference.blocks()) << c.what;
        }
    }
}

}  // namespace
