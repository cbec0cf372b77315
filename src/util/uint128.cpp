#include "util/uint128.hpp"

#include <cstdint>
#include <limits>

namespace util {

std::string to_decimal(Uint128 value) {
    char buf[40];
    std::size_t i = sizeof buf;
    // 128-bit division is a library call; only the top digits need it.
    while (value > std::numeric_limits<std::uint64_t>::max()) {
        buf[--i] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
        value /= 10;
    }
    auto low = static_cast<std::uint64_t>(value);
    do {
        buf[--i] = static_cast<char>('0' + low % 10);
        low /= 10;
    } while (low != 0);
    return std::string(buf + i, sizeof buf - i);
}

}  // namespace util
