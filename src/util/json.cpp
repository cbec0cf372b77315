#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/hex.hpp"

namespace util::json {

Value::Value() = default;

namespace {

class Parser {
public:
    explicit Parser(std::string_view text, const ReadLimits* limits = nullptr)
        : m_text(text), m_limits(limits) {}

    Result<Value> document() {
        skip_ws();
        auto v = value(0);
        if (!v)
            return v;
        skip_ws();
        if (m_pos != m_text.size()) {
            advance();
            return error("trailing characters");
        }
        return v;
    }

private:
    static constexpr int kMaxDepth = 128;

    bool eof() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    void advance() {
        if (m_text[m_pos] == '\n') {
            ++m_where.line;
            m_where.column = 0;
        } else {
            ++m_where.column;
        }
        ++m_pos;
    }

    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }

    tl::unexpected<std::string> error(std::string_view message) const {
        return fail(at(message, m_where));
    }

    Result<Value> value(int depth) {
        if (eof())
            return error("EOF while parsing a value");
        if (m_limits) {
            if (m_values >= m_limits->max_values)
                return error("more than " + std::to_string(m_limits->max_values) +
                             " values held at once");
            ++m_values;
        }
        const char c = peek();
        Value v;
        switch (c) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"': {
                advance();
                auto s = string_body();
                if (!s)
                    return tl::unexpected(s.error());
                v.kind = Kind::string;
                v.text = std::move(*s);
                break;
            }
            case 't':
            case 'f':
            case 'n': {
                const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                for (char expected : word) {
                    if (eof())
                        return error("EOF while parsing a value");
                    if (peek() != expected) {
                        advance();
                        return error("expected ident");
                    }
                    advance();
                }
                v.kind = c == 'n' ? Kind::null : Kind::boolean;
                v.boolean = c == 't';
                break;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = number();
                    if (!n)
                        return tl::unexpected(n.error());
                    v.kind = Kind::number;
                    v.text = std::move(*n);
                    break;
                }
                advance();
                return error("expected value");
        }
        v.end = m_where;
        return v;
    }

    Result<std::string> number() {
        const std::size_t start = m_pos;
        auto digits = [&] {
            std::size_t n = 0;
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        if (peek() == '-')
            advance();
        if (eof())
            return error("EOF while parsing a value");
        if (peek() == '0') {
            advance();
        } else if (digits() == 0) {
            advance();
            return error("invalid number");
        }
        if (!eof() && peek() == '.') {
            advance();
            if (digits() == 0)
                return error(eof() ? "EOF while parsing a value" : "invalid number");
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!eof() && (peek() == '+' || peek() == '-'))
                advance();
            if (digits() == 0)
                return error(eof() ? "EOF while parsing a value" : "invalid number");
        }
        return std::string(m_text.substr(start, m_pos - start));
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof())
                return error("EOF while parsing a string");
            const int d = hex_digit_value(peek());
            advance();
            if (d < 0)
                return error("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        return v;
    }

    /// Length of the UTF-8 sequence starting at m_pos, or 0 when it is not well formed.
    std::size_t utf8_length() const {
        const auto b = [&](std::size_t i) {
            return m_pos + i < m_text.size() ? static_cast<unsigned char>(m_text[m_pos + i]) : 0u;
        };
        const unsigned c0 = b(0);
        auto cont = [&](std::size_t i) { return (b(i) & 0xC0u) == 0x80u; };
        if (c0 >= 0xC2 && c0 <= 0xDF)
            return cont(1) ? 2 : 0;
        if (c0 >= 0xE0 && c0 <= 0xEF) {
            const unsigned c1 = b(1);
            if (c0 == 0xE0 && c1 < 0xA0)
                return 0;
            if (c0 == 0xED && c1 > 0x9F)
                return 0;
            return cont(1) && cont(2) ? 3 : 0;
        }
        if (c0 >= 0xF0 && c0 <= 0xF4) {
            const unsigned c1 = b(1);
            if (c0 == 0xF0 && c1 < 0x90)
                return 0;
            if (c0 == 0xF4 && c1 > 0x8F)
                return 0;
            return cont(1) && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    /// Reads the rest of a string after its opening quote.
    Result<std::string> string_body() {
        std::string out;
        while (true) {
            // Plain ASCII (no quote, backslash or control character) is copied as one run:
            // hashes and keys are nothing else. It holds no newline, so only the column moves.
            std::size_t run = m_pos;
            while (run < m_text.size()) {
                const auto b = static_cast<unsigned char>(m_text[run]);
                if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\')
                    break;
                ++run;
            }
            if (run > m_pos) {
                out.append(m_text.substr(m_pos, run - m_pos));
                m_where.column += run - m_pos;
                m_pos = run;
            }
            if (eof())
                return error("EOF while parsing a string");
            const char c = peek();
            const auto uc = static_cast<unsigned char>(c);
            if (c == '"') {
                advance();
                return out;
            }
            if (uc < 0x20) {
                advance();
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (eof())
                    return error("EOF while parsing a string");
                const char e = peek();
                advance();
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        auto hi = hex4();
                        if (!hi)
                            return tl::unexpected(hi.error());
                        std::uint32_t cp = *hi;
                        if (cp >= 0xDC00 && cp <= 0xDFFF)
                            return error("lone leading surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (eof() || peek() != '\\')
                                return error("unexpected end of hex escape");
                            advance();
                            if (eof() || peek() != 'u')
                                return error("unexpected end of hex escape");
                            advance();
                            auto lo = hex4();
                            if (!lo)
                                return tl::unexpected(lo.error());
                            if (*lo < 0xDC00 || *lo > 0xDFFF)
                                return error("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default:
                        return error("invalid escape");
                }
                continue;
            }
            if (uc < 0x80) {
                out += c;
                advance();
                continue;
            }
            const std::size_t n = utf8_length();
            if (n == 0) {
                advance();
                return error("invalid unicode code point");
            }
            out.append(m_text.substr(m_pos, n));
            for (std::size_t i = 0; i < n; ++i)
                advance();
        }
    }

    Result<Value> array(int depth) {
        if (depth >= kMaxDepth)
            return error("recursion limit exceeded");
        advance();
        Value v;
        v.kind = Kind::array;
        skip_ws();
        if (eof())
            return error("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            v.end = m_where;
            return v;
        }
        // Items of a member value of the top-level object may be handed out one at a time.
        const bool offer = m_limits && m_limits->take_item && depth == 1 && m_member != nullptr;
        const bool offer_top = m_limits && m_limits->take_top_level_item && depth == 0;
        while (true) {
            skip_ws();
            const std::size_t held_before = m_values;
            auto item = value(depth + 1);
            if (!item)
                return item;
            bool keep = true;
            if (offer || offer_top) {
                auto taken = offer ? m_limits->take_item(*m_member, *item)
                                   : m_limits->take_top_level_item(*item);
                if (!taken)
                    return tl::unexpected(taken.error());
                keep = !*taken;
            }
            if (keep)
                v.items.push_back(std::move(*item));
            else
                m_values = held_before;
            skip_ws();
            if (eof())
                return error("EOF while parsing a list");
            const char c = peek();
            advance();
            if (c == ']')
                break;
            if (c != ',')
                return error("expected `,` or `]`");
        }
        v.end = m_where;
        return v;
    }

    Result<Value> object(int depth) {
        if (depth >= kMaxDepth)
            return error("recursion limit exceeded");
        advance();
        Value v;
        v.kind = Kind::object;
        skip_ws();
        if (eof())
            return error("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            v.end = m_where;
            return v;
        }
        while (true) {
            skip_ws();
            if (eof())
                return error("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                return error("key must be a string");
            }
            advance();
            auto key = string_body();
            if (!key)
                return tl::unexpected(key.error());
            skip_ws();
            if (eof())
                return error("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return error("expected `:`");
            }
            advance();
            skip_ws();
            if (depth == 0)
                m_member = &*key;
            auto item = value(depth + 1);
            if (depth == 0)
                m_member = nullptr;
            if (!item)
                return item;
            v.members.emplace_back(std::move(*key), std::move(*item));
            skip_ws();
            if (eof())
                return error("EOF while parsing an object");
            const char c = peek();
            advance();
            if (c == '}')
                break;
            if (c != ',')
                return error("expected `,` or `}`");
        }
        v.end = m_where;
        return v;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    Position m_where;
    const ReadLimits* m_limits = nullptr;
    /// Values read and still held (only counted under limits).
    std::size_t m_values = 0;
    /// The name of the top-level member whose value is being read.
    const std::string* m_member = nullptr;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

Result<Value> parse(std::string_view text) {
    return Parser(text).document();
}

Result<Value> parse(std::string_view text, const ReadLimits& limits) {
    return Parser(text, &limits).document();
}

std::string at(std::string_view message, Position pos) {
    std::string out(message);
    out += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::number: {
            const bool integral = v.text.find_first_of(".eE") == std::string::npos;
            return (integral ? "integer `" : "floating point `") + v.text + "`";
        }
        case Kind::string: {
            std::string out = "string ";
            append_string(out, v.text);
            return out;
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

namespace {
tl::unexpected<std::string> type_error(const Value& v, std::string_view expected) {
    return fail(at("invalid type: " + describe(v) + ", expected " + std::string(expected), v.end));
}

/// An integer of the right kind whose value is out of range for the target type.
tl::unexpected<std::string> value_error(const Value& v, std::string_view expected) {
    return fail(at("invalid value: " + describe(v) + ", expected " + std::string(expected), v.end));
}

bool is_integer_token(const Value& v) {
    return v.kind == Kind::number && v.text.find_first_of(".eE") == std::string::npos;
}
}  // namespace

Result<std::uint64_t> read_u64(const Value& v) {
    if (!is_integer_token(v))
        return type_error(v, "u64");
    std::uint64_t out = 0;
    const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size())
        return value_error(v, "u64");
    return out;
}

Result<std::int64_t> read_i64(const Value& v) {
    if (!is_integer_token(v))
        return type_error(v, "i64");
    std::int64_t out = 0;
    const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size())
        return value_error(v, "i64");
    return out;
}

Result<bool> read_bool(const Value& v) {
    if (v.kind != Kind::boolean)
        return type_error(v, "a boolean");
    return v.boolean;
}

Result<std::string> read_string(const Value& v) {
    if (v.kind != Kind::string)
        return type_error(v, "a string");
    return v.text;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Text that needs no escape (nearly all of it) is copied whole.
    const auto plain = [](char c) {
        const auto uc = static_cast<unsigned char>(c);
        return uc >= 0x20 && c != '"' && c != '\\';
    };
    if (std::all_of(s.begin(), s.end(), plain)) {
        out += s;
        out += '"';
        return;
    }
    for (const char c : s) {
        const auto uc = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (uc < 0x20) {
                    out += "\\u00";
                    out += kHex[uc >> 4];
                    out += kHex[uc & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void Writer::newline() {
    m_out += '\n';
    m_out.append(2 * m_stack.size(), ' ');
}

void Writer::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_stack.empty())
        return;
    Frame& f = m_stack.back();
    if (f.count++ > 0)
        m_out += ',';
    if (m_indented)
        newline();
}

void Writer::begin_object() {
    before_value();
    m_out += '{';
    m_stack.push_back({true, 0});
}

void Writer::end_object() {
    const bool had_members = m_stack.back().count > 0;
    m_stack.pop_back();
    if (m_indented && had_members)
        newline();
    m_out += '}';
}

void Writer::begin_array() {
    before_value();
    m_out += '[';
    m_stack.push_back({false, 0});
}

void Writer::end_array() {
    const bool had_items = m_stack.back().count > 0;
    m_stack.pop_back();
    if (m_indented && had_items)
        newline();
    m_out += ']';
}

void Writer::key(std::string_view k) {
    before_value();
    append_string(m_out, k);
    m_out += m_indented ? ": " : ":";
    m_after_key = true;
}

void Writer::string(std::string_view s) {
    before_value();
    append_string(m_out, s);
}

void Writer::u64(std::uint64_t v) {
    before_value();
    m_out += std::to_string(v);
}

void Writer::i64(std::int64_t v) {
    before_value();
    m_out += std::to_string(v);
}

void Writer::boolean(bool v) {
    before_value();
    m_out += v ? "true" : "false";
}

void Writer::null() {
    before_value();
    m_out += "null";
}

void Writer::raw(std::string_view json) {
    before_value();
    m_out += json;
}

void Writer::compact_value(std::string_view compact) {
    before_value();
    if (!m_indented) {
        m_out += compact;
        return;
    }
    std::size_t depth = m_stack.size();
    auto line = [&] {
        m_out += '\n';
        m_out.append(2 * depth, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // A string goes over as it is, escapes included.
                std::size_t end = i + 1;
                while (end < compact.size() && compact[end] != '"')
                    end += compact[end] == '\\' ? std::size_t{2} : std::size_t{1};
                end = std::min(end, compact.size() - 1);
                m_out.append(compact.substr(i, end - i + 1));
                i = end;
                break;
            }
            case '{':
            case '[':
                m_out += c;
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    m_out += compact[++i];
                } else {
                    ++depth;
                    line();
                }
                break;
            case '}':
            case ']':
                if (depth > 0)
                    --depth;
                line();
                m_out += c;
                break;
            case ',':
                m_out += ',';
                line();
                break;
            case ':':
                m_out += ": ";
                break;
            default:
                m_out += c;
        }
    }
}

}  // namespace util::json
