#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "precompiles/limbs.hpp"
#include "precompiles/modadd_x86_64.hpp"

namespace precompiles {

namespace detail {

#if defined(__x86_64__)
/// The CPU has MULX and ADCX/ADOX (set once at start-up; false until then).
extern const bool g_cpu_has_mulx_adx;
#endif

/// -p0^-1 mod 2^64 by Newton iteration (each step doubles the number of correct low bits).
constexpr std::uint64_t mont_neg_inv(std::uint64_t p0) {
    std::uint64_t inv = 1;
    for (int i = 0; i < 7; ++i)
        inv *= 2 - p0 * inv;
    return ~inv + 1;
}

/// 2^(64 N k) mod p, by repeated modular doubling starting from 1.
template <std::size_t N>
constexpr Limbs<N> pow2_mod(const Limbs<N>& p, std::size_t k) {
    Limbs<N> r{};
    r[0] = 1;
    for (std::size_t i = 0; i < 64 * N * k; ++i) {
        const std::uint64_t carry = add_limbs(r, r, r);
        if (carry != 0 || !less_than(r, p))
            sub_limbs(r, r, p);
    }
    return r;
}

__extension__ using Int128 = __int128;

/// a*f + b*g for signed 64-bit f, g as an (N+1)-limb two's complement integer.
template <std::size_t N>
constexpr Limbs<N + 1> signed_lincomb(const Limbs<N>& a, std::int64_t f, const Limbs<N>& b,
                                      std::int64_t g) {
    Limbs<N + 1> r{};
    Int128 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const Int128 s = Int128{a[i]} * f + Int128{b[i]} * g + carry;
        r[i] = static_cast<std::uint64_t>(s);
        carry = s >> 64;
    }
    r[N] = static_cast<std::uint64_t>(static_cast<std::int64_t>(carry));
    return r;
}

/// Arithmetic shift right by 31 of an (N+1)-limb two's complement integer.
template <std::size_t N>
constexpr Limbs<N + 1> shift_right31(const Limbs<N + 1>& r) {
    Limbs<N + 1> q{};
    for (std::size_t i = 0; i < N; ++i)
        q[i] = (r[i] >> 31) | (r[i + 1] << 33);
    q[N] = static_cast<std::uint64_t>(static_cast<std::int64_t>(r[N]) >> 31);
    return q;
}

template <std::size_t N>
constexpr bool negative(const Limbs<N>& r) {
    return (r[N - 1] >> 63) != 0;
}

template <std::size_t N>
constexpr Limbs<N> negate(const Limbs<N>& r) {
    Limbs<N> z{};
    Limbs<N> out{};
    sub_limbs(out, z, r);
    return out;
}

/// 33 bits of a starting at bit position pos.
template <std::size_t N>
constexpr std::uint64_t bits33(const Limbs<N>& a, std::size_t pos) {
    const std::size_t limb = pos / 64;
    const std::size_t off = pos % 64;
    std::uint64_t v = a[limb] >> off;
    if (off > 0 && limb + 1 < N)
        v |= a[limb + 1] << (64 - off);
    return v & ((std::uint64_t{1} << 33) - 1);
}

/// y^-1 mod p for 0 < y < p, or nullopt if the iteration bound is exceeded (it never is for a
/// prime p; the caller then falls back to the plain binary algorithm).
///
/// Binary GCD with the batching of T. Pornin, "Optimized Binary GCD for Modular Inversion"
/// (2020): keeps a = u y, b = v y (mod p); each outer round runs 31 binary-GCD steps on
/// 64-bit approximations of a and b (low 31 bits exact, top 33 bits of the longer one),
/// collects them in a matrix [f0 g0; f1 g1] of signed 32-bit entries, and applies it once to
/// the full-size values, dividing by 2^31 (exactly for a, b; modulo p for u, v). When a
/// reaches zero, b = gcd = 1 and v = y^-1.
template <std::size_t N>
constexpr std::optional<Limbs<N>> inverse_pornin(const Limbs<N>& y, const Limbs<N>& p,
                                                 std::uint64_t p_neg_inv) {
    Limbs<N> a = y;
    Limbs<N> b = p;
    Limbs<N> u{};
    u[0] = 1;
    Limbs<N> v{};
    constexpr std::uint64_t kLow31 = (std::uint64_t{1} << 31) - 1;
    // Divides a signed (N+1)-limb t by 2^31 modulo p and reduces into [0, p).
    auto div31_mod = [&](Limbs<N + 1> t) {
        const std::uint64_t k = (t[0] * p_neg_inv) & kLow31;
        Limbs<N + 1> kp{};
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const Uint128 m = Uint128{p[i]} * k + carry;
            kp[i] = static_cast<std::uint64_t>(m);
            carry = static_cast<std::uint64_t>(m >> 64);
        }
        kp[N] = carry;
        add_limbs(t, t, kp);
        t = shift_right31<N>(t);
        Limbs<N + 1> pw{};
        for (std::size_t i = 0; i < N; ++i)
            pw[i] = p[i];
        while (negative(t))
            add_limbs(t, t, pw);
        while (!less_than(t, pw))
            sub_limbs(t, t, pw);
        Limbs<N> r{};
        for (std::size_t i = 0; i < N; ++i)
            r[i] = t[i];
        return r;
    };
    constexpr int kMaxRounds = 2 * (2 * 64 * static_cast<int>(N) / 31 + 2);
    for (int round = 0; round < kMaxRounds; ++round) {
        if (is_zero(a)) {
            Limbs<N> one{};
            one[0] = 1;
            if (b != one)
                return std::nullopt;
            return v;
        }
        std::size_t n = bit_length(a);
        const std::size_t nb = bit_length(b);
        if (nb > n)
            n = nb;
        std::uint64_t ah = a[0];
        std::uint64_t bh = b[0];
        if (n > 64) {
            ah = (a[0] & kLow31) | (bits33(a, n - 33) << 31);
            bh = (b[0] & kLow31) | (bits33(b, n - 33) << 31);
        }
        std::int64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
        for (int j = 0; j < 31; ++j) {
            if ((ah & 1) != 0) {
                if (ah < bh) {
                    std::swap(ah, bh);
                    std::swap(f0, f1);
                    std::swap(g0, g1);
                }
                ah -= bh;
                f0 -= f1;
                g0 -= g1;
            }
            ah >>= 1;
            f1 *= 2;
            g1 *= 2;
        }
        Limbs<N + 1> na = shift_right31<N>(signed_lincomb(a, f0, b, g0));
        Limbs<N + 1> nb2 = shift_right31<N>(signed_lincomb(a, f1, b, g1));
        if (negative(na)) {
            na = negate(na);
            f0 = -f0;
            g0 = -g0;
        }
        if (negative(nb2)) {
            nb2 = negate(nb2);
            f1 = -f1;
            g1 = -g1;
        }
        for (std::size_t i = 0; i < N; ++i) {
            a[i] = na[i];
            b[i] = nb2[i];
        }
        const Limbs<N> nu = div31_mod(signed_lincomb(u, f0, v, g0));
        v = div31_mod(signed_lincomb(u, f1, v, g1));
        u = nu;
    }
    return std::nullopt;
}

