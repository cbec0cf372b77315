#include "network/line_framer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using network::LineFramer;

/// Every whole line the framer yields after `chunks` are pushed one by one.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks,
                                  std::size_t max = network::kDefaultMaxLineBytes) {
    LineFramer framer(max);
    std::vector<std::string> out;
    for (const auto& chunk : chunks) {
        framer.push(chunk);
        for (;;) {
            auto line = framer.next_line();
            EXPECT_TRUE(line) << line.error();
            if (!line || !*line)
                break;
            out.push_back(**line);
        }
    }
    return out;
}

TEST(LineFramer, SplitsAtLineFeedsWhateverTheChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a", "b", "\n", "c"}, {"ab"}},
        {{"one\r\ntwo\r", "\nthree\n"}, {"one", "two", "three"}},
        // Only a CR right before the LF goes; others stay for the message reader to judge.
        {{"\rx\r\r\n"}, {"\rx\r"}},
        {{"\n\n  \n"}, {"", "", "  "}},
        // Long lines leave the buffer without a copy; what follows them stays.
        {{"a\n" + std::string(100000, 'x') + "\r\nb\nc", "\n"},
         {"a", std::string(100000, 'x'), "b", "c"}},
        {{std::string(70000, 'y'), "\n" + std::string(70000, 'z') + "\n"},
         {std::string(70000, 'y'), std::string(70000, 'z')}},
        {{""}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lines_of(c.chunks), c.lines) << testing::PrintToString(c.chunks);
}

TEST(LineFramer, RestIsWhatFollowsTheLastLineFeed) {
    LineFramer framer;
    framer.push("done\npartial");
    ASSERT_EQ(framer.next_line().value(), "done");
    EXPECT_EQ(framer.next_line().value(), std::nullopt);
    EXPECT_EQ(framer.take_rest(), "partial");
    EXPECT_EQ(framer.take_rest(), "");
}

TEST(LineFramer, LinesPastTheBoundAreErrors) {
    // A line of exactly the bound passes; one byte more fails, finished or not.
    EXPECT_EQ(lines_of({"12345\n"}, 5), std::vector<std::string>{"12345"});
    // The bound counts every byte before the line feed, a carriage return too.
    EXPECT_EQ(lines_of({"1234", "\r\n"}, 5), std::vector<std::string>{"1234"});
    for (const std::vector<std::string>& chunks :
         {std::vector<std::string>{"123456\n"}, {"ok\n123", "456"}, {"123", "4", "56"}}) {
        LineFramer framer(5);
        util::Result<std::optional<std::string>> line = std::optional<std::string>{};
        for (const auto& chunk : chunks) {
            framer.push(chunk);
            do {
                line = framer.next_line();
            } while (line && *line);
            if (!line)
                break;
        }
        ASSERT_FALSE(line) << testing::PrintToString(chunks);
        EXPECT_EQ(line.error(), "line longer than 5 bytes");
    }
}

TEST(LineFramer, ALongLineArrivingInSmallPiecesIsReadWhole) {
    const std::string big(3'000'000, 'x');
    LineFramer framer;
    for (std::size_t at = 0; at < big.size(); at += 8192) {
        framer.push(std::string_view(big).substr(at, 8192));
        ASSERT_EQ(framer.next_line().value(), std::nullopt);
    }
    framer.push("\nnext");
    EXPECT_EQ(framer.next_line().value(), big);
    EXPECT_EQ(framer.take_rest(), "next");
}

TEST(LineFramer, BoundSetting) {
    using network::kDefaultMaxLineBytes;
    using network::max_line_bytes_from;
    EXPECT_GE(kDefaultMaxLineBytes, std::size_t{1} << 30);
    EXPECT_EQ(max_line_bytes_from(std::nullopt), kDefaultMaxLineBytes);
    EXPECT_EQ(max_line_bytes_from("4096"), 4096U);
    for (const char* bad : {"", "0", "-1", "12k", " 5", "99999999999999999999999"})
        EXPECT_EQ(max_line_bytes_from(bad), kDefaultMaxLineBytes) << bad;
}

}  // namespace
