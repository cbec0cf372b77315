/*
 * Tests the JSON writer and reader: string escaping, compact and two-space indented layout, and
 * re-laying compact text into a writer. On the read side it covers member order, duplicates and
 * number text, error messages with positions, nesting and value limits, a callback that takes
 * top-level list items, and strict u64 reading. escaped returns the quoted form of a single string
 * through append_string.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using util::json::Kind;

std::string escaped(std::string_view s) {
    std::string out;
    util::json::append_string(out, s);
    return out;
}

TEST(JsonWrite, EscapesExactlyTheCanonicalSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"/", R"("/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escaped(c.in), c.out);
}

// compact_value takes compact text and must produce exactly what the direct calls would: in
// compact and indented writers, and both at the top and nested after a sibling, where a comma and
// indentation come first.
TEST(JsonWrite, CompactTextIsLaidOutAsTheWriterWouldHaveWrittenIt) {
    using util::json::Writer;
    // Each case writes one value through a writer's calls.
    const std::vector<std::function<void(Writer&)>> values = {
        [](Writer& w) { w.u64(7); },
        [](Writer& w) { w.string("plain"); },
        // Strings holding the characters that lay out the text stay as they are.
        [](Writer& w) { w.string("a\"b{,:}[]\\ \n x\xc3\xa9"); },
        [](Writer& w) {
            w.begin_object();
            w.end_object();
        },
        [](Writer& w) {
            w.begin_object();
            w.key("k\"e,y:");
            w.begin_array();
            w.end_array();
            w.key("list");
            w.begin_array();
            w.i64(-3);
            w.begin_object();
            w.key("deep");
            w.begin_array();
            w.null();
            w.boolean(false);
            w.begin_object();
            w.end_object();
            w.end_array();
            w.end_object();
            w.string("}");
            w.end_array();
            w.key("z");
            w.string("\\");
            w.end_object();
        },
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A writer built without an argument is compact, so its str() is the text fed to
        // compact_value below.
        Writer compact;
        values[i](compact);
        // At the top, and as the second item of an array inside an object.
        for (const bool nested : {false, true}) {
            auto around = [&](Writer& w, const std::function<void(Writer&)>& value) {
                if (nested) {
                    w.begin_object();
                    w.key("items");
                    w.begin_array();
                    w.u64(1);
                }
                value(w);
                if (nested) {
                    w.end_array();
                    w.end_object();
                }
            };
            for (const bool indented : {false, true}) {
                Writer direct(indented);
                around(direct, values[i]);
                Writer relaid(indented);
                // Only text reaches the writer, so structure comes from the text alone, and
                // braces, commas, colons and quotes inside strings must not be read as structure.
                around(relaid, [&](Writer& w) { w.compact_value(compact.str()); });
                EXPECT_EQ(relaid.str(), direct.str()) << i << nested << indented;
            }
        }
    }
}

// Indented output uses two spaces per level, ": " after keys and one item per line, with empty
// containers staying as [] on one line. Compact output has no spaces and prints the full uint64
// range.
TEST(JsonWrite, IndentedLayoutUsesTwoSpacesAndEmptyContainers) {
    util::json::Writer w(true);
    w.begin_object();
    w.key("a");
    w.u64(1);
    w.key("list");
    w.begin_array();
    w.end_array();
    w.key("obj");
    w.begin_object();
    w.key("x");
    w.i64(-5);
    w.end_object();
    w.key("items");
    w.begin_array();
    w.boolean(true);
    w.null();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.str(),
              "{\n  \"a\": 1,\n  \"list\": [],\n  \"obj\": {\n    \"x\": -5\n  },\n"
              "  \"items\": [\n    true,\n    null\n  ]\n}");

    util::json::Writer c;
    c.begin_object();
    c.key("a");
    c.begin_array();
    c.u64(18446744073709551615ull);
    c.string("s");
    c.end_array();
    c.end_object();
    EXPECT_EQ(c.str(), R"({"a":[18446744073709551615,"s"]})");
}

TEST(JsonRead, KeepsMemberOrderDuplicatesAndNumberText) {
    auto v = util::json::parse(R"( {"b": 1.50, "a": [true, null], "b": "x\u00e9\ud83d\ude00"} )");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].first, "b");
    EXPECT_EQ(v->members[0].second.text, "1.50");
    EXPECT_EQ(v->members[1].second.items.size(), 2u);
    EXPECT_EQ(v->members[2].second.text, "x\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v->find("b"), &v->members[0].second);
}

// Errors give a 1-based line and the column of the character where parsing stopped, or 0 when
// nothing was read. A leading zero ends the number, so "01" fails as trailing characters.
TEST(JsonRead, RejectsMalformedTextWithPosition) {
    struct Case {
        std::string in;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"01", "trailing characters at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto v = util::json::parse(c.in);
        ASSERT_FALSE(v) << c.in;
        EXPECT_EQ(v.error(), c.error) << c.in;
    }
}

TEST(JsonRead, DeepNestingIsRefusedNotOverflowed) {
    // Nesting depth is bounded, so a long run of opening brackets yields an error result instead
    // of exhausting the stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(util::json::parse(deep));
}

TEST(JsonRead, LimitsBoundValuesHeldAndHandOutTopLevelListItems) {
    util::json::ReadLimits limits;
    // max_values counts the values held at the same moment, containers included.
    limits.max_values = 5;
    // Five values in all (the object, the array and three numbers) fit; a sixth does not.
    EXPECT_TRUE(util::json::parse(R"({"a":[1,2,3]})", limits));
    auto over = util::json::parse(R"({"a":[1,2,3,4]})", limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "more than 5 values held at once at line 1 column 12");

    // Items taken by the callback are no longer held, so a long list fits in a small budget;
    // only items of a list that is a member of the top-level object are offered.
    std::vector<std::string> seen;
    // take_item is offered each item of a list that is a direct member of the top-level object,
    // with that member's name. true takes the item so it is no longer held, false keeps it in the
    // list, and a failure aborts the parse with its message.
    limits.take_item = [&](std::string_view member, util::json::Value& item) -> util::Result<bool> {
        seen.push_back(std::string(member) + "=" + item.text);
        if (item.text == "bad")
            return util::fail("refused " + item.text);
        return member == "a";
    };
    auto v = util::json::parse(R"({"a":[1,2,3,4,5,6,7,8],"b":[9],"c":{"d":[10]}})", limits);
    ASSERT_FALSE(v);  // "b" keeps its item, and the whole document needs more than 5 values
    seen.clear();
    // Every item of "a" is taken, so the list ends empty and only a few values are ever held at
    // once.
    v = util::json::parse(R"({"a":[1,2,3,4,5,6,7,8]})", limits);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->members[0].second.items.empty());
    EXPECT_EQ(seen.size(), 8U);
    limits.max_values = 100;
    seen.clear();
    // With a larger budget, b's item is offered and kept, the list nested under c is never
    // offered, and e's item is itself a list, so its text is empty.
    v = util::json::parse(R"({"b":[9],"c":{"d":[10]},"e":[[11]]})", limits);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(seen, (std::vector<std::string>{"b=9", "e="}));
    EXPECT_EQ(v->find("b")->items.size(), 1U);
    // The callback's failure text becomes the parse error unchanged.
    auto refused = util::json::parse(R"({"a":[1,"bad",3]})", limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused bad");
}

// Every input parses, but read_u64 accepts only plain non-negative integer text up to 2^64-1. One
// past that, negatives, fractions, exponents, strings and booleans all fail.
TEST(JsonRead, U64AcceptsOnlyPlainIntegersInRange) {
    struct Case {
        std::string in;
        bool ok;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"1.5", false, 0},
        {"1e3", false, 0},
        {"\"5\"", false, 0},
        {"true", false, 0},
    };
    for (const auto& c : cases) {
        auto v = util::json::parse(c.in);
        ASSERT_TRUE(v) << c.in;
        auto n = util::json::read_u64(*v);
        EXPECT_EQ(bool(n), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(*n, c.value);
        }
    }
    // The u64 error names the rejected value and the expected type, then adds the position.
    EXPECT_EQ(util::json::read_u64(*util::json::parse("-1")).error(),
              "invalid value: integer `-1`, expected u64 at line 1 column 2");
}

}  // namespace
