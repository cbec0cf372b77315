#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "precompiles/limbs.hpp"

/// Points on a short Weierstrass curve y^2 = x^3 + b (a = 0) over a field F, used for G1 and
/// G2 of both curves. `C` supplies `using F`, `kB` and `kB3` (= 3b).
///
/// Group operations use homogeneous projective coordinates (x = X/Z, y = Y/Z) and the complete
/// formulas of Renes, Costello and Batina, "Complete addition formulas for prime order
/// elliptic curves" (2016), algorithms 7, 8 and 9 for a = 0. They have no exceptional cases:
/// P + P, P + (-P) and the identity (0 : 1 : 0) all go through the same steps, which is what
/// the precompiles need for arbitrary inputs.
namespace precompiles {

template <typename C>
struct Affine {
    using F = typename C::F;
    F x;
    F y;
    bool infinity = true;

    static constexpr Affine identity() { return {}; }
    static constexpr Affine make(const F& x, const F& y) { return {x, y, false}; }

    /// y^2 = x^3 + b, or the identity.
    constexpr bool on_curve() const { return infinity || y.square() == x.square() * x + C::kB; }
    constexpr Affine operator-() const { return infinity ? *this : Affine{x, -y, false}; }
    friend constexpr bool operator==(const Affine& a, const Affine& b) {
        if (a.infinity || b.infinity)
            return a.infinity == b.infinity;
        return a.x == b.x && a.y == b.y;
    }
};

template <typename C>
struct Projective {
    using F = typename C::F;
    F x = F::zero();
    F y = F::one();
    F z = F::zero();

    static constexpr Projective identity() { return {}; }
    static constexpr Projective from_affine(const Affine<C>& a) {
        if (a.infinity)
            return identity();
        return {a.x, a.y, F::one()};
    }

    constexpr bool is_identity() const { return z.is_zero(); }

    /// Y^2 Z = X^3 + b Z^3.
    constexpr bool on_curve() const {
        const F zz = z.square();
        return y.square() * z == x.square() * x + C::kB * zz * z;
    }

    constexpr Projective operator-() const { return {x, -y, z}; }

    /// Equality of the represented points: X1 Z2 = X2 Z1 and Y1 Z2 = Y2 Z1.
    friend constexpr bool operator==(const Projective& a, const Projective& b) {
        if (a.is_identity() || b.is_identity())
            return a.is_identity() == b.is_identity();
        return a.x * b.z == b.x * a.z && a.y * b.z == b.y * a.z;
    }

    /// Algorithm 9: 6M + 2S + 1 multiplication by 3b.
    constexpr Projective dbl() const {
        F t0 = y.square();
        F z3 = t0.dbl();
        z3 = z3.dbl();
        z3 = z3.dbl();
        F t1 = y * z;
        F t2 = z.square();
        t2 = C::kB3 * t2;
        F x3 = t2 * z3;
        F y3 = t0 + t2;
        z3 = t1 * z3;
        t1 = t2.dbl();
        t2 = t1 + t2;
        t0 = t0 - t2;
        y3 = t0 * y3;
        y3 = x3 + y3;
        t1 = x * y;
        x3 = t0 * t1;
        x3 = x3.dbl();
        return {x3, y3, z3};
    }

    /// Algorithm 7: 12M + 2 multiplications by 3b.
    friend constexpr Projective operator+(const Projective& p, const Projective& q) {
        F t0 = p.x * q.x;
        F t1 = p.y * q.y;
        F t2 = p.z * q.z;
        F t3 = p.x + p.y;
        F t4 = q.x + q.y;
        t3 = t3 * t4;
        t4 = t0 + t1;
        t3 = t3 - t4;
        t4 = p.y + p.z;
        F x3 = q.y + q.z;
        t4 = t4 * x3;
        x3 = t1 + t2;
        t4 = t4 - x3;
        x3 = p.x + p.z;
        F y3 = q.x + q.z;
        x3 = x3 * y3;
        y3 = t0 + t2;
        y3 = x3 - y3;
        x3 = t0.dbl();
        t0 = x3 + t0;
        t2 = C::kB3 * t2;
        F z3 = t1 + t2;
        t1 = t1 - t2;
        y3 = C::kB3 * y3;
        x3 = t4 * y3;
        t2 = t3 * t1;
        x3 = t2 - x3;
        y3 = y3 * t0;
        t1 = t1 * z3;
        y3 = t1 + y3;
        t0 = t0 * t3;
        z3 = z3 * t4;
        z3 = z3 + t0;
        return {x3, y3, z3};
    }

