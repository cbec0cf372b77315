#include "util/hex.hpp"

namespace util {

namespace {

/// A byte as a quoted character, the way the hex decoder's message names it: printable ASCII
/// as itself, the usual backslash escapes, other control characters as '\u{..}', and bytes
/// from 0xa0 up as the Latin-1 character of that code point (in UTF-8), so the text stays
/// valid UTF-8 whatever the input.
std::string quoted_char(unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "'";
    switch (c) {
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) {
                out += "\\u{";
                if (c >= 0x10)
                    out += kDigits[c >> 4];
                out += kDigits[c & 0xf];
                out += '}';
            } else if (c >= 0x80) {
                out += static_cast<char>(0xc0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3f));
            } else {
                out += static_cast<char>(c);
            }
    }
    out += '\'';
    return out;
}

}  // namespace

std::string describe(const HexError& error) {
    switch (error.kind) {
        case HexError::Kind::odd_length:
            return "Odd number of digits";
        case HexError::Kind::invalid_character:
            return "Invalid character " + quoted_char(static_cast<unsigned char>(error.character)) +
                   " at position " + std::to_string(error.position);
    }
    return {};
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return out;
}

bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size())
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<Bytes> from_hex(std::string_view text, HexError* error) {
    if (text.size() % 2 != 0) {
        if (error)
            *error = {HexError::Kind::odd_length};
        return std::nullopt;
    }
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = hex_digit_value(text[i]);
        if (v < 0) {
            if (error)
                *error = {HexError::Kind::invalid_character, text[i], i};
            return std::nullopt;
        }
        if (i % 2 == 0)
            out[i / 2] = static_cast<std::uint8_t>(v << 4);
        else
            out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | v);
    }
    return out;
}

}  // namespace util