/// x^e for a plain integer exponent with a fixed 4-bit window: 14 multiplications for the
/// table of x^0..x^15, then four squarings and at most one multiplication per window. `T`
/// has one(), square() and operator*.
template <typename T, std::size_t M>
constexpr T pow_window(const T& x, const Limbs<M>& e) {
    const std::size_t bits = bit_length(e);
    if (bits == 0)
        return T::one();
    std::array<T, 16> table{};
    table[0] = T::one();
    table[1] = x;
    for (std::size_t i = 2; i < 16; ++i)
        table[i] = table[i - 1] * x;
    auto digit = [&](std::size_t w) {
        std::size_t d = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            const std::size_t i = 4 * w + b;
            if (i < bits && bit(e, i))
                d |= std::size_t{1} << b;
        }
        return d;
    };
    const std::size_t windows = (bits + 3) / 4;
    T r = table[digit(windows - 1)];
    for (std::size_t w = windows - 1; w-- > 0;) {
        r = r.square().square().square().square();
        if (const std::size_t d = digit(w); d != 0)
            r = r * table[d];
    }
    return r;
}

}  // namespace detail

/// Prime field in Montgomery form over N 64-bit limbs. `P` supplies `kLimbs` and `kModulus`;
/// everything else (R mod p, R^2, R^3, -p^-1 mod 2^64) is derived here at compile time.
/// The multiplication is CIOS with the "no carry" shortcut, valid because both moduli used
/// here leave the top bit of the top limb clear (p < 2^(64N-1) - 1), so intermediate sums
/// never overflow N limbs plus one word.
template <typename P>
class MontField {
public:
    static constexpr std::size_t kLimbs = P::kLimbs;
    using Repr = Limbs<kLimbs>;
    static constexpr Repr kModulus = P::kModulus;
    static_assert(kModulus[kLimbs - 1] < (~std::uint64_t{0} >> 1) - 1, "needs a spare top bit");

    constexpr MontField() = default;

    static constexpr MontField zero() { return MontField{}; }
    static constexpr MontField one() { return from_raw(kR); }

