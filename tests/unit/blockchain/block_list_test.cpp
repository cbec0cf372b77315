// The compact block list: what it hands back must be the blocks that went in, a copy must stay
// as it was while the original grows (read routes stream from such copies outside the chain
// lock), and lists that share chunks must never write into each other's blocks.
#include <gtest/gtest.h>

#include <thread>

#include "blockchain/block_list.hpp"

namespace {

using block::Block;
using blockchain::BlockList;

/// A linked chain of `n` blocks after genesis; every fifth carries a bulky action so that
/// chunks also fill up by bytes, not only by count.
std::vector<Block> chain_of(std::size_t n, const std::string& tag = "a") {
    std::vector<Block> out{block::genesis()};
    for (std::size_t i = 1; i <= n; ++i) {
        const std::string memo = i % 5 == 0 ? std::string(40'000, 'x') : tag;
        auto e = action::ActionEnvelope::make(action::Transfer{memo, "b", i}, 0);
        out.push_back(Block::make(i, out.back().hash, {e}, std::string(64, 'c'), 1000 + i));
    }
    return out;
}

void expect_same(const BlockList& list, const std::vector<Block>& blocks) {
    ASSERT_EQ(list.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(list[i], blocks[i]) << i;
        ASSERT_EQ(list.json(i), block::to_json(blocks[i])) << i;
        ASSERT_EQ(list.hash(i), blocks[i].hash) << i;
        ASSERT_EQ(list.timestamp(i), blocks[i].timestamp) << i;
        ASSERT_EQ(list.state_root(i), blocks[i].state_root) << i;
    }
}

TEST(BlockList, HandsBackWhatWentInAcrossChunks) {
    // Over 1024 blocks and many 40 KB ones: chunks end by count and by bytes.
    const auto blocks = chain_of(2600);
    BlockList list(blocks);
    expect_same(list, blocks);
    EXPECT_EQ(list.back(), blocks.back());
    std::size_t n = 0;
    for (const auto& b : list)
        ASSERT_EQ(b, blocks[n++]);
    EXPECT_EQ(n, blocks.size());
    EXPECT_EQ(list.to_vector(), blocks);
    EXPECT_THROW((void)list.at(blocks.size()), std::out_of_range);

    // A block larger than a whole chunk gets one of its own.
    auto big = blocks;
    auto e = action::ActionEnvelope::make(action::Transfer{std::string(3 << 20, 'y'), "b", 1}, 0);
    big.push_back(Block::make(big.size(), big.back().hash, {e}, std::nullopt, 7));
    BlockList with_big(big);
    expect_same(with_big, big);
}

TEST(BlockList, HeaderFieldsThatAreNotPlainHexReadBack) {
    // A loaded file may hold any text as a state root, and tests build blocks with made-up
    // hashes: both come back as written.
    std::vector<Block> blocks{block::genesis()};
    for (const std::optional<std::string>& root :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{std::string(64, 'A')},
          std::optional<std::string>{std::string(64, 'f')}}) {
        Block b = Block::make(blocks.size(), blocks.back().hash, {}, root, 5);
        blocks.push_back(b);
    }
    Block odd = blocks.back();
    odd.hash = "not-a-hash";
    blocks.push_back(odd);
    BlockList list(blocks);
    expect_same(list, blocks);
}

TEST(BlockList, CopiesAndPrefixesStayAsTheyWereWhileOthersGrow) {
    const auto base = chain_of(1030);
    const auto ours = chain_of(1100);  // shares the first 1030 blocks with base
    auto theirs = chain_of(1030);
    for (std::size_t i = 1031; i <= 1060; ++i) {
        auto e = action::ActionEnvelope::make(action::Transfer{"other", "b", i}, 0);
        theirs.push_back(Block::make(i, theirs.back().hash, {e}, std::nullopt, 9));
    }

    BlockList main(base);
    const BlockList frozen = main;  // what a read route holds
    BlockList fork = main.prefix(1000);
    for (std::size_t i = 1031; i < ours.size(); ++i)
        main.push_back(ours[i]);
    for (std::size_t i = 1000; i < theirs.size(); ++i)
        fork.push_back(theirs[i]);
    BlockList copy = main;
    copy.push_back(chain_of(1101).back());
    main.push_back(chain_of(1101, "z").back());

    expect_same(frozen, base);
    expect_same(fork, theirs);
    EXPECT_EQ(main[1101].actions[0], chain_of(1101, "z").back().actions[0]);
    EXPECT_EQ(copy[1101], chain_of(1101).back());
    EXPECT_EQ(BlockList(main.prefix(1101)), BlockList(ours));
    EXPECT_TRUE(BlockList().empty());
    EXPECT_TRUE(main.prefix(0).empty());
}

TEST(BlockList, ACopyIsReadWhileTheOriginalGrows) {
    const auto blocks = chain_of(3000);
    BlockList list(std::vector<Block>(blocks.begin(), blocks.begin() + 10));
    const BlockList frozen = list;
    std::thread reader([&] {
        for (int round = 0; round < 20; ++round)
            for (std::size_t i = 0; i < frozen.size(); ++i)
                ASSERT_EQ(frozen.json(i), block::to_json(blocks[i]));
    });
    for (std::size_t i = 10; i < blocks.size(); ++i)
        list.push_back(blocks[i]);
    reader.join();
    expect_same(list, blocks);
}

// A loaded chain keeps its blocks' text where the file's mapping has it and is read in parts
// that are joined; the result must behave like a list that copied every block.
TEST(BlockList, BorrowedTextAndJoinedPartsReadBackAndGrow) {
    const auto blocks = chain_of(2600);
    // The texts laid out as a chain file: "[", blocks joined by ",", "]".
    auto file = std::make_shared<std::string>("[");
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            *file += ',';
        const std::string json = block::to_json(blocks[i]);
        at.emplace_back(file->size(), json.size());
        *file += json;
    }
    *file += ']';
    std::weak_ptr<std::string> alive = file;
    auto borrow = [&](BlockList& list, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            list.push_back_borrowed(
                blocks[i], std::string_view(*file).substr(at[i].first, at[i].second), file);
    };

