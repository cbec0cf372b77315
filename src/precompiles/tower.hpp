#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "precompiles/field.hpp"
#include "precompiles/limbs.hpp"

/// The extension tower shared by both pairing curves:
///   Fp2  = Fp[i]/(i^2 + 1)
///   Fp6  = Fp2[v]/(v^3 - xi)      xi is curve-specific (9+i for bn254, 1+i for BLS12-381)
///   Fp12 = Fp6[w]/(w^2 - v)
/// so w^6 = xi and an Fp12 element is sum g_k w^k with g_k in Fp2, where
///   c0 = (g0, g2, g4) and c1 = (g1, g3, g5).
/// `Cfg` supplies `Fp`, `mul_by_xi(Fp2)` and the Frobenius constants.
namespace precompiles {

template <typename F>
struct Fp2T {
    F c0;
    F c1;

    static constexpr Fp2T zero() { return {F::zero(), F::zero()}; }
    static constexpr Fp2T one() { return {F::one(), F::zero()}; }

    constexpr bool is_zero() const { return c0.is_zero() && c1.is_zero(); }
    constexpr bool is_one() const { return c0.is_one() && c1.is_zero(); }
    friend constexpr bool operator==(const Fp2T& a, const Fp2T& b) {
        return a.c0 == b.c0 && a.c1 == b.c1;
    }
    friend constexpr Fp2T operator+(const Fp2T& a, const Fp2T& b) {
        return {a.c0 + b.c0, a.c1 + b.c1};
    }
    friend constexpr Fp2T operator-(const Fp2T& a, const Fp2T& b) {
        return {a.c0 - b.c0, a.c1 - b.c1};
    }
    constexpr Fp2T operator-() const { return {-c0, -c1}; }
    /// Karatsuba: (a0 + a1 i)(b0 + b1 i) = a0b0 - a1b1 + ((a0+a1)(b0+b1) - a0b0 - a1b1) i.
    friend constexpr Fp2T operator*(const Fp2T& a, const Fp2T& b) {
        const F t0 = a.c0 * b.c0;
        const F t1 = a.c1 * b.c1;
        return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
    }
    friend constexpr Fp2T operator*(const Fp2T& a, const F& s) { return {a.c0 * s, a.c1 * s}; }
    Fp2T& operator+=(const Fp2T& b) { return *this = *this + b; }
    Fp2T& operator-=(const Fp2T& b) { return *this = *this - b; }
    Fp2T& operator*=(const Fp2T& b) { return *this = *this * b; }

    /// (a0 + a1 i)^2 = (a0 + a1)(a0 - a1) + 2 a0 a1 i.
    constexpr Fp2T square() const {
        const F t = c0 * c1;
        return {(c0 + c1) * (c0 - c1), t + t};
    }
    constexpr Fp2T dbl() const { return {c0.dbl(), c1.dbl()}; }
    constexpr Fp2T conj() const { return {c0, -c1}; }
    /// Multiplication by i: (a0 + a1 i) i = -a1 + a0 i.
    constexpr Fp2T mul_by_i() const { return {-c1, c0}; }
    /// Norm to Fp: a0^2 + a1^2.
    constexpr F norm() const { return c0.square() + c1.square(); }
    constexpr Fp2T inverse() const {
        const F n = norm().inverse();
        return {c0 * n, -(c1 * n)};
    }

    template <std::size_t M>
    constexpr Fp2T pow(const Limbs<M>& e) const {
        return detail::pow_window(*this, e);
    }

    /// a is a square in Fp2 exactly when its norm is a square in Fp.
    constexpr bool is_square() const { return norm().is_square(); }

    /// Square root for p = 3 mod 4 (Adj and Rodriguez-Henriquez, "Square root computation over
    /// even extension fields", algorithm 9), checked by squaring.
    constexpr std::optional<Fp2T> sqrt() const {
        if (is_zero())
            return zero();
        constexpr auto kP = F::kModulus;
        constexpr auto kE1 = div_small(sub_small(kP, 3), 4);  // (p-3)/4
        const Fp2T a1 = pow(kE1);
        const Fp2T alpha = a1.square() * *this;  // a^((p-1)/2)
        const Fp2T x0 = a1 * *this;              // a^((p+1)/4)
        const Fp2T minus_one = -one();
        Fp2T x;
        if (alpha == minus_one) {
            x = x0.mul_by_i();
        } else {
            const Fp2T b = (one() + alpha).pow(F::kPMinus1Over2);
            x = b * x0;
        }
        if (!(x.square() == *this))
            return std::nullopt;
        return x;
    }

