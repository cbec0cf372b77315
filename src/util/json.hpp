#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

/// A small JSON reader that keeps what the canonical formats need and general libraries drop:
/// members in their written order (so duplicates can be reported), numbers as their exact
/// source text (so u64 stays exact and fractions or exponents can be refused), and the
/// position where each value ends (for error texts). Writing goes through `Writer`, whose
/// escaping is the one every node must produce byte for byte.
namespace util::json {

/// A place in the source text: 1-based line, column = characters consumed on that line.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

enum class Kind { null, boolean, number, string, array, object };

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
    Kind kind = Kind::null;
    bool boolean = false;
    /// Decoded contents of a string, or the exact source token of a number.
    std::string text;
    std::vector<Value> items;
    /// Object members in source order; a repeated key appears twice.
    std::vector<Member> members;
    /// Where reading stopped after this value.
    Position end;

    // Declared here and defaulted in json.cpp: clang with libstdc++ cannot otherwise decide
    // whether a Value is default-constructible while `members` (pairs holding a Value) is
    // still being instantiated.
    Value();

    bool is_object() const { return kind == Kind::object; }
    bool is_array() const { return kind == Kind::array; }
    bool is_string() const { return kind == Kind::string; }
    /// First member named `key`, or nullptr.
    const Value* find(std::string_view key) const;
};

/// Parses one JSON document (whitespace around it allowed). Strings must be valid UTF-8.
/// Errors read like "EOF while parsing an object at line 1 column 7".
Result<Value> parse(std::string_view text);

/// Bounds for reading text from an untrusted sender.
struct ReadLimits {
    /// The most values held at once; beyond it reading stops with an error. A value costs far
    /// more memory than its shortest text ("0," is two bytes), so this is what keeps the memory a
    /// document takes proportional to its length.
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    /// Called with each item of an array that is a member value of the top-level object, with
    /// that member's name, as soon as the item is read. Returning true takes the item: it is not
    /// kept in the array and no longer counts against max_values, so a long list can be consumed
    /// one item at a time. An error ends reading with that text.
    std::function<Result<bool>(std::string_view member, Value& item)> take_item;
    /// The same for the items of a top-level array: a file that is one long list is read
    /// one item at a time.
    std::function<Result<bool>(Value& item)> take_top_level_item;
};

/// `parse` within `limits`.
Result<Value> parse(std::string_view text, const ReadLimits& limits);

/// Appends " at line L column C" to a message.
std::string at(std::string_view message, Position pos);

/// Short description of a value for type errors, e.g. `string "abc"` or `integer \`-1\``.
std::string describe(const Value& v);

/// Reads an unsigned 64-bit integer: only a plain non-negative integer token in range.
Result<std::uint64_t> read_u64(const Value& v);
/// Reads a signed 64-bit integer.
Result<std::int64_t> read_i64(const Value& v);
/// Reads `true` or `false`.
Result<bool> read_bool(const Value& v);
/// Reads a string.
Result<std::string> read_string(const Value& v);

/// Appends a JSON string literal with the canonical escaping: `"` and `\` escaped, the five
/// short escapes \b \t \n \f \r, other controls below U+0020 as \u00xx (lower-case hex),
/// everything else (slash, DEL, non-ASCII) as raw bytes.
void append_string(std::string& out, std::string_view s);

/// Streaming writer in either the compact form (no whitespace) or the indented form
/// (two spaces, one member per line, `"key": value`, empty containers as `{}` and `[]`).
class Writer {
public:
    explicit Writer(bool indented = false) : m_indented(indented) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void boolean(bool v);
    void null();
    /// A value already in JSON form (for example a decimal of a wider integer).
    void raw(std::string_view json);
    /// A value given as the compact text of another Writer, laid out as this writer lays out
    /// values: the same text a writer of this form would have made from the same calls. Copies
    /// the compact text as it is into a compact writer; re-lays it out, without parsing it,
    /// into an indented one.
    void compact_value(std::string_view compact);

    const std::string& str() const { return m_out; }
    /// What was written since the last take; the writer goes on where it was, so a long text
    /// can be taken piece by piece.
    std::string take() {
        std::string out = std::move(m_out);
        m_out.clear();
        return out;
    }

private:
    void before_value();
    void newline();

    struct Frame {
        bool object;
        std::size_t count;
    };
    bool m_indented;
    bool m_after_key = false;
    std::vector<Frame> m_stack;
    std::string m_out;
};

}  // namespace util::json