    /// From a canonical integer; the caller guarantees a < p.
    static constexpr MontField from_canonical(const Repr& a) { return from_raw(mont_mul(a, kR2)); }
    /// From a canonical integer, or nullopt when a >= p.
    static constexpr std::optional<MontField> from_canonical_checked(const Repr& a) {
        if (!less_than(a, kModulus))
            return std::nullopt;
        return from_canonical(a);
    }
    static constexpr MontField from_u64(std::uint64_t v) {
        Repr a{};
        a[0] = v;
        return from_canonical(a);
    }
    /// From a hex constant below the modulus.
    static constexpr MontField from_hex(std::string_view hex) {
        return from_canonical(limbs_from_hex<kLimbs>(hex));
    }
    /// From 8*kLimbs big-endian bytes, or nullopt when the value is not below p.
    static std::optional<MontField> from_be(const std::uint8_t* p) {
        return from_canonical_checked(limbs_from_be<kLimbs>(p));
    }

    /// The canonical integer in [0, p).
    constexpr Repr to_canonical() const {
        Repr one{};
        one[0] = 1;
        return mont_mul(m_v, one);
    }
    void to_be(std::uint8_t* out) const { limbs_to_be(to_canonical(), out); }

    constexpr bool is_zero() const { return precompiles::is_zero(m_v); }
    constexpr bool is_one() const { return m_v == kR; }
    friend constexpr bool operator==(const MontField& a, const MontField& b) {
        return a.m_v == b.m_v;
    }

    /// Branch-free: the sum has no carry out (spare top bit), so subtract p and keep the
    /// difference unless it borrowed.
    friend constexpr MontField operator+(const MontField& a, const MontField& b) {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            MontField r;
            detail::add_mod_asm<kLimbs>(r.m_v.data(), a.m_v.data(), b.m_v.data(), kModulus.data());
            return r;
        }
#endif
        Repr sum{};
        add_limbs(sum, a.m_v, b.m_v);
        Repr diff{};
        const std::uint64_t keep_sum = 0 - sub_limbs(diff, sum, kModulus);
        MontField r;
        for (std::size_t i = 0; i < kLimbs; ++i)
            r.m_v[i] = (sum[i] & keep_sum) | (diff[i] & ~keep_sum);
        return r;
    }
    /// Branch-free: add p back under the borrow mask.
    friend constexpr MontField operator-(const MontField& a, const MontField& b) {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            MontField r;
            detail::sub_mod_asm<kLimbs>(r.m_v.data(), a.m_v.data(), b.m_v.data(), kModulus.data());
            return r;
        }
#endif
        MontField r;
        const std::uint64_t mask = 0 - sub_limbs(r.m_v, a.m_v, b.m_v);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < kLimbs; ++i)
            r.m_v[i] = add_carry(r.m_v[i], kModulus[i] & mask, carry);
        return r;
    }
    constexpr MontField operator-() const {
        return zero() - *this;
    }
    friend constexpr MontField operator*(const MontField& a, const MontField& b) {
        return from_raw(mont_mul(a.m_v, b.m_v));
    }
    MontField& operator+=(const MontField& b) {
        return *this = *this + b;
    }
    MontField& operator-=(const MontField& b) {
        return *this = *this - b;
    }
    MontField& operator*=(const MontField& b) {
        return *this = *this * b;
    }

    constexpr MontField square() const {
        return *this * *this;
    }
    constexpr MontField dbl() const {
        return *this + *this;
    }

    /// Halving: a/2 = a >> 1 when a is even, (a + p) >> 1 otherwise (p is odd).
    constexpr MontField half() const {
        MontField r = *this;
        std::uint64_t carry = 0;
        if ((r.m_v[0] & 1) != 0)
            carry = add_limbs(r.m_v, r.m_v, kModulus);
        shift_right1(r.m_v, carry);
        return r;
    }

    /// a^e for an exponent given as a plain integer.
    template <std::size_t M>
    constexpr MontField pow(const Limbs<M>& e) const {
        return detail::pow_window(*this, e);
    }

    /// 1/a, zero for zero. Inverts the Montgomery residue aR as an integer, then one
    /// multiplication by R^3 gives (aR)^-1 * R^3 * R^-1 = a^-1 R. Variable time: every input
    /// here is public.
    constexpr MontField inverse() const {
        if (is_zero())
            return zero();
        if (const auto r = detail::inverse_pornin(m_v, kModulus, kInv))
            return from_raw(mont_mul(*r, kR3));
        return inverse_binary();
    }

    /// The same by the plain binary extended Euclidean algorithm (reference and fallback).
    constexpr MontField inverse_binary() const {
        if (is_zero())
            return zero();
        Repr u = m_v;
        Repr v = kModulus;
        Repr x1{};
        x1[0] = 1;
        Repr x2{};
        Repr one{};
        one[0] = 1;
        while (u != one && v != one) {
            while ((u[0] & 1) == 0) {
                shift_right1(u);
                halve_mod(x1);
            }
            while ((v[0] & 1) == 0) {
                shift_right1(v);
                halve_mod(x2);
            }
            if (!less_than(u, v)) {
                sub_limbs(u, u, v);
                sub_mod(x1, x2);
            } else {
                sub_limbs(v, v, u);
                sub_mod(x2, x1);
            }
        }
        return from_raw(mont_mul(u == one ? x1 : x2, kR3));
    }

    /// Legendre symbol test: true for zero and the non-zero squares.
    constexpr bool is_square() const {
        if (is_zero())
            return true;
        return pow(kLegendreExp).is_one();
    }

    /// The square root for p = 3 mod 4, a^((p+1)/4), when it exists.
    constexpr std::optional<MontField> sqrt() const requires((P::kModulus[0] & 3) == 3) {
        const MontField r = pow(kSqrtExp);
        if (r.square() == *this)
            return r;
        return std::nullopt;
    }

    /// Parity of the canonical value (sgn0 of RFC 9380 for a prime field).
    constexpr bool is_odd() const {
        return (to_canonical()[0] & 1) != 0;
    }
    constexpr bool sgn0() const {
        return is_odd();
    }

    /// Raw Montgomery limbs, for tests.
    constexpr const Repr& raw() const {
        return m_v;
    }

    static constexpr Repr kPMinus1Over2 = div_small(sub_small(kModulus, 1), 2);