    /// Algorithm 8 (q affine, not the identity): 11M + 2 multiplications by 3b.
    constexpr Projective add_affine(const Affine<C>& q) const {
        if (q.infinity)
            return *this;
        F t0 = x * q.x;
        F t1 = y * q.y;
        F t3 = q.x + q.y;
        F t4 = x + y;
        t3 = t3 * t4;
        t4 = t0 + t1;
        t3 = t3 - t4;
        t4 = q.y * z;
        t4 = t4 + y;
        F y3 = q.x * z;
        y3 = y3 + x;
        F x3 = t0.dbl();
        t0 = x3 + t0;
        F t2 = C::kB3 * z;
        F z3 = t1 + t2;
        t1 = t1 - t2;
        y3 = C::kB3 * y3;
        x3 = t4 * y3;
        t2 = t3 * t1;
        x3 = t2 - x3;
        y3 = y3 * t0;
        t1 = t1 * z3;
        y3 = t1 + y3;
        t0 = t0 * t3;
        z3 = z3 * t4;
        z3 = z3 + t0;
        return {x3, y3, z3};
    }

    Projective& operator+=(const Projective& q) { return *this = *this + q; }

    Affine<C> to_affine() const {
        if (is_identity())
            return Affine<C>::identity();
        return affine_given(z.inverse());
    }
    /// The affine point given zi = 1/Z (not the identity).
    constexpr Affine<C> affine_given(const F& zi) const { return Affine<C>::make(x * zi, y * zi); }

    /// [e]P, left to right with a fixed 4-bit window (e is a plain integer).
    template <std::size_t M>
    constexpr Projective mul(const Limbs<M>& e) const {
        std::array<Projective, 16> table;
        table[0] = identity();
        table[1] = *this;
        for (std::size_t i = 2; i < 16; ++i)
            table[i] = (i % 2 == 0) ? table[i / 2].dbl() : table[i - 1] + *this;
        Projective r = identity();
        const std::size_t bits = bit_length(e);
        const std::size_t windows = (bits + 3) / 4;
        for (std::size_t w = windows; w-- > 0;) {
            if (w + 1 != windows) {
                r = r.dbl();
                r = r.dbl();
                r = r.dbl();
                r = r.dbl();
            }
            std::size_t digit = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                const std::size_t i = 4 * w + b;
                if (i < 64 * M && bit(e, i))
                    digit |= std::size_t{1} << b;
            }
            if (digit != 0)
                r = r + table[digit];
        }
        return r;
    }

    /// [e]P by plain double and add: best for the sparse curve parameters (|x| of BLS12-381
    /// has six set bits). Runs in Jacobian coordinates (defined below).
    constexpr Projective mul_u64(std::uint64_t e) const;
};

/// Jacobian coordinates (x = X/Z^2, y = Y/Z^3; Z = 0 is the identity) for the long chains of
/// scalar multiplication, where they are cheaper than the complete formulas: doubling 2M + 5S,
/// mixed addition 7M + 4S, addition 11M + 5S (for a = 0). The addition formulas fail on equal
/// or opposite inputs and on the identity; each addition checks for those cases and answers
/// them itself (doubling, identity, the other operand), so the results are exact for every
/// input, including points outside the prime-order subgroup.
template <typename C>
struct Jacobian {
    using F = typename C::F;
    F x = F::one();
    F y = F::one();
    F z = F::zero();

    static constexpr Jacobian identity() { return {}; }
    static constexpr Jacobian from_affine(const Affine<C>& a) {
        if (a.infinity)
            return identity();
        return {a.x, a.y, F::one()};
    }
    /// Homogeneous (X : Y : Z) is (X Z : Y Z^2 : Z) in Jacobian coordinates.
    static constexpr Jacobian from_projective(const Projective<C>& p) {
        if (p.is_identity())
            return identity();
        return {p.x * p.z, p.y * p.z.square(), p.z};
    }
    /// Jacobian (X : Y : Z) is (X Z : Y : Z^3) in homogeneous coordinates.
    constexpr Projective<C> to_projective() const {
        if (is_identity())
            return Projective<C>::identity();
        return {x * z, y, z.square() * z};
    }
    /// The affine point given zi = 1/Z (not the identity): (X zi^2, Y zi^3).
    constexpr Affine<C> affine_given(const F& zi) const {
        const F zi2 = zi.square();
        return Affine<C>::make(x * zi2, y * zi2 * zi);
    }

