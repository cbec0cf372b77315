#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/hex.hpp"

/// Fixed-width unsigned integers as little-endian arrays of 64-bit limbs: the bottom layer of
/// the field arithmetic. Everything here is constexpr so that curve constants can be derived
/// from the modulus at compile time.
namespace precompiles {

__extension__ using Uint128 = unsigned __int128;

template <std::size_t N>
using Limbs = std::array<std::uint64_t, N>;

/// a + b + carry; carry becomes the carry out (0 or 1).
constexpr std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
    const Uint128 s = Uint128{a} + b + carry;
    carry = static_cast<std::uint64_t>(s >> 64);
    return static_cast<std::uint64_t>(s);
}

/// a - b - borrow; borrow becomes the borrow out (0 or 1).
constexpr std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
    const Uint128 d = Uint128{a} - b - borrow;
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    return static_cast<std::uint64_t>(d);
}

/// r = a + b, returns the carry out.
template <std::size_t N>
constexpr std::uint64_t add_limbs(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < N; ++i)
        r[i] = add_carry(a[i], b[i], carry);
    return carry;
}

/// r = a - b, returns the borrow out.
template <std::size_t N>
constexpr std::uint64_t sub_limbs(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < N; ++i)
        r[i] = sub_borrow(a[i], b[i], borrow);
    return borrow;
}

template <std::size_t N>
constexpr bool less_than(const Limbs<N>& a, const Limbs<N>& b) {
    for (std::size_t i = N; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

template <std::size_t N>
constexpr bool is_zero(const Limbs<N>& a) {
    std::uint64_t acc = 0;
    for (auto l : a)
        acc |= l;
    return acc == 0;
}

/// Shift right by one bit, with `top` shifted into the highest bit.
template <std::size_t N>
constexpr void shift_right1(Limbs<N>& a, std::uint64_t top = 0) {
    for (std::size_t i = 0; i + 1 < N; ++i)
        a[i] = (a[i] >> 1) | (a[i + 1] << 63);
    a[N - 1] = (a[N - 1] >> 1) | (top << 63);
}

template <std::size_t N>
constexpr bool bit(const Limbs<N>& a, std::size_t i) {
    return ((a[i / 64] >> (i % 64)) & 1) != 0;
}

/// Index of the highest set bit plus one (0 for zero).
template <std::size_t N>
constexpr std::size_t bit_length(const Limbs<N>& a) {
    for (std::size_t i = N; i-- > 0;) {
        if (a[i] != 0)
            return i * 64 + 64 - static_cast<std::size_t>(__builtin_clzll(a[i]));
    }
    return 0;
}

/// Parses a hex constant (optional 0x prefix, at most 16*N digits). Used for constants only;
/// a bad digit stops constant evaluation.
template <std::size_t N>
constexpr Limbs<N> limbs_from_hex(std::string_view hex) {
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex.remove_prefix(2);
    Limbs<N> r{};
    std::size_t nibble = 0;
    for (std::size_t i = hex.size(); i-- > 0; ++nibble) {
        const char c = hex[i];
        const int digit = util::hex_digit_value(c);
        if (digit < 0)
            throw "bad hex digit in constant";
        const auto d = static_cast<std::uint64_t>(digit);
        if (nibble >= 16 * N)
            throw "hex constant too long";
        r[nibble / 16] |= d << (4 * (nibble % 16));
    }
    return r;
}

/// Reads `8*N` big-endian bytes.
template <std::size_t N>
constexpr Limbs<N> limbs_from_be(const std::uint8_t* p) {
    Limbs<N> r{};
    for (std::size_t i = 0; i < N; ++i) {
        std::uint64_t w = 0;
        for (std::size_t j = 0; j < 8; ++j)
            w = (w << 8) | p[8 * i + j];
        r[N - 1 - i] = w;
    }
    return r;
}

/// Writes `8*N` big-endian bytes.
template <std::size_t N>
constexpr void limbs_to_be(const Limbs<N>& a, std::uint8_t* p) {
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t w = a[N - 1 - i];
        for (std::size_t j = 0; j < 8; ++j)
            p[8 * i + j] = static_cast<std::uint8_t>(w >> (56 - 8 * j));
    }
}

/// a / d for a small divisor, exact division expected by the callers.
template <std::size_t N>
constexpr Limbs<N> div_small(const Limbs<N>& a, std::uint64_t d) {
    Limbs<N> q{};
    Uint128 rem = 0;
    for (std::size_t i = N; i-- > 0;) {
        const Uint128 cur = (rem << 64) | a[i];
        q[i] = static_cast<std::uint64_t>(cur / d);
        rem = cur % d;
    }
    return q;
}

/// a + small, a - small (no overflow expected by the callers).
template <std::size_t N>
constexpr Limbs<N> add_small(const Limbs<N>& a, std::uint64_t s) {
    Limbs<N> b{};
    b[0] = s;
    Limbs<N> r{};
    add_limbs(r, a, b);
    return r;
}

template <std::size_t N>
constexpr Limbs<N> sub_small(const Limbs<N>& a, std::uint64_t s) {
    Limbs<N> b{};
    b[0] = s;
    Limbs<N> r{};
    sub_limbs(r, a, b);
    return r;
}

}  // namespace precompiles
