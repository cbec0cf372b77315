#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Bytes = std::vector<std::uint8_t>;

/// Lower-case hex of the bytes, without prefix.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// Value of one hex digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// Why a hex text could not be decoded.
struct HexError {
    enum class Kind { odd_length, invalid_character };
    Kind kind;
    char character = 0;        ///< the offending character (invalid_character only)
    std::size_t position = 0;  ///< its zero-based byte position
};

/// The decoder's message: "Odd number of digits", or "Invalid character 'c' at position n" with
/// the byte quoted as a character (printable ASCII as itself, the usual backslash escapes,
/// other controls as \u{..}, bytes from 0xa0 up as that Latin-1 character in UTF-8, so the text
/// stays valid UTF-8 whatever the input).
std::string describe(const HexError& error);

/// `text` without its leading "0x" prefixes, however many ("0x0x12" gives "12"); only a
/// lower-case x counts, so "0X12" stays as it is. The ledger and its clients read hex this way.
constexpr std::string_view strip_0x(std::string_view text) {
    while (text.starts_with("0x"))
        text.remove_prefix(2);
    return text;
}

/// Decodes hex of either case, no prefix. Odd length is reported before any bad character.
std::optional<Bytes> from_hex(std::string_view text, HexError* error = nullptr);

/// Decodes exactly 2 * out.size() hex digits of either case, no prefix, into `out`; false (and
/// `out` unspecified) for any other length or a character that is not a hex digit.
bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace util