    constexpr bool is_identity() const { return z.is_zero(); }
    constexpr Jacobian operator-() const { return {x, -y, z}; }

    /// dbl-2009-l, arranged for fewer additions: A = X^2, B2 = 2 Y^2, D = 2 X B2 (= 4 X Y^2),
    /// E = 3A, X3 = E^2 - 2D, Y3 = E (D - X3) - 2 B2^2 (= 8 Y^4), Z3 = 2 Y Z. Exact for every
    /// input: the identity and points of order two (Y = 0) both give Z3 = 0.
    constexpr Jacobian dbl() const {
        const F a = x.square();
        const F b2 = y.square().dbl();
        const F d = (x * b2).dbl();
        const F e = a.dbl() + a;
        const F x3 = e.square() - d.dbl();
        const F y3 = e * (d - x3) - b2.square().dbl();
        const F z3 = (y * z).dbl();
        return {x3, y3, z3};
    }

    /// madd-2007-bl: U2 = xq Z^2, S2 = yq Z^3, H = U2 - X, R = 2 (S2 - Y), I = 4 H^2,
    /// J = H I, V = X I, X3 = R^2 - J - 2V, Y3 = R (V - X3) - 2 Y J, Z3 = 2 Z H.
    constexpr Jacobian add_affine(const Affine<C>& q) const {
        if (q.infinity)
            return *this;
        if (is_identity())
            return from_affine(q);
        const F zz = z.square();
        const F u2 = q.x * zz;
        const F s2 = q.y * z * zz;
        const F h = u2 - x;
        F r = s2 - y;
        if (h.is_zero())
            return r.is_zero() ? dbl() : identity();
        r = r.dbl();
        const F i = h.square().dbl().dbl();
        const F j = h * i;
        const F v = x * i;
        const F x3 = r.square() - j - v.dbl();
        const F y3 = r * (v - x3) - (y * j).dbl();
        const F z3 = (z * h).dbl();
        return {x3, y3, z3};
    }

    /// add-2007-bl: U1 = X1 Z2^2, U2 = X2 Z1^2, S1 = Y1 Z2^3, S2 = Y2 Z1^3, H = U2 - U1,
    /// R = 2 (S2 - S1), I = (2H)^2, J = H I, V = U1 I, X3 = R^2 - J - 2V,
    /// Y3 = R (V - X3) - 2 S1 J, Z3 = 2 Z1 Z2 H.
    friend constexpr Jacobian operator+(const Jacobian& p, const Jacobian& q) {
        if (p.is_identity())
            return q;
        if (q.is_identity())
            return p;
        const F z1z1 = p.z.square();
        const F z2z2 = q.z.square();
        const F u1 = p.x * z2z2;
        const F u2 = q.x * z1z1;
        const F s1 = p.y * q.z * z2z2;
        const F s2 = q.y * p.z * z1z1;
        const F h = u2 - u1;
        F r = s2 - s1;
        if (h.is_zero())
            return r.is_zero() ? p.dbl() : identity();
        r = r.dbl();
        const F i = h.dbl().square();
        const F j = h * i;
        const F v = u1 * i;
        const F x3 = r.square() - j - v.dbl();
        const F y3 = r * (v - x3) - (s1 * j).dbl();
        const F z3 = (p.z * q.z * h).dbl();
        return {x3, y3, z3};
    }

    Jacobian& operator+=(const Jacobian& q) { return *this = *this + q; }
};

template <typename C>
constexpr Projective<C> Projective<C>::mul_u64(std::uint64_t e) const {
    if (e == 0 || is_identity())
        return identity();
    // An affine base (Z = 1, as the subgroup checks pass) allows mixed additions.
    const bool affine = z == F::one();
    const Affine<C> base_affine = affine ? Affine<C>::make(x, y) : Affine<C>::identity();
    const Jacobian<C> base = Jacobian<C>::from_projective(*this);
    Jacobian<C> r = base;
    for (int i = 62 - __builtin_clzll(e); i >= 0; --i) {
        r = r.dbl();
        if (((e >> i) & 1) != 0)
            r = affine ? r.add_affine(base_affine) : r + base;
    }
    return r.to_projective();
}

