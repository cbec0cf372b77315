#pragma once

#include <string>

namespace util {

/// Unsigned 128-bit integer (GCC/Clang built-in), for EVM balances and exact pool products.
__extension__ typedef unsigned __int128 Uint128;

inline constexpr Uint128 kUint128Max = ~Uint128{0};

/// Plain decimal of a 128-bit number, no leading zeros ("0" for zero).
std::string to_decimal(Uint128 value);

}  // namespace util