private:
    static constexpr MontField from_raw(const Repr& v) {
        MontField r;
        r.m_v = v;
        return r;
    }

    constexpr void reduce_once() {
        if (!less_than(m_v, kModulus))
            sub_limbs(m_v, m_v, kModulus);
    }

    static constexpr void halve_mod(Repr& x) {
        std::uint64_t carry = 0;
        if ((x[0] & 1) != 0)
            carry = add_limbs(x, x, kModulus);
        shift_right1(x, carry);
    }
    static constexpr void sub_mod(Repr& a, const Repr& b) {
        if (sub_limbs(a, a, b) != 0)
            add_limbs(a, a, kModulus);
    }

    static constexpr Repr mont_mul(const Repr& a, const Repr& b) {
#if defined(__x86_64__)
        if constexpr (requires { P::kAsmMul; }) {
            if (!std::is_constant_evaluated() && detail::g_cpu_has_mulx_adx) {
                Repr r;
                P::kAsmMul(r.data(), a.data(), b.data());
                return r;
            }
        }
#endif
        return mont_mul_portable(a, b);
    }

public:
    /// The portable C++ Montgomery product (the assembly's reference; public for tests).
    static constexpr Repr mont_mul_portable(const Repr& a, const Repr& b) {
        constexpr std::size_t n = kLimbs;
        Repr t{};
#pragma GCC unroll 8
        for (std::size_t i = 0; i < n; ++i) {
            Uint128 acc = Uint128{a[0]} * b[i] + t[0];
            std::uint64_t hi_a = static_cast<std::uint64_t>(acc >> 64);
            const std::uint64_t t0 = static_cast<std::uint64_t>(acc);
            const std::uint64_t m = t0 * kInv;
            acc = Uint128{m} * kModulus[0] + t0;
            std::uint64_t hi_c = static_cast<std::uint64_t>(acc >> 64);
#pragma GCC unroll 8
            for (std::size_t j = 1; j < n; ++j) {
                acc = Uint128{a[j]} * b[i] + t[j] + hi_a;
                hi_a = static_cast<std::uint64_t>(acc >> 64);
                acc = Uint128{m} * kModulus[j] + static_cast<std::uint64_t>(acc) + hi_c;
                hi_c = static_cast<std::uint64_t>(acc >> 64);
                t[j - 1] = static_cast<std::uint64_t>(acc);
            }
            t[n - 1] = hi_c + hi_a;
        }
        if (!less_than(t, kModulus))
            sub_limbs(t, t, kModulus);
        return t;
    }

private:
    static constexpr std::uint64_t kInv = detail::mont_neg_inv(kModulus[0]);
    static constexpr Repr kR = detail::pow2_mod(kModulus, 1);
    static constexpr Repr kR2 = detail::pow2_mod(kModulus, 2);
    static constexpr Repr kR3 = detail::pow2_mod(kModulus, 3);
    static constexpr Repr kLegendreExp = kPMinus1Over2;
    static constexpr Repr kSqrtExp = div_small(add_small(kModulus, 1), 4);

    Repr m_v{};
};

}  // namespace precompiles