/// Converts many projective or Jacobian points to affine with one inversion (Montgomery's
/// trick).
template <template <typename> class Point, typename C>
std::vector<Affine<C>> batch_to_affine(const std::vector<Point<C>>& points) {
    using F = typename C::F;
    std::vector<Affine<C>> out(points.size());
    std::vector<F> prefix(points.size());
    F acc = F::one();
    for (std::size_t i = 0; i < points.size(); ++i) {
        prefix[i] = acc;
        if (!points[i].is_identity())
            acc = acc * points[i].z;
    }
    F inv = acc.inverse();
    for (std::size_t i = points.size(); i-- > 0;) {
        if (points[i].is_identity())
            continue;
        const F zi = inv * prefix[i];
        inv = inv * points[i].z;
        out[i] = points[i].affine_given(zi);
    }
    return out;
}

/// Bits [pos, pos + width) of a (zero beyond the top), width at most 32.
template <std::size_t N>
constexpr std::uint64_t bit_window(const Limbs<N>& a, std::size_t pos, std::size_t width) {
    const std::size_t limb = pos / 64;
    const std::size_t off = pos % 64;
    if (limb >= N)
        return 0;
    std::uint64_t v = a[limb] >> off;
    if (off + width > 64 && limb + 1 < N)
        v |= a[limb + 1] << (64 - off);
    return v & ((std::uint64_t{1} << width) - 1);
}

/// Width-w NAF of a scalar below 2^bits: digits[i] is 0 or odd with |digits[i]| < 2^(w-1),
/// sum digits[i] 2^i = a, and of any w consecutive digits at most one is non-zero. Writes
/// bits + 1 digits.
template <std::size_t N>
constexpr void wnaf(const Limbs<N>& a, std::size_t bits, std::size_t w, std::int8_t* digits) {
    const std::uint64_t full = std::uint64_t{1} << w;
    const std::uint64_t half = full >> 1;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i <= bits; ++i)
        digits[i] = 0;
    for (std::size_t i = 0; i <= bits;) {
        if (bit_window(a, i, 1) == carry) {
            // The remaining value (a >> i) + carry is even.
            ++i;
            continue;
        }
        const std::uint64_t v = bit_window(a, i, w) + carry;  // odd, below 2^w
        if (v > half) {
            digits[i] = static_cast<std::int8_t>(static_cast<std::int64_t>(v) -
                                                 static_cast<std::int64_t>(full));
            carry = 1;
        } else {
            digits[i] = static_cast<std::int8_t>(v);
            carry = 0;
        }
        i += w;
    }
}

/// Number of odd multiples P, 3P, ..., (2^(W-1) - 1)P in a width-W NAF table.
template <std::size_t W>
inline constexpr std::size_t kWnafTableSize = std::size_t{1} << (W - 2);

template <typename C, std::size_t W>
using WnafTable = std::array<Affine<C>, kWnafTableSize<W>>;

/// The odd multiples of each point, all converted to affine with one inversion.
template <typename C, std::size_t W>
std::vector<WnafTable<C, W>> wnaf_tables(const std::vector<Affine<C>>& points) {
    using J = Jacobian<C>;
    constexpr std::size_t kSize = kWnafTableSize<W>;
    std::vector<J> multiples;
    multiples.reserve(points.size() * kSize);
    for (const auto& p : points) {
        const J p1 = J::from_affine(p);
        const J p2 = p1.dbl();
        multiples.push_back(p1);
        for (std::size_t i = 1; i < kSize; ++i)
            multiples.push_back(multiples.back() + p2);
    }
    const auto affine = batch_to_affine(multiples);
    std::vector<WnafTable<C, W>> tables(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        for (std::size_t i = 0; i < kSize; ++i)
            tables[k][i] = affine[k * kSize + i];
    }
    return tables;
}

