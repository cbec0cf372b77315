#pragma once

// Shared checks for both pairing curves: fast field and group code against slow obvious
// versions (GMP for the prime field, affine textbook formulas for points) and algebraic
// identities.

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "precompiles/curve.hpp"
#include "precompiles/limbs.hpp"

namespace test_support {

using precompiles::Limbs;

template <std::size_t N>
Limbs<N> random_limbs(std::mt19937_64& rng) {
    Limbs<N> r{};
    for (auto& l : r)
        l = rng();
    return r;
}

/// A uniformly random field element (rejection sampling on the top limb mask).
template <typename F>
F random_field(std::mt19937_64& rng) {
    for (;;) {
        auto l = random_limbs<F::kLimbs>(rng);
        const auto top = F::kModulus[F::kLimbs - 1];
        l[F::kLimbs - 1] &= (~std::uint64_t{0}) >> __builtin_clzll(top);
        if (auto f = F::from_canonical_checked(l))
            return *f;
    }
}

template <std::size_t N>
void to_mpz(mpz_t out, const Limbs<N>& l) {
    mpz_import(out, N, -1, sizeof(std::uint64_t), 0, 0, l.data());
}

template <std::size_t N>
Limbs<N> from_mpz(const mpz_t in) {
    Limbs<N> l{};
    std::size_t count = 0;
    mpz_export(l.data(), &count, -1, sizeof(std::uint64_t), 0, 0, in);
    return l;
}

/// Multiplication, inversion and the square root of the Montgomery field against GMP.
template <typename F>
void check_prime_field_against_gmp(std::mt19937_64& rng, int rounds) {
    mpz_t p, a, b, r;
    mpz_inits(p, a, b, r, nullptr);
    to_mpz(p, F::kModulus);
    for (int i = 0; i < rounds; ++i) {
        const F x = random_field<F>(rng);
        const F y = random_field<F>(rng);
        to_mpz(a, x.to_canonical());
        to_mpz(b, y.to_canonical());

        mpz_mul(r, a, b);
        mpz_mod(r, r, p);
        ASSERT_EQ((x * y).to_canonical(), from_mpz<F::kLimbs>(r));
        mpz_add(r, a, b);
        mpz_mod(r, r, p);
        ASSERT_EQ((x + y).to_canonical(), from_mpz<F::kLimbs>(r));
        mpz_sub(r, a, b);
        mpz_mod(r, r, p);
        ASSERT_EQ((x - y).to_canonical(), from_mpz<F::kLimbs>(r));
        ASSERT_EQ(mpz_invert(r, a, p), 1);
        ASSERT_EQ(x.inverse().to_canonical(), from_mpz<F::kLimbs>(r));
        ASSERT_EQ(x.half().dbl(), x);
        // The portable product must agree with whatever operator* dispatched to (assembly
        // on CPUs with MULX/ADX).
        ASSERT_EQ(F::mont_mul_portable(x.raw(), y.raw()), (x * y).raw());

        const int legendre = mpz_legendre(a, p);
        ASSERT_EQ(x.is_square(), legendre >= 0);
        const auto s = x.sqrt();
        ASSERT_EQ(s.has_value(), legendre >= 0);
        if (s) {
            ASSERT_EQ(s->square(), x);
        }
    }
    // Sums and differences around the modulus (a + b = p, a - b = 0, -1, ...) where the
    // reduction step changes.
    const auto pm1 = precompiles::sub_small(F::kModulus, 1);
    const typename F::Repr zero{};
    const std::vector<typename F::Repr> edges = {zero,
                                                 precompiles::add_small(zero, 1),
                                                 pm1,
                                                 precompiles::sub_small(F::kModulus, 2),
                                                 F::kPMinus1Over2,
                                                 precompiles::add_small(F::kPMinus1Over2, 1)};
    for (const auto& ea : edges) {
        for (const auto& eb : edges) {
            const F x = F::from_canonical(ea);
            const F y = F::from_canonical(eb);
            to_mpz(a, ea);
            to_mpz(b, eb);
            mpz_add(r, a, b);
            mpz_mod(r, r, p);
            EXPECT_EQ((x + y).to_canonical(), from_mpz<F::kLimbs>(r));
            mpz_sub(r, a, b);
            mpz_mod(r, r, p);
            EXPECT_EQ((x - y).to_canonical(), from_mpz<F::kLimbs>(r));
        }
    }
    // Edge values: 0, 1, p - 1.
    EXPECT_TRUE(F::zero().inverse().is_zero());
    EXPECT_EQ(F::one().inverse(), F::one());
    const F minus_one = -F::one();
    EXPECT_EQ(minus_one * minus_one, F::one());
    EXPECT_EQ(minus_one.inverse(), minus_one);
    mpz_clears(p, a, b, r, nullptr);
}

/// Ring identities for any field type E given a generator of random elements.
template <typename E, typename Gen>
void check_field_identities(Gen random, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        const E a = random();
        const E b = random();
        const E c = random();
        ASSERT_EQ((a * b) * c, a * (b * c));
        ASSERT_EQ(a * b, b * a);
        ASSERT_EQ(a * (b + c), a * b + a * c);
        ASSERT_EQ(a.square(), a * a);
        ASSERT_EQ(a * a.inverse(), E::one());
    }
}

