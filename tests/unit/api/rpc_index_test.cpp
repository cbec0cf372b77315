#include "api/rpc_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json_rpc.hpp"
#include "api/rpc_filters.hpp"
#include "evm/keccak.hpp"
#include "util/hex.hpp"

namespace {

/// A chain for the index alone: block i (i >= 1) holds one EVM transaction whose raw bytes
/// are {fork, i}, with a receipt holding `logs_per_block` logs from `emitter(i)` with topic
/// `topic(i)`. Block hashes carry the fork tag, so two forks differ from `fork_at` on.
struct FakeChain {
    std::vector<block::Block> blocks;
    evmledger::EvmState evm;

    static std::string address(int n) { return "0x" + std::string(38, '0') + "a" + char('0' + n); }
    static std::string topic(int n) { return "0x" + std::string(63, '0') + char('0' + n); }

    void grow(
        std::size_t count, int fork, int logs_per_block,
        int (*emitter)(std::uint64_t) = [](std::uint64_t) { return 1; }) {
        if (blocks.empty())
            blocks.push_back(block::Block{0, 0, "", {}, std::nullopt, "genesis"});
        for (std::size_t n = 0; n < count; ++n) {
            const std::uint64_t i = blocks.size();
            const util::Bytes raw = {static_cast<std::uint8_t>(fork), static_cast<std::uint8_t>(i),
                                     static_cast<std::uint8_t>(i >> 8)};
            block::Block b;
            b.index = i;
            b.hash = "fork" + std::to_string(fork) + "-" + std::to_string(i);
            b.actions.push_back(
                action::ActionEnvelope{"id", action::EvmTransaction{"0x" + util::to_hex(raw)}});
            evmledger::EvmReceipt receipt;
            receipt.block_index = i;
            receipt.from = address(emitter(i));
            receipt.to = address(9);
            for (int l = 0; l < logs_per_block; ++l)
                receipt.logs.push_back(
                    {address(emitter(i)), {topic(static_cast<int>(i % 3))}, "0x"});
            evm.receipts.insert_or_assign("0x" + util::to_hex(evm::keccak256(raw).bytes), receipt);
            blocks.push_back(std::move(b));
        }
    }

