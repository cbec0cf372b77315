#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

/// The text with ASCII capitals lowered; every other byte as it is.
std::string to_lower_ascii(std::string_view text);

/// A number written as plain decimal digits that fits 64 bits; nothing for anything else (an
/// empty text, a sign, a space, an overflow).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits);

}  // namespace util
