/*
 * Checks the hex helpers: encoding writes lower case, decoding takes either case and the empty
 * string, and errors report their kind, character and position. from_hex_exact fills a fixed-size
 * buffer only from exactly two digits per byte.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(Hex, RoundTripsAndAcceptsBothCases) {
    const util::Bytes bytes{0x00, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(util::to_hex(bytes), "007f80abff");
    EXPECT_EQ(util::from_hex("007F80ABff"), bytes);
    EXPECT_EQ(util::from_hex(""), util::Bytes{});
}

// Odd length is reported first, so "zz1" gives odd_length despite its bad first character;
// positions count from zero, so the 'g' is at 5.
TEST(Hex, ReportsOddLengthBeforeBadCharacters) {
    util::HexError e{};
    EXPECT_FALSE(util::from_hex("zz1", &e));
    EXPECT_EQ(e.kind, util::HexError::Kind::odd_length);

    EXPECT_FALSE(util::from_hex("00112g", &e));
    EXPECT_EQ(e.kind, util::HexError::Kind::invalid_character);
    EXPECT_EQ(e.character, 'g');
    EXPECT_EQ(e.position, 5u);
}

TEST(Hex, ErrorTextsQuoteTheCharacterAsValidUtf8) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"abc", "Odd number of digits"},
        {"00g0", "Invalid character 'g' at position 2"},
        {"0'", "Invalid character '\\'' at position 1"},
        {"0\n", "Invalid character '\\n' at position 1"},
        {std::string("0\x01", 2), "Invalid character '\\u{1}' at position 1"},
        {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
        {"0\xe9", "Invalid character '\xc3\xa9' at position 1"},
    };
    for (const auto& c : cases) {
        util::HexError e{};
        ASSERT_FALSE(util::from_hex(c.text, &e));
        EXPECT_EQ(util::describe(e), c.message);
    }
}

}  // namespace

// The text must hold exactly two digits per buffer byte: shorter, longer, a 0x prefix and empty
// text all fail.
TEST(Hex, ExactDecodingWantsTwoDigitsPerByteAndNothingElse) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    const Case cases[] = {
        {"00ff7A", true},  {"00ff7", false},  {"00ff7a0", false}, {"00ff7a00", false},
        {"0xff7a", false}, {"00fg7a", false}, {"", false},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 3> out{};
        EXPECT_EQ(util::from_hex_exact(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0x00, 0xff, 0x7a}));
        }
    }
}
