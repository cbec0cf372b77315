#pragma once

#include <string>
#include <string_view>

namespace util {

/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// The text with every byte that begins no well-formed sequence replaced by U+FFFD, so that
/// bytes from outside (a raw request target) can be echoed in a JSON reply.
std::string to_valid_utf8(std::string_view text);

/// The text without leading and trailing Unicode white space (the White_Space property:
/// ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000). The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace util