    /// sgn0 of RFC 9380 for m = 2: parity of c0, or of c1 when c0 is zero.
    constexpr bool sgn0() const { return c0.is_odd() || (c0.is_zero() && c1.is_odd()); }
};

/// The Frobenius coefficients of the tower: table n-1 holds xi^(k(p^n-1)/6) for k = 0..5 and
/// n = 1, 2, 3, which the p^n Frobenius multiplies g_k by. `modulus` is p.
template <typename F, std::size_t N>
constexpr std::array<std::array<Fp2T<F>, 6>, 3> frobenius_tables(const Fp2T<F>& xi,
                                                                 const Limbs<N>& modulus) {
    std::array<std::array<Fp2T<F>, 6>, 3> t{};
    // gamma_{1,1} = xi^((p-1)/6), gamma_{1,k} = gamma_{1,1}^k
    const Fp2T<F> g = xi.pow(div_small(sub_small(modulus, 1), 6));
    t[0][0] = Fp2T<F>::one();
    for (std::size_t k = 1; k < 6; ++k)
        t[0][k] = t[0][k - 1] * g;
    for (std::size_t k = 0; k < 6; ++k) {
        // xi^(k(p^2-1)/6) = gamma_{1,k}^(p+1) = conj(gamma_{1,k}) gamma_{1,k}
        t[1][k] = t[0][k].conj() * t[0][k];
        // xi^(k(p^3-1)/6) = gamma_{1,k}^(p^2+p+1) = gamma_{2,k} gamma_{1,k}
        t[2][k] = t[1][k] * t[0][k];
    }
    return t;
}

template <typename Cfg>
struct Fp6T {
    using Fp2 = typename Cfg::Fp2;
    Fp2 c0;
    Fp2 c1;
    Fp2 c2;

    static constexpr Fp6T zero() { return {Fp2::zero(), Fp2::zero(), Fp2::zero()}; }
    static constexpr Fp6T one() { return {Fp2::one(), Fp2::zero(), Fp2::zero()}; }

    constexpr bool is_zero() const { return c0.is_zero() && c1.is_zero() && c2.is_zero(); }
    friend constexpr bool operator==(const Fp6T& a, const Fp6T& b) {
        return a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2;
    }
    friend constexpr Fp6T operator+(const Fp6T& a, const Fp6T& b) {
        return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
    }
    friend constexpr Fp6T operator-(const Fp6T& a, const Fp6T& b) {
        return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2};
    }
    constexpr Fp6T operator-() const { return {-c0, -c1, -c2}; }