/// sum [s_t] P_t by Straus' interleaving over width-W NAFs: one shared chain of doublings
/// and, per term, about bits / (W + 1) mixed additions from its table of odd multiples
/// (tables[t], see wnaf_tables). Every scalar is below 2^bits.
template <typename C, std::size_t W, std::size_t N>
Jacobian<C> msm_straus(const std::vector<WnafTable<C, W>>& tables,
                       const std::vector<Limbs<N>>& scalars, std::size_t bits) {
    using J = Jacobian<C>;
    const std::size_t n = tables.size();
    const std::size_t len = bits + 1;
    std::vector<std::int8_t> digits(n * len);
    for (std::size_t t = 0; t < n; ++t)
        wnaf(scalars[t], bits, W, digits.data() + t * len);
    J r = J::identity();
    for (std::size_t i = len; i-- > 0;) {
        r = r.dbl();
        for (std::size_t t = 0; t < n; ++t) {
            const int d = digits[t * len + i];
            if (d > 0)
                r = r.add_affine(tables[t][static_cast<std::size_t>(d) / 2]);
            else if (d < 0)
                r = r.add_affine(-tables[t][static_cast<std::size_t>(-d) / 2]);
        }
    }
    return r;
}

/// Below this many pairs, a round of batched affine additions costs more in its inversion
/// than it saves.
inline constexpr std::size_t kMinAffinePairs = 16;

/// Many lists of affine points (list l is pts[start[l], start[l] + len[l]), without the
/// identity), summed in place by sum(), pairwise in rounds: each round adds disjoint pairs in
/// affine coordinates, all with one shared inversion (Montgomery's trick), about 5M + 1S per
/// pair against 7M + 4S for a mixed addition. Equal points double and opposite points
/// vanish. Once a round has fewer than `min_pairs` pairs, the shared inversion no longer pays
/// and the rest is summed in Jacobian coordinates. The vectors keep their capacity from one
/// use to the next.
template <typename C>
struct AffineListSums {
    using F = typename C::F;
    using A = Affine<C>;
    using J = Jacobian<C>;

    std::vector<A> pts;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> len;
    std::vector<J> jacobian;
    std::vector<std::uint8_t> in_jacobian;
    std::vector<F> den;
    std::vector<F> prefix;

    /// acc += the sum of list l (after sum()).
    void add_to(J& acc, std::size_t l) const {
        if (in_jacobian[l] != 0)
            acc += jacobian[l];
        else if (len[l] != 0)
            acc = acc.add_affine(pts[start[l]]);
    }

    void sum(std::size_t min_pairs) {
        const std::size_t lists = len.size();
        jacobian.assign(lists, J::identity());
        in_jacobian.assign(lists, 0);
        for (;;) {
            std::size_t pairs = 0;
            for (std::size_t l = 0; l < lists; ++l)
                pairs += len[l] / 2;
            if (pairs == 0)
                return;
            if (pairs < min_pairs)
                break;
            affine_round(pairs);
        }
        for (std::size_t l = 0; l < lists; ++l) {
            if (len[l] < 2)
                continue;
            J s = J::from_affine(pts[start[l]]);
            for (std::uint32_t j = 1; j < len[l]; ++j)
                s = s.add_affine(pts[start[l] + j]);
            jacobian[l] = s;
            in_jacobian[l] = 1;
        }
    }

private:
    /// Adds points 2j and 2j + 1 of every list, the sums (but the identity) going to the
    /// front of the list, followed by the odd point out.
    void affine_round(std::size_t pairs) {
        const std::size_t lists = len.size();
        // Denominators: x2 - x1 for an addition, 2 y1 for a doubling, zero when the pair
        // sums to the identity.
        den.resize(pairs);
        prefix.resize(pairs);
        std::size_t k = 0;
        for (std::size_t l = 0; l < lists; ++l) {
            for (std::size_t j = 0; j + 1 < len[l]; j += 2, ++k) {
                const A& p = pts[start[l] + j];
                const A& q = pts[start[l] + j + 1];
                if (!(p.x == q.x))
                    den[k] = q.x - p.x;
                else if (p.y == q.y && !p.y.is_zero())
                    den[k] = p.y.dbl();
                else
                    den[k] = F::zero();
            }
        }
        F acc = F::one();
        for (std::size_t i = 0; i < pairs; ++i) {
            prefix[i] = acc;
            if (!den[i].is_zero())
                acc = acc * den[i];
        }
        F inv = acc.inverse();
        for (std::size_t i = pairs; i-- > 0;) {
            if (den[i].is_zero())
                continue;
            const F d = den[i];
            den[i] = inv * prefix[i];
            inv = inv * d;
        }
        // Sum j / 2 is written at or before position j, never over a point still to read.
        k = 0;
        for (std::size_t l = 0; l < lists; ++l) {
            const std::uint32_t n = len[l];
            A* list = pts.data() + start[l];
            std::uint32_t out = 0;
            for (std::uint32_t j = 0; j + 1 < n; j += 2, ++k) {
                if (den[k].is_zero())
                    continue;
                const A p = list[j];
                const A& q = list[j + 1];
                F lambda;
                if (p.x == q.x) {
                    const F xx = p.x.square();
                    lambda = (xx.dbl() + xx) * den[k];
                } else {
                    lambda = (q.y - p.y) * den[k];
                }
                const F x3 = lambda.square() - p.x - q.x;
                list[out++] = A::make(x3, lambda * (p.x - x3) - p.y);
            }
            if (n % 2 != 0)
                list[out++] = list[n - 1];
            len[l] = out;
        }
    }
};