/// Textbook affine addition, the slow reference for the projective formulas.
template <typename C>
precompiles::Affine<C> affine_add(const precompiles::Affine<C>& p,
                                  const precompiles::Affine<C>& q) {
    using F = typename C::F;
    if (p.infinity)
        return q;
    if (q.infinity)
        return p;
    F lambda;
    if (p.x == q.x) {
        if (!(p.y == q.y) || p.y.is_zero())
            return precompiles::Affine<C>::identity();
        const F xx = p.x.square();
        lambda = (xx + xx + xx) * p.y.dbl().inverse();
    } else {
        lambda = (q.y - p.y) * (q.x - p.x).inverse();
    }
    const F x = lambda.square() - p.x - q.x;
    return precompiles::Affine<C>::make(x, lambda * (p.x - x) - p.y);
}

/// Double and add over the affine reference.
template <typename C, std::size_t M>
precompiles::Affine<C> affine_mul(const precompiles::Affine<C>& p, const Limbs<M>& e) {
    auto r = precompiles::Affine<C>::identity();
    for (std::size_t i = precompiles::bit_length(e); i-- > 0;) {
        r = affine_add(r, r);
        if (precompiles::bit(e, i))
            r = affine_add(r, p);
    }
    return r;
}

/// Jacobian arithmetic against the affine reference, with the exceptional inputs of its
/// addition formulas (equal, opposite, identity), also for operands with Z != 1.
template <typename C>
void check_jacobian(const precompiles::Affine<C>& a, const precompiles::Affine<C>& b) {
    using A = precompiles::Affine<C>;
    using P = precompiles::Projective<C>;
    using J = precompiles::Jacobian<C>;
    const auto affine = [](const J& j) { return j.to_projective().to_affine(); };
    // Adding the identity with the complete formulas scales the coordinates.
    const J ja = J::from_projective(P::from_affine(a) + P::identity());
    const J jb = J::from_projective(P::from_affine(b) + P::identity());
    ASSERT_FALSE(ja.z == C::F::one());
    ASSERT_EQ(affine(ja), a);
    ASSERT_EQ(affine(ja.dbl()), affine_add(a, a));
    ASSERT_EQ(affine(ja + jb), affine_add(a, b));
    ASSERT_EQ(affine(ja.add_affine(b)), affine_add(a, b));
    ASSERT_EQ(affine(ja + J::from_affine(a)), affine_add(a, a));
    ASSERT_EQ(affine(ja.add_affine(a)), affine_add(a, a));
    ASSERT_TRUE((ja + -J::from_affine(a)).is_identity());
    ASSERT_TRUE((-ja + J::from_affine(a)).is_identity());
    ASSERT_TRUE(ja.add_affine(-a).is_identity());
    ASSERT_EQ(affine(J::identity() + ja), a);
    ASSERT_EQ(affine(ja + J::identity()), a);
    ASSERT_EQ(affine(J::identity().add_affine(a)), a);
    ASSERT_EQ(affine(ja.add_affine(A::identity())), a);
    ASSERT_TRUE(J::identity().dbl().is_identity());
    ASSERT_TRUE((J::identity() + J::identity()).is_identity());
    ASSERT_TRUE(J::identity().to_projective().is_identity());
}

/// Projective group law and scalar multiplication against the affine reference, including
/// the exceptional inputs of the textbook formulas (doubling, inverse, identity).
template <typename C>
void check_group_law(const precompiles::Affine<C>& g, std::mt19937_64& rng, int rounds) {
    using A = precompiles::Affine<C>;
    using P = precompiles::Projective<C>;
    ASSERT_TRUE(g.on_curve());
    for (int i = 0; i < rounds; ++i) {
        const auto k1 = random_limbs<4>(rng);
        const auto k2 = random_limbs<1>(rng);
        const A a = P::from_affine(g).mul(k1).to_affine();
        const A b = affine_mul(g, k2);
        ASSERT_EQ(a, affine_mul(g, k1));
        ASSERT_TRUE(a.on_curve());
        ASSERT_EQ((P::from_affine(a) + P::from_affine(b)).to_affine(), affine_add(a, b));
        ASSERT_EQ(P::from_affine(a).add_affine(b).to_affine(), affine_add(a, b));
        ASSERT_EQ((P::from_affine(a) + P::from_affine(a)).to_affine(), affine_add(a, a));
        ASSERT_EQ(P::from_affine(a).add_affine(a).to_affine(), affine_add(a, a));
        ASSERT_EQ(P::from_affine(a).dbl().to_affine(), affine_add(a, a));
        ASSERT_TRUE((P::from_affine(a) + P::from_affine(-a)).is_identity());
        ASSERT_TRUE(P::from_affine(a).add_affine(-a).is_identity());
        ASSERT_EQ((P::identity() + P::from_affine(a)).to_affine(), a);
        ASSERT_EQ(P::identity().add_affine(a).to_affine(), a);
        ASSERT_TRUE(P::identity().dbl().is_identity());
        ASSERT_TRUE((P::from_affine(a) + P::from_affine(b)).on_curve());
        check_jacobian(a, b);
        // mul_u64 from an affine base (Z = 1) and from a projective one.
        ASSERT_EQ(P::from_affine(a).mul_u64(k2[0]).to_affine(), affine_mul(a, k2));
        ASSERT_EQ(P::from_affine(a).dbl().mul_u64(k2[0]).to_affine(),
                  affine_mul(affine_add(a, a), k2));
    }
}