    /// Keeps the first `size` blocks (receipts of later blocks are left as a replaced chain
    /// would leave none of them: removed).
    void cut(std::size_t size) {
        decltype(evm.receipts) kept;
        for (const auto& [hash, receipt] : evm.receipts)
            if (receipt.block_index < size)
                kept.insert_or_assign(hash, receipt);
        evm.receipts = std::move(kept);
        blocks.resize(size);
    }
};

std::vector<std::uint64_t> blocks_of(api::GrowingRun<api::TxRef> txs) {
    std::vector<std::uint64_t> out;
    for (const auto& tx : txs)
        out.push_back(tx.block);
    return out;
}

std::vector<std::uint64_t> blocks_of(const std::vector<api::FoundLog>& logs) {
    std::vector<std::uint64_t> out;
    for (const auto& log : logs)
        out.push_back(log.block);
    return out;
}

TEST(ChainIndex, FollowsAGrowingAndAReplacedChain) {
    FakeChain chain;
    chain.grow(6, 1, 1);
    api::ChainIndex index;
    index.catch_up(chain.blocks, chain.evm);
    ASSERT_EQ(index.size(), 7U);
    api::LogFilter all{0, 100, {}, {}};
    EXPECT_EQ(blocks_of(*index.logs(all, chain.evm, 100)),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(blocks_of(index.transactions_of(FakeChain::address(1))),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

    // A replacing chain that shares blocks 0..3 and then differs, and is longer.
    chain.cut(4);
    chain.grow(5, 2, 2, [](std::uint64_t i) { return i >= 4 ? 2 : 1; });
    index.catch_up(chain.blocks, chain.evm);
    ASSERT_EQ(index.size(), 9U);
    // Block 4 on is the new fork's (its transaction's raw bytes start with the fork tag).
    EXPECT_EQ(index.txs(4)[0].hash,
              "0x" + util::to_hex(evm::keccak256(util::Bytes{2, 4, 0}).bytes));
    EXPECT_EQ(index.txs(3)[0].hash,
              "0x" + util::to_hex(evm::keccak256(util::Bytes{1, 3, 0}).bytes));
    api::LogFilter first_emitter{0, 100, {FakeChain::address(1)}, {}};
    EXPECT_EQ(blocks_of(*index.logs(first_emitter, chain.evm, 100)),
              (std::vector<std::uint64_t>{1, 2, 3}));
    api::LogFilter second_emitter{0, 100, {FakeChain::address(2)}, {}};
    EXPECT_EQ(blocks_of(*index.logs(second_emitter, chain.evm, 100)),
              (std::vector<std::uint64_t>{4, 4, 5, 5, 6, 6, 7, 7, 8, 8}));
    // Block-wide log positions.
    const auto in_block_5 = *index.logs({5, 5, {}, {}}, chain.evm, 100);
    ASSERT_EQ(in_block_5.size(), 2U);
    EXPECT_EQ(in_block_5[1].log_index, 1U);
    // Each address's transactions, as senders and as recipients.
    EXPECT_EQ(blocks_of(index.transactions_of(FakeChain::address(1))),
              (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(blocks_of(index.transactions_of(FakeChain::address(2))),
              (std::vector<std::uint64_t>{4, 5, 6, 7, 8}));
    EXPECT_EQ(index.transactions_of(FakeChain::address(9)).size(), 8U);

    // A shorter chain that differs from block 1 on (a chain switch to another history).
    chain.cut(1);
    chain.grow(2, 3, 1);
    index.catch_up(chain.blocks, chain.evm);
    ASSERT_EQ(index.size(), 3U);
    EXPECT_EQ(blocks_of(*index.logs(all, chain.evm, 100)), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(index.logs(second_emitter, chain.evm, 100)->empty());
    EXPECT_TRUE(index.transactions_of(FakeChain::address(2)).empty());
    EXPECT_EQ(blocks_of(index.transactions_of(FakeChain::address(9))),
              (std::vector<std::uint64_t>{1, 2}));
    api::LogFilter by_topic{0, 100, {}, {{FakeChain::topic(1)}}};
    EXPECT_EQ(blocks_of(*index.logs(by_topic, chain.evm, 100)), (std::vector<std::uint64_t>{1}));
}

/// The last blocks indexed are kept as parsed, and only while they are the chain's own: a
/// replaced block is never answered from there.
TEST(ChainIndex, KeepsTheLastBlocksOfTheChainItIndexed) {
    FakeChain chain;
    chain.grow(20, 1, 0);
    api::ChainIndex index;
    index.catch_up(chain.blocks, chain.evm);
    const auto recent_hash = [&index](std::uint64_t i) {
        const block::Block* b = index.recent_block(i);
        return b ? b->hash : std::string("none");
    };
    EXPECT_EQ(recent_hash(20), "fork1-20");
    EXPECT_EQ(recent_hash(13), "fork1-13");
    EXPECT_EQ(recent_hash(12), "none");  // older blocks are read from the chain
    EXPECT_EQ(recent_hash(21), "none");

    // Replaced from block 15 on by a shorter fork, then from 17 on by a longer one.
    chain.cut(15);
    chain.grow(2, 2, 0);
    index.catch_up(chain.blocks, chain.evm);
    EXPECT_EQ(recent_hash(14), "fork1-14");
    EXPECT_EQ(recent_hash(16), "fork2-16");
    EXPECT_EQ(recent_hash(17), "none");
    chain.cut(17);
    chain.grow(3, 3, 0);
    index.catch_up(chain.blocks, chain.evm);
    for (std::uint64_t i = 12; i <= 20; ++i) {
        const block::Block* b = index.recent_block(i);
        if (b) {
            EXPECT_EQ(*b, chain.blocks[i]) << i;
        }
    }
    EXPECT_EQ(recent_hash(19), "fork3-19");
}

TEST(ChainIndex, RefusesAnswersAboveTheLimit) {
    FakeChain chain;
    chain.grow(10, 1, 3);
    api::ChainIndex index;
    index.catch_up(chain.blocks, chain.evm);
    EXPECT_EQ(index.logs({1, 10, {}, {}}, chain.evm, 30)->size(), 30U);
    const auto refused = index.logs({1, 10, {}, {}}, chain.evm, 29);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "query returned more than 29 results; narrow the block range or the filter");
    EXPECT_EQ(index.logs({2, 3, {}, {}}, chain.evm, 6)->size(), 6U);
    EXPECT_TRUE(index.logs({3, 2, {}, {}}, chain.evm, 6)->empty());
}

TEST(ChainIndex, BloomHasTheThreeBitsOfEachItem) {
    // Keccak-256 of the empty string starts c5d2 4601 86f7: bits 0x5d2, 0x601 and 0x6f7.
    api::Bloom bloom{};
    api::bloom_add(bloom, {});
    api::Bloom expected{};
    for (unsigned bit : {0x5d2U, 0x601U, 0x6f7U})
        expected[255 - bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
    EXPECT_EQ(bloom, expected);
    EXPECT_EQ(api::logs_bloom({}), api::Bloom{});
}

TEST(FilterRegistry, BoundedAndForgottenWhenIdle) {
    api::FilterRegistry filters;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto first = filters.add({}, start);
    ASSERT_TRUE(first);
    for (std::size_t i = 1; i < api::FilterRegistry::kMaxFilters; ++i)
        ASSERT_TRUE(filters.add({}, start));
    EXPECT_FALSE(filters.add({}, start));
    // Polling keeps a filter alive; the others lapse after five minutes without a poll.
    EXPECT_NE(filters.poll(*first, start + std::chrono::seconds(200)), nullptr);
    EXPECT_TRUE(filters.add({}, start + std::chrono::seconds(301)));
    EXPECT_EQ(filters.size(), 2U);
    EXPECT_NE(filters.poll(*first, start + std::chrono::seconds(500)), nullptr);
    EXPECT_EQ(filters.poll(*first, start + std::chrono::seconds(801)), nullptr);
    EXPECT_FALSE(filters.remove(*first, start + std::chrono::seconds(801)));
}

TEST(JsonRpcTexts, RefusalsInTheWordsClientsClassify) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"bad nonce: expected 3, got 1", "nonce too low: next nonce 3, tx nonce 1"},
        {"bad nonce: expected 3, got 9", "nonce too high: next nonce 3, tx nonce 9"},
        {"execution error: insufficient funds for gas * price + value: balance 1, cost 2",
         "insufficient funds for gas * price + value: balance 1, cost 2"},
        {"execution error: intrinsic gas too low", "execution error: intrinsic gas too low"},
        {"bad nonce: expected x, got 1", "bad nonce: expected x, got 1"},
        {"transaction rejected", "transaction rejected"},
    };
    for (const auto& [ledger, client] : cases)
        EXPECT_EQ(api::client_refusal_text(ledger), client) << ledger;
}

TEST(JsonRpcTexts, BodyReaderIsTotal) {
    // Whatever the body, the reader answers: a request, a batch or an error with a code.
    const std::pair<std::string_view, int> cases[] = {
        {"", -32700},  {"[", -32700}, {"\xff", -32700}, {"[]", -32600},    {"{}", -32600},
        {"7", -32600}, {"[[]]", 0},   {"[{}]", 0},      {"[1,2]", -32600},
    };
    for (const auto& [body, code] : cases) {
        const auto read = api::read_json_rpc_body(body);
        EXPECT_EQ(read ? 0 : read.error().code, code) << body;
    }
}

}  // namespace