    for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{1023},
                                    std::size_t{1024}, std::size_t{1300}, blocks.size()}) {
        BlockList first;
        BlockList second;
        borrow(first, 0, split);
        borrow(second, split, blocks.size());
        first.append(second);
        expect_same(first, blocks);
        // Growing after borrowed blocks copies the new text into a chunk of its own, and the
        // part read on its own is untouched by that.
        const auto longer = chain_of(2601);
        first.push_back(longer.back());
        EXPECT_EQ(first.json(2601), block::to_json(longer.back())) << split;
        EXPECT_EQ(second.size(), blocks.size() - split);
    }

    // The list keeps the text alive on its own.
    BlockList kept;
    borrow(kept, 0, blocks.size());
    file.reset();
    EXPECT_FALSE(alive.expired());
    expect_same(kept, blocks);
    kept = BlockList();
    EXPECT_TRUE(alive.expired());
}

}  // namespace

namespace {

/// The common prefix counts the same blocks however the two lists came to be: sharing chunks
/// (the tail of one shared chunk grown differently by each), built apart, or differing in a
/// block whose hash is unchanged (a forged body must not pass for ours).
TEST(BlockList, CommonPrefixCountsIdenticalLeadingBlocks) {
    const auto ours = chain_of(1300);
    const BlockList list(ours);
    auto rival = chain_of(1300, "z");
    std::vector<Block> mixed(ours.begin(), ours.begin() + 1100);
    mixed.insert(mixed.end(), rival.begin() + 1100, rival.end());
    std::vector<Block> forged = ours;
    forged[700].actions[0].id = "forged";  // hash field left as it was

    struct Case {
        std::string name;
        BlockList other;
        std::size_t expected;
    };
    BlockList grown = list.prefix(1100);
    for (std::size_t i = 1100; i < mixed.size(); ++i)
        grown.push_back(mixed[i]);
    const std::vector<Case> cases = {
        {"itself", list, 1301},
        {"a prefix of it", list.prefix(1234), 1234},
        {"shared prefix grown apart", grown, 1100},
        {"built apart, same blocks", BlockList(ours), 1301},
        {"built apart, diverging", BlockList(mixed), 1100},
        {"a forged body", BlockList(forged), 700},
        {"empty", BlockList(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.common_prefix(c.other), c.expected) << c.name;
        EXPECT_EQ(c.other.common_prefix(list), c.expected) << c.name;
    }
}

}  // namespace
