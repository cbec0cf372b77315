/*
 * Checks the peer message codec: encode_line writes each Message variant as one line of compact
 * JSON ending in a line feed, and decode_line reads a line back as a Result holding an optional
 * Message. An error result means the line is malformed; an empty optional means the line was
 * blank. The tests pin the exact wire text, round-trip every variant, and check that a
 * ChainResponse built from a stored BlockList encodes like one built from parsed blocks. They also
 * cover noise around a message, the basic and block_sync dialects, and limits on what a long
 * hostile line makes the decoder hold.
 */
#include "network/message.hpp"

#include <gtest/gtest.h>

namespace {

using namespace network;

block::Block sample_block() {
    auto e = action::ActionEnvelope::make(action::Transfer{"a", "b", 5}, 3);
    // Chains onto genesis at index 1 with one Transfer, a 64-character root of 'c' and timestamp
    // 99, so its JSON has every field filled.
    return block::Block::make(1, block::genesis().hash, {e}, std::string(64, 'c'), 99);
}

TEST(PeerMessage, LinesAreCompactJsonWithOneLineFeed) {
    // A variant with no data is written as a bare JSON string of its name; one with data is a
    // single-key object around the payload, whose bytes must match block::to_json exactly.
    EXPECT_EQ(encode_line(RequestChain{}), "\"RequestChain\"\n");
    EXPECT_EQ(encode_line(NewBlock{block::genesis()}),
              "{\"NewBlock\":" + block::to_json(block::genesis()) + "}\n");
    EXPECT_EQ(encode_line(ChainResponse{{block::genesis(), sample_block()}}),
              "{\"ChainResponse\":[" + block::to_json(block::genesis()) + "," +
                  block::to_json(sample_block()) + "]}\n");
    // A text with a line feed inside is escaped, so a message stays on one line.
    auto b = sample_block();
    b.actions[0].id = "line\nbreak";
    const std::string line = encode_line(NewBlock{b});
    // The first line feed being the last byte proves the one inside the id was escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(PeerMessage, EveryMessageRoundTrips) {
    // The empty ChainResponse, GetBlocks and Blocks are included so empty payloads round-trip too.
    const Message messages[] = {RequestChain{},
                                NewBlock{sample_block()},
                                ChainResponse{{block::genesis(), sample_block()}},
                                ChainResponse{},
                                Status{7, std::string(64, 'a')},
                                GetBlocks{{{7, std::string(64, 'a')}, {0, block::genesis().hash}}},
                                GetBlocks{},
                                Blocks{{sample_block()}},
                                Blocks{}};
    for (const auto& m : messages) {
        // The outer check fails on a decode error and the inner one on a blank line; both must
        // pass before the message can be compared.
        auto back = decode_line(encode_line(m));
        ASSERT_TRUE(back) << back.error();
        ASSERT_TRUE(*back);
        EXPECT_EQ(**back, m);
    }
}

// Answering RequestChain from the stored chain must give the very line the parsed blocks give:
// a peer of any build reads it, and the block hashes it checks are over the same bytes.
TEST(PeerMessage, StoredChainResponseIsTheSameLine) {
    using action::ActionEnvelope;
    auto block_after = [](const block::Block& prev, std::vector<ActionEnvelope> actions,
                          std::optional<std::string> root) {
        // The timestamp 1700000000 + prev.index gives every block a distinct time, so no two
        // blocks hash alike.
        return block::Block::make(prev.index + 1, prev.hash, std::move(actions), std::move(root),
                                  1700000000 + prev.index);
    };
    std::vector<block::Block> chain{block::genesis()};
    const std::vector<std::vector<ActionEnvelope>> contents = {
        {ActionEnvelope::make(action::Transfer{"a", "b", 5}, 1)},
        // Text the writer escapes: quote, backslash, control characters, non-ASCII.
        {ActionEnvelope::make(action::Transfer{"q\"uote\\back", "tab\tnl\n\x01", 7}, 2)},
        {ActionEnvelope::make(action::Transfer{"\xc3\xa9l\xc3\xa8ve", "\xe2\x82\xac", 1}, 3)},
        {},
        {ActionEnvelope::make(action::Transfer{"x", "y", 1}, 4),
         ActionEnvelope::make(action::Transfer{"y", "x", 18446744073709551615ULL}, 5)},
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Every other block without a state root: written as null.
        std::optional<std::string> root;
        // Even i gets a root: i=0 is 64 'a', i=2 is 64 'c', i=4 is 64 'e'. Odd i get none, and the
        // chain ends with six blocks.
        if (i % 2 == 0)
            root = std::string(64, static_cast<char>('a' + i));
        chain.push_back(block_after(chain.back(), contents[i], root));
    }
    // Every prefix is tried, from genesis alone (n=1) to all six blocks.
    for (std::size_t n = 1; n <= chain.size(); ++n) {
        const std::vector<block::Block> blocks(chain.begin(),
                                               chain.begin() + static_cast<std::ptrdiff_t>(n));
        // The first argument is an empty block vector and the second carries the stored form, so
        // the encoder must take the blocks from the BlockList.
        ChainResponse stored{{}, blockchain::BlockList(blocks)};
        const std::string line = encode_line(stored);
        EXPECT_EQ(line, encode_line(ChainResponse{blocks})) << n << " block(s)";
        EXPECT_EQ(stored, ChainResponse{blocks});
        auto back = decode_line(line);
        ASSERT_TRUE(back && *back) << n;
        EXPECT_EQ(std::get<ChainResponse>(**back).blocks, blocks);
        // take_blocks must give the stored form's blocks back as a plain vector equal to the
        // parsed ones.
        EXPECT_EQ(stored.take_blocks(), blocks);
    }
    // Either form compares by its blocks.
    EXPECT_NE((ChainResponse{{}, blockchain::BlockList(chain)}),
              ChainResponse{std::vector<block::Block>(chain.begin(), chain.end() - 1)});
    auto changed = chain;
    // Same length, one timestamp changed: inequality shows the comparison looks at block contents,
    // not only at how many blocks there are.
    changed.back().timestamp += 1;
    EXPECT_NE((ChainResponse{{}, blockchain::BlockList(chain)}), ChainResponse{changed});
}

TEST(PeerMessage, ReceivingToleratesFramingNoise) {
    // Accepted: a trailing CR, surrounding spaces or tab, the object form with a null payload, and
    // non-ASCII UTF-8 bytes before and after the name.
    for (const std::string line :
         {"\"RequestChain\"\r\n", "  \"RequestChain\"\t", "{\"RequestChain\":null}",
          "\xe3\x80\x80\"RequestChain\"\xc2\xa0"}) {
        auto m = decode_line(line);
        ASSERT_TRUE(m) << line << ": " << m.error();
        ASSERT_TRUE(*m);
        EXPECT_TRUE(std::holds_alternative<RequestChain>(**m));
    }
    for (const std::string blank : {"", "\n", "   \r\n", "\t"}) {
        // A blank line is a success with no message, so the caller skips it instead of treating it
        // as an error.
        auto m = decode_line(blank);
        ASSERT_TRUE(m);
        EXPECT_FALSE(*m);
    }
}

TEST(PeerMessage, MalformedLinesAreErrors) {
    // Two values on one line, wrong case, a bare name for a variant needing data, a null or
    // wrong-shaped payload, data for RequestChain, an unknown name, two keys, a cut-off array and
    // a bare number.
    const std::string bad[] = {
        "\"RequestChain\" \"RequestChain\"",
        "\"requestchain\"",
        "\"NewBlock\"",
        "{\"NewBlock\":null}",
        "{\"ChainResponse\":{}}",
        "{\"RequestChain\":1}",
        "{\"Hello\":[]}",
        "{\"NewBlock\":{},\"RequestChain\":null}",
        "[1,2",
        "42",
    };
    for (const auto& line : bad)
        EXPECT_FALSE(decode_line(line)) << line;
}

TEST(PeerMessage, BlockSyncLinesAreExactAndUnknownToTheBasicDialect) {
    // The keys come out in a fixed order: height then tip, and index then hash.
    EXPECT_EQ(encode_line(Status{3, "ab"}), "{\"Status\":{\"height\":3,\"tip\":\"ab\"}}\n");
    EXPECT_EQ(encode_line(GetBlocks{{{3, "ab"}}}),
              "{\"GetBlocks\":[{\"index\":3,\"hash\":\"ab\"}]}\n");
    EXPECT_EQ(encode_line(Blocks{}), "{\"Blocks\":[]}\n");
    // A node speaking only the three basic messages reads these as it always did: unknown.
    for (const Message& m : {Message(Status{3, "ab"}), Message(GetBlocks{}), Message(Blocks{})}) {
        const std::string line = encode_line(m);
        auto basic = decode_line(line, Dialect::basic);
        ASSERT_FALSE(basic) << line;
        EXPECT_NE(basic.error().find("unknown variant"), std::string::npos) << basic.error();
        EXPECT_NE(basic.error().find("expected one of `NewBlock`, `RequestChain`, "
                                     "`ChainResponse` at line 1"),
                  std::string::npos)
            << basic.error();
        EXPECT_TRUE(decode_line(line, Dialect::block_sync)) << line;
    }
    // A missing tip, an array for an object, a negative index, a number where a block goes, and a
    // bare name where data is required.
    for (const std::string bad :
         {"{\"Status\":{\"height\":1}}", "{\"Status\":[]}",
          "{\"GetBlocks\":[{\"index\":-1,\"hash\":\"a\"}]}", "{\"Blocks\":[0]}", "\"Status\""})
        EXPECT_FALSE(decode_line(bad)) << bad;
}

TEST(PeerMessage, LongHostileLinesAreRefusedWithinTheirOwnSize) {
    // A list of blocks is refused at its first item that is not a block, before the rest is read.
    std::string zeros;
    // The list has 200001 zeros and the line is about 400 KB long.
    for (int i = 0; i < 200000; ++i)
        zeros += "0,";
    zeros += "0";
    auto m = decode_line("{\"ChainResponse\":[" + zeros + "]}");
    ASSERT_FALSE(m);
    // Column 19 is the first zero: the prefix {"ChainResponse":[ is 18 characters, so decoding
    // stops there without reading the rest.
    EXPECT_EQ(m.error(), "invalid type: integer `0`, expected struct Block at line 1 column 19");
    // Elsewhere, no more values are held than the line's length pays for.
    const std::string junk = "{\"NewBlock\":{\"extra\":[" + zeros + "]}}";
    // An unknown field holding a huge array cannot be rejected by type early, so the limit on
    // values held at once is what stops it.
    m = decode_line(junk);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("values held at once"), std::string::npos) << m.error();
    // The limit derived from the length, multiplied by the size of one Value, stays under 4 bytes
    // per line byte plus 4 MiB.
    EXPECT_LT(max_values_for_line(junk.size()) * sizeof(util::json::Value),
              4 * junk.size() + (4 << 20));
    // Valid lists of blocks still read whole, however long.
    ChainResponse many;
    // 5000 blocks make a long line that still decodes, so the value limit does not reject honest
    // large replies.
    many.blocks.assign(5000, sample_block());
    auto back = decode_line(encode_line(many));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(**back, Message(many));
}

}  // namespace