    /// Karatsuba over three coefficients (6 Fp2 multiplications), v^3 = xi:
    ///   c0 = a0b0 + xi((a1+a2)(b1+b2) - a1b1 - a2b2)
    ///   c1 = (a0+a1)(b0+b1) - a0b0 - a1b1 + xi a2b2
    ///   c2 = (a0+a2)(b0+b2) - a0b0 - a2b2 + a1b1
    friend constexpr Fp6T operator*(const Fp6T& a, const Fp6T& b) {
        const Fp2 t0 = a.c0 * b.c0;
        const Fp2 t1 = a.c1 * b.c1;
        const Fp2 t2 = a.c2 * b.c2;
        return {
            t0 + Cfg::mul_by_xi((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2),
            (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + Cfg::mul_by_xi(t2),
            (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1,
        };
    }
    friend constexpr Fp6T operator*(const Fp6T& a, const Fp2& s) {
        return {a.c0 * s, a.c1 * s, a.c2 * s};
    }

    /// Chung-Hasan SQR2: s0 = a0^2, s1 = 2a0a1, s2 = (a0 - a1 + a2)^2, s3 = 2a1a2, s4 = a2^2;
    /// c0 = s0 + xi s3, c1 = s1 + xi s4, c2 = s1 + s2 + s3 - s0 - s4.
    constexpr Fp6T square() const {
        const Fp2 s0 = c0.square();
        const Fp2 s1 = (c0 * c1).dbl();
        const Fp2 s2 = (c0 - c1 + c2).square();
        const Fp2 s3 = (c1 * c2).dbl();
        const Fp2 s4 = c2.square();
        return {s0 + Cfg::mul_by_xi(s3), s1 + Cfg::mul_by_xi(s4), s1 + s2 + s3 - s0 - s4};
    }

    /// (c0 + c1 v + c2 v^2) v = xi c2 + c0 v + c1 v^2.
    constexpr Fp6T mul_by_v() const { return {Cfg::mul_by_xi(c2), c0, c1}; }

    /// Multiplication by b0 + b1 v (b2 = 0): 5 Fp2 multiplications.
    constexpr Fp6T mul_by_01(const Fp2& b0, const Fp2& b1) const {
        const Fp2 t0 = c0 * b0;
        const Fp2 t1 = c1 * b1;
        return {
            t0 + Cfg::mul_by_xi((c1 + c2) * b1 - t1),
            (c0 + c1) * (b0 + b1) - t0 - t1,
            (c0 + c2) * b0 - t0 + t1,
        };
    }
    /// Multiplication by 1 + b1 v: 3 Fp2 multiplications.
    constexpr Fp6T mul_by_1plus(const Fp2& b1) const {
        return {c0 + Cfg::mul_by_xi(c2 * b1), c1 + c0 * b1, c2 + c1 * b1};
    }
    /// Multiplication by b1 v: (xi c2 b1, c0 b1, c1 b1).
    constexpr Fp6T mul_by_1(const Fp2& b1) const {
        return {Cfg::mul_by_xi(c2 * b1), c0 * b1, c1 * b1};
    }

    /// Inverse via the adjugate: t0 = a0^2 - xi a1a2, t1 = xi a2^2 - a0a1, t2 = a1^2 - a0a2,
    /// det = a0 t0 + xi (a2 t1 + a1 t2).
    constexpr Fp6T inverse() const {
        const Fp2 t0 = c0.square() - Cfg::mul_by_xi(c1 * c2);
        const Fp2 t1 = Cfg::mul_by_xi(c2.square()) - c0 * c1;
        const Fp2 t2 = c1.square() - c0 * c2;
        const Fp2 det = c0 * t0 + Cfg::mul_by_xi(c2 * t1 + c1 * t2);
        const Fp2 inv = det.inverse();
        return {t0 * inv, t1 * inv, t2 * inv};
    }
};

template <typename Cfg>
struct Fp12T {
    using Fp2 = typename Cfg::Fp2;
    using Fp6 = Fp6T<Cfg>;
    Fp6 c0;
    Fp6 c1;

    static constexpr Fp12T zero() { return {Fp6::zero(), Fp6::zero()}; }
    static constexpr Fp12T one() { return {Fp6::one(), Fp6::zero()}; }

    constexpr bool is_one() const { return c0 == Fp6::one() && c1.is_zero(); }
    friend constexpr bool operator==(const Fp12T& a, const Fp12T& b) {
        return a.c0 == b.c0 && a.c1 == b.c1;
    }
    friend constexpr Fp12T operator+(const Fp12T& a, const Fp12T& b) {
        return {a.c0 + b.c0, a.c1 + b.c1};
    }
    friend constexpr Fp12T operator-(const Fp12T& a, const Fp12T& b) {
        return {a.c0 - b.c0, a.c1 - b.c1};
    }

    /// Karatsuba, w^2 = v: c0 = a0b0 + v a1b1, c1 = (a0+a1)(b0+b1) - a0b0 - a1b1.
    friend constexpr Fp12T operator*(const Fp12T& a, const Fp12T& b) {
        const Fp6 t0 = a.c0 * b.c0;
        const Fp6 t1 = a.c1 * b.c1;
        return {t0 + t1.mul_by_v(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
    }
    Fp12T& operator*=(const Fp12T& b) { return *this = *this * b; }

    /// Complex squaring: c0 = (a0 + a1)(a0 + v a1) - t - v t, c1 = 2t with t = a0 a1.
    constexpr Fp12T square() const {
        const Fp6 t = c0 * c1;
        const Fp6 c = (c0 + c1) * (c0 + c1.mul_by_v()) - t - t.mul_by_v();
        return {c, t + t};
    }

    /// Conjugation a0 - a1 w, which is the p^6 Frobenius and the inverse on the cyclotomic
    /// subgroup.
    constexpr Fp12T conj() const { return {c0, -c1}; }

    /// 1/(a0 + a1 w) = (a0 - a1 w) / (a0^2 - v a1^2).
    constexpr Fp12T inverse() const {
        const Fp6 t = (c0.square() - c1.square().mul_by_v()).inverse();
        return {c0 * t, -(c1 * t)};
    }

    /// Multiplication by a sparse element with w-coefficients g0 (in c0.c0), g1 (c1.c0) and
    /// g3 (c1.c1): the shape of a line on a D-type twist.
    constexpr Fp12T mul_by_013(const Fp2& g0, const Fp2& g1, const Fp2& g3) const {
        // b = (g0, 0, 0) + (g1, g3, 0) w
        const Fp6 t0 = c0 * g0;
        const Fp6 t1 = c1.mul_by_01(g1, g3);
        const Fp6 s = (c0 + c1).mul_by_01(g0 + g1, g3);
        return {t0 + t1.mul_by_v(), s - t0 - t1};
    }

    /// Multiplication by a sparse element with w-coefficients g0 (c0.c0), g2 (c0.c1) and g3
    /// (c1.c1): the shape of a line on an M-type twist after scaling by w^3.
    constexpr Fp12T mul_by_023(const Fp2& g0, const Fp2& g2, const Fp2& g3) const {
        // b = (g0, g2, 0) + (0, g3, 0) w
        const Fp6 t0 = c0.mul_by_01(g0, g2);
        const Fp6 t1 = c1.mul_by_1(g3);
        const Fp6 s = (c0 + c1).mul_by_01(g0, g2 + g3);
        return {t0 + t1.mul_by_v(), s - t0 - t1};
    }

    /// Multiplication by 1 + g2 w^2 + g3 w^3: a line of mul_by_023 divided by its constant
    /// term, 9 Fp2 multiplications instead of 13.
    constexpr Fp12T mul_by_1_23(const Fp2& g2, const Fp2& g3) const {
        // b = (1, g2, 0) + (0, g3, 0) w
        const Fp6 t0 = c0.mul_by_1plus(g2);
        const Fp6 t1 = c1.mul_by_1(g3);
        const Fp6 s = (c0 + c1).mul_by_1plus(g2 + g3);
        return {t0 + t1.mul_by_v(), s - t0 - t1};
    }

    /// x^(p^n) for n = 1, 2, 3: each coefficient g_k becomes g_k^(p^n) * xi^(k (p^n - 1)/6).
    constexpr Fp12T frobenius(int n) const {
        const auto& gamma = Cfg::frobenius_coefficients(n);
        auto f = [&](const Fp2& g, int k) {
            const Fp2 gc = (n % 2 == 1) ? g.conj() : g;
            return gc * gamma[static_cast<std::size_t>(k)];
        };
        return {{f(c0.c0, 0), f(c0.c1, 2), f(c0.c2, 4)}, {f(c1.c0, 1), f(c1.c1, 3), f(c1.c2, 5)}};
    }

    /// Granger-Scott squaring for elements of the cyclotomic subgroup (after the easy part of
    /// the final exponentiation). With s = w^3 (s^2 = xi) and Fp4 = Fp2[s], write
    /// f = A + B w + C w^2, A = g0 + g3 s, B = g1 + g4 s, C = g2 + g5 s. Then
    ///   f^2 = (3A^2 - 2 conj(A)) + (3 s C^2 + 2 conj(B)) w + (3B^2 - 2 conj(C)) w^2,
    /// conj being s -> -s. Cost: 3 Fp4 squarings (6 Fp2 squarings).
    constexpr Fp12T cyclotomic_square() const {
        // (a + b s)^2 = (a^2 + xi b^2) + ((a+b)^2 - a^2 - b^2) s
        auto fp4_square = [](const Fp2& a, const Fp2& b, Fp2& r0, Fp2& r1) {
            const Fp2 a2 = a.square();
            const Fp2 b2 = b.square();
            r0 = a2 + Cfg::mul_by_xi(b2);
            r1 = (a + b).square() - a2 - b2;
        };
        const Fp2& g0 = c0.c0;
        const Fp2& g2 = c0.c1;
        const Fp2& g4 = c0.c2;
        const Fp2& g1 = c1.c0;
        const Fp2& g3 = c1.c1;
        const Fp2& g5 = c1.c2;
        Fp2 a0, a1, b0, b1, e0, e1;
        fp4_square(g0, g3, a0, a1);  // A^2
        fp4_square(g1, g4, b0, b1);  // B^2
        fp4_square(g2, g5, e0, e1);  // C^2
        const Fp2 xe1 = Cfg::mul_by_xi(e1);
        const Fp2 h0 = (a0 - g0).dbl() + a0;    // 3 A^2_0 - 2 g0
        const Fp2 h3 = (a1 + g3).dbl() + a1;    // 3 A^2_1 + 2 g3
        const Fp2 h1 = (xe1 + g1).dbl() + xe1;  // 3 xi C^2_1 + 2 g1
        const Fp2 h4 = (e0 - g4).dbl() + e0;    // 3 C^2_0 - 2 g4
        const Fp2 h2 = (b0 - g2).dbl() + b0;    // 3 B^2_0 - 2 g2
        const Fp2 h5 = (b1 + g5).dbl() + b1;    // 3 B^2_1 + 2 g5
        return {{h0, h2, h4}, {h1, h3, h5}};
    }

    /// a^e for an exponent given as a plain integer, a in the cyclotomic subgroup.
    template <std::size_t M>
    constexpr Fp12T cyclotomic_pow(const Limbs<M>& e) const {
        Fp12T r = one();
        for (std::size_t k = bit_length(e); k-- > 0;) {
            r = r.cyclotomic_square();
            if (bit(e, k))
                r = r * *this;
        }
        return r;
    }
};

}  // namespace precompiles
