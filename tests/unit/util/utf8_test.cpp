#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc0\xaf", false},          // overlong slash
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xe2\x82", false},          // truncated
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"plain \xc3\xa9\xf0\x9f\x98\x80", "plain \xc3\xa9\xf0\x9f\x98\x80"},
        {"\xff\xfe", fffd + fffd},
        {"a\xc0\xaf"
         "b",
         "a" + fffd + fffd + "b"},
        {"\xed\xa0\x80", fffd + fffd + fffd},
        {"x\xe2\x82", "x" + fffd + fffd},
        {std::string("\0\xff", 2), std::string("\0", 1) + fffd},
    };
    for (const auto& c : cases) {
        const std::string out = util::to_valid_utf8(c.text);
        EXPECT_EQ(out, c.want) << c.text;
        EXPECT_TRUE(util::is_valid_utf8(out)) << c.text;
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(util::trim_unicode_whitespace(" \t\n x y \r\n"), "x y");
    EXPECT_EQ(util::trim_unicode_whitespace("\xe2\x80\x83x\xe3\x80\x80"), "x");
    EXPECT_EQ(util::trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // ZWSP stays
    EXPECT_EQ(util::trim_unicode_whitespace("   "), "");
}

}  // namespace
