#include "network/line_framer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using network::LineFramer;

/// `text` cut into chunks of `size` bytes, the way a socket hands a long line over.
std::vector<std::string> chunked(const std::string& text, std::size_t size) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += size)
        chunks.push_back(text.substr(at, size));
    return chunks;
}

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
        // A long line that arrives in socket-sized pieces comes out whole; the carriage
        // return before its line feed goes even when it came in a piece of its own.
        {chunked("a\n" + std::string(300000, 'p') + "\r\nnext\n", 8192),
         {"a", std::string(300000, 'p'), "next"}},
        {chunked(std::string(200000, 'q') + "\n" + std::string(200000, 'r') + "\n", 65536),
         {std::string(200000, 'q'), std::string(200000, 'r')}},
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

    // A long unfinished last line is returned whole, however it arrived.
    const std::string tail(150000, 't');
    for (const auto& chunk : chunked("x\n" + tail, 4096)) {
        framer.push(chunk);
        while (framer.next_line().value())
            ;
    }
    EXPECT_EQ(framer.take_rest(), tail);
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
    // Bytes set aside while a long line arrives count towards the bound.
    LineFramer framer(100000);
    util::Result<std::optional<std::string>> line = std::optional<std::string>{};
    for (const auto& chunk : chunked(std::string(100001, 'z'), 8192)) {
        framer.push(chunk);
        line = framer.next_line();
        if (!line)
            break;
    }
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), "line longer than 100000 bytes");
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
