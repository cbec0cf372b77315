#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/json.hpp"
#include "util/utf8.hpp"

/// Helpers shared by the fuzz targets: the input as text, and checks that abort (so libFuzzer
/// keeps the input as a finding) with a line that says which property broke.
namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

/// Every reply a client or peer gets must be JSON text our own reader accepts (and so UTF-8).
inline void check_json(std::string_view text, const char* what) {
    check(util::is_valid_utf8(text), what);
    check(util::json::parse(text).has_value(), what);
}

}  // namespace fuzz