/// msm, Straus (several NAF widths) and Pippenger (every window up to 8 bits, bucket sums in
/// affine and in Jacobian coordinates, several chunk sizes) against the
/// sum of single multiplications, with identity points, zero and all-ones scalars, repeated
/// and opposite points; then the same for 64-bit scalars.
template <typename C>
void check_msm(const precompiles::Affine<C>& g, std::mt19937_64& rng) {
    using A = precompiles::Affine<C>;
    using P = precompiles::Projective<C>;
    for (std::size_t n : {1u, 2u, 3u, 7u, 16u, 33u}) {
        std::vector<A> points;
        std::vector<Limbs<4>> scalars;
        for (std::size_t i = 0; i < n; ++i) {
            points.push_back(P::from_affine(g).mul(random_limbs<1>(rng)).to_affine());
            scalars.push_back(random_limbs<4>(rng));
        }
        const auto set = [&](std::size_t i, const A& p, const Limbs<4>& s) {
            if (i < n) {
                points[i] = p;
                scalars[i] = s;
            }
        };
        set(1, A::identity(), scalars[0]);
        set(2, points[0], Limbs<4>{});
        set(3, points[0], Limbs<4>{~0ULL, ~0ULL, ~0ULL, ~0ULL});
        set(4, points[0], scalars[0]);
        set(5, -points[0], scalars[0]);
        set(6, -points[0], random_limbs<4>(rng));
        P expected = P::identity();
        std::vector<Limbs<1>> low(n);
        P expected_low = P::identity();
        for (std::size_t i = 0; i < n; ++i) {
            expected += P::from_affine(points[i]).mul(scalars[i]);
            low[i] = Limbs<1>{scalars[i][0]};
            expected_low += P::from_affine(points[i]).mul(low[i]);
        }
        ASSERT_EQ(precompiles::msm(points, scalars), expected) << "n = " << n;
        ASSERT_EQ(precompiles::msm(points, low), expected_low) << "n = " << n;
        using precompiles::msm_straus;
        using precompiles::wnaf_tables;
        ASSERT_EQ((msm_straus<C, 2>(wnaf_tables<C, 2>(points), scalars, 256).to_projective()),
                  expected);
        ASSERT_EQ((msm_straus<C, 4>(wnaf_tables<C, 4>(points), scalars, 256).to_projective()),
                  expected);
        ASSERT_EQ((msm_straus<C, 5>(wnaf_tables<C, 5>(points), low, 64).to_projective()),
                  expected_low);
        ASSERT_EQ((msm_straus<C, 7>(wnaf_tables<C, 7>(points), scalars, 256).to_projective()),
                  expected);
        // Bucket sums in affine rounds down to single pairs, and all in Jacobian.
        for (std::size_t c = 1; c <= 8; ++c) {
            for (std::size_t min_pairs : {std::size_t{1}, std::size_t{1000}}) {
                using precompiles::msm_pippenger;
                ASSERT_EQ(msm_pippenger(points, scalars, 256, c, min_pairs).to_projective(),
                          expected)
                    << "n = " << n << ", c = " << c << ", min_pairs = " << min_pairs;
                ASSERT_EQ(msm_pippenger(points, low, 64, c, min_pairs).to_projective(),
                          expected_low)
                    << "n = " << n << ", c = " << c << ", min_pairs = " << min_pairs;
            }
            // Chunks of one window's terms in slices, and of several whole windows.
            if (c != 3 && c != 6)
                continue;
            for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, 2 * n + 1}) {
                ASSERT_EQ(
                    precompiles::msm_pippenger(points, scalars, 256, c, 1, chunk).to_projective(),
                    expected)
                    << "n = " << n << ", c = " << c << ", chunk = " << chunk;
            }
        }
    }
}

}  // namespace test_support