/// How many bucket entries msm_pippenger sums in one batch: enough pairs per round to spread
/// the inversions thin, few enough to keep its scratch memory near 512 KiB whatever the size
/// of the MSM.
template <typename C>
inline constexpr std::size_t kPippengerChunk = std::max<std::size_t>(1024,
                                                                     (std::size_t{512} << 10) /
                                                                         sizeof(Affine<C>));

/// sum [s_t] P_t by Pippenger's bucket method with signed c-bit windows: in window w, term t
/// goes into bucket |d| as sign(d) P_t for its digit d, the buckets are summed by
/// AffineListSums and weighed by running sums (a mixed and a full addition per bucket), and
/// the window sums are combined by c doublings each. The windows go in chunks of about
/// `chunk` bucket entries: several whole windows when there are few terms, else slices of
/// one window's terms whose bucket sums accumulate in Jacobian coordinates. Every scalar is
/// below 2^bits.
template <typename C, std::size_t N>
Jacobian<C> msm_pippenger(const std::vector<Affine<C>>& points,
                          const std::vector<Limbs<N>>& scalars, std::size_t bits, std::size_t c,
                          std::size_t min_affine_pairs = kMinAffinePairs,
                          std::size_t chunk = kPippengerChunk<C>) {
    using J = Jacobian<C>;
    const std::size_t n = points.size();
    if (n == 0)
        return J::identity();
    // Digits in (-2^(c-1), 2^(c-1)]: the carry out of the top window is always zero once
    // the windows cover bits + 1 bits. Windows go from the bottom up, carrying per term.
    const std::size_t windows = (bits + 1 + c - 1) / c;
    const std::int64_t full = std::int64_t{1} << c;
    const std::int64_t half = full >> 1;
    const std::size_t buckets = static_cast<std::size_t>(half);
    // Windows per chunk, bounding both the entries and the lists of a chunk.
    const std::size_t group = std::max<std::size_t>(1, chunk / std::max(n, buckets));
    const std::size_t slice = std::min(n, std::max<std::size_t>(1, chunk));  // terms per chunk
    std::vector<std::uint8_t> carry(n, 0);
    std::vector<J> window_sums(windows, J::identity());
    std::vector<J> slice_buckets;
    // The chunk-sized scratch stays allocated between calls on this thread (at most about
    // 1 MiB): allocating and releasing it per call costs the allocator page faults and heap
    // trimming worth a fifth of the time of a mid-sized MSM.
    thread_local AffineListSums<C> lists;
    thread_local std::vector<std::int32_t> digits;
    digits.resize(group * slice);

    // The sum of buckets d B_d as running sums from the top bucket down.
    const auto weigh = [&](auto&& add_bucket) {
        J running = J::identity();
        J sum = J::identity();
        for (std::size_t d = buckets; d-- > 0;) {
            add_bucket(running, d);
            sum += running;
        }
        return sum;
    };

    for (std::size_t w0 = 0; w0 < windows; w0 += group) {
        const std::size_t gw = std::min(group, windows - w0);
        const bool sliced = slice < n;
        if (sliced)
            slice_buckets.assign(buckets, J::identity());
        for (std::size_t t0 = 0; t0 < n; t0 += slice) {
            const std::size_t ts = std::min(slice, n - t0);
            // Digits of this chunk, then its bucket lists (window w - w0, bucket |d| - 1)
            // laid out by counting sort.
            lists.start.assign(gw * buckets + 1, 0);
            for (std::size_t t = 0; t < ts; ++t) {
                for (std::size_t w = 0; w < gw; ++w) {
                    std::int64_t v =
                        static_cast<std::int64_t>(bit_window(scalars[t0 + t], (w0 + w) * c, c)) +
                        carry[t0 + t];
                    carry[t0 + t] = 0;
                    if (v > half) {
                        v -= full;
                        carry[t0 + t] = 1;
                    }
                    if (points[t0 + t].infinity)
                        v = 0;
                    digits[t * gw + w] = static_cast<std::int32_t>(v);
                    if (v != 0)
                        ++lists.start[w * buckets + static_cast<std::size_t>(v < 0 ? -v : v)];
                }
            }
            for (std::size_t l = 0; l < gw * buckets; ++l)
                lists.start[l + 1] += lists.start[l];
            lists.pts.resize(lists.start[gw * buckets]);
            lists.len.assign(gw * buckets, 0);
            for (std::size_t t = 0; t < ts; ++t) {
                for (std::size_t w = 0; w < gw; ++w) {
                    const std::int32_t d = digits[t * gw + w];
                    if (d == 0)
                        continue;
                    const std::size_t l =
                        w * buckets + static_cast<std::size_t>(d < 0 ? -d : d) - 1;
                    lists.pts[lists.start[l] + lists.len[l]++] =
                        d > 0 ? points[t0 + t] : -points[t0 + t];
                }
            }
            lists.sum(min_affine_pairs);
            if (sliced) {
                for (std::size_t d = 0; d < buckets; ++d)
                    lists.add_to(slice_buckets[d], d);
            } else {
                for (std::size_t w = 0; w < gw; ++w) {
                    window_sums[w0 + w] =
                        weigh([&](J& acc, std::size_t d) { lists.add_to(acc, w * buckets + d); });
                }
            }
        }
        if (sliced)
            window_sums[w0] = weigh([&](J& acc, std::size_t d) { acc += slice_buckets[d]; });
    }
    J result = window_sums[windows - 1];
    for (std::size_t w = windows - 1; w-- > 0;) {
        for (std::size_t i = 0; i < c; ++i)
            result = result.dbl();
        result += window_sums[w];
    }
    return result;
}

/// Width of the NAFs msm_straus is run with.
inline constexpr std::size_t kStrausWindow = 5;

/// Pippenger's window for n terms with scalars below 2^bits, or 0 when Straus is cheaper.
/// `table_cost` is Straus' cost per term for its table of odd multiples. Costs count mixed
/// additions; measured, a term costs Pippenger about 0.55 of them per window (the batched
/// affine additions) and a bucket about 2 (its weighing and its share of the batches). The
/// doublings are the same for both.
inline std::size_t msm_window(std::size_t n, std::size_t bits, double table_cost) {
    const double k = static_cast<double>(n);
    const double b = static_cast<double>(bits);
    double best = k * (b / (kStrausWindow + 1) + 1 + table_cost);
    std::size_t best_c = 0;
    for (std::size_t c = 2; c <= 16; ++c) {
        const double windows = static_cast<double>((bits + c) / c);
        const double cost =
            windows * (0.55 * k + 2 * static_cast<double>(std::size_t{1} << (c - 1)));
        if (cost < best) {
            best = cost;
            best_c = c;
        }
    }
    return best_c;
}

/// Straus' table cost per point: one doubling, 2^(W-2) - 1 additions (1.3 mixed additions
/// each) and the conversion to affine (about 0.6 per entry).
inline constexpr double kStrausTableCost =
    0.6 + 1.3 * (kWnafTableSize<kStrausWindow> - 1) + 0.6 * kWnafTableSize<kStrausWindow>;

/// Multi-scalar multiplication sum [s_i] P_i for scalars below 2^bits (all of them by
/// default): Straus for few points, Pippenger with the cheapest window for many.
template <typename C, std::size_t N>
Projective<C> msm(const std::vector<Affine<C>>& points, const std::vector<Limbs<N>>& scalars,
                  std::size_t bits = 64 * N) {
    if (points.empty())
        return Projective<C>::identity();
    const std::size_t c = msm_window(points.size(), bits, kStrausTableCost);
    if (c == 0)
        return msm_straus<C, kStrausWindow>(wnaf_tables<C, kStrausWindow>(points), scalars, bits)
            .to_projective();
    return msm_pippenger(points, scalars, bits, c).to_projective();
}

}  // namespace precompiles
