// g1_msm and g2_msm (scalars split through the endomorphisms) against plain double and add
// with the complete formulas, and the scalar decompositions against GMP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "algebra_checks.hpp"
#include "precompiles/bls12_381/bls12_381.hpp"

namespace {

using namespace precompiles::bls12_381;
using precompiles::Limbs;
using precompiles::Uint128;
using test_support::from_mpz;
using test_support::random_field;
using test_support::random_limbs;
using test_support::to_mpz;

constexpr Limbs<4> kAllOnes{~0ULL, ~0ULL, ~0ULL, ~0ULL};

Limbs<4> add_u64(const Limbs<4>& a, std::uint64_t b) {
    return precompiles::add_small(a, b);
}

Limbs<4> sub_u64(const Limbs<4>& a, std::uint64_t b) {
    return precompiles::sub_small(a, b);
}

Limbs<4> twice(const Limbs<4>& a) {
    Limbs<4> r{};
    precompiles::add_limbs(r, a, a);
    return r;
}

/// x^2 as a 128-bit integer.
Limbs<2> x_squared() {
    const Uint128 xx = Uint128{kAbsX} * kAbsX;
    return {static_cast<std::uint64_t>(xx), static_cast<std::uint64_t>(xx >> 64)};
}

/// [s]P by plain double and add over the complete projective formulas, with no reduction of s.
template <typename C, std::size_t M>
precompiles::Projective<C> double_and_add(const precompiles::Affine<C>& p, const Limbs<M>& s) {
    using P = precompiles::Projective<C>;
    const P base = P::from_affine(p);
    P r = P::identity();
    for (std::size_t i = 64 * M; i-- > 0;) {
        r = r.dbl();
        if (precompiles::bit(s, i))
            r = r + base;
    }
    return r;
}

template <typename C>
precompiles::Projective<C> reference_msm(const std::vector<precompiles::Affine<C>>& points,
                                         const std::vector<Limbs<4>>& scalars) {
    auto r = precompiles::Projective<C>::identity();
    for (std::size_t i = 0; i < points.size(); ++i)
        r += double_and_add(points[i], scalars[i]);
    return r;
}

G1Affine random_g1(std::mt19937_64& rng) {
    return G1::from_affine(g1_generator()).mul(random_limbs<1>(rng)).to_affine();
}

G2Affine random_g2(std::mt19937_64& rng) {
    return G2::from_affine(g2_generator()).mul(random_limbs<1>(rng)).to_affine();
}

/// Scalars that stress the reduction mod r and the digit bounds.
std::vector<std::pair<std::string, Limbs<4>>> edge_scalars() {
    const Uint128 xx = Uint128{kAbsX} * kAbsX;
    const Limbs<4> x2{static_cast<std::uint64_t>(xx), static_cast<std::uint64_t>(xx >> 64), 0, 0};
    return {
        {"0", Limbs<4>{}},
        {"1", Limbs<4>{1, 0, 0, 0}},
        {"2", Limbs<4>{2, 0, 0, 0}},
        {"r - 1", sub_u64(kOrder, 1)},
        {"r", kOrder},
        {"r + 1", add_u64(kOrder, 1)},
        {"2r - 1", sub_u64(twice(kOrder), 1)},
        {"2r", twice(kOrder)},
        {"2r + 1", add_u64(twice(kOrder), 1)},
        {"2^256 - 1", kAllOnes},
        {"|x| - 1", Limbs<4>{kAbsX - 1, 0, 0, 0}},
        {"|x|", Limbs<4>{kAbsX, 0, 0, 0}},
        {"x^2 - 1", sub_u64(x2, 1)},
        {"x^2", x2},
        {"2^64 - 1", Limbs<4>{~0ULL, 0, 0, 0}},
        {"2^128 - 1", Limbs<4>{~0ULL, ~0ULL, 0, 0}},
        {"2^255", Limbs<4>{0, 0, 0, 1ULL << 63}},
    };
}

TEST(Bls12381Msm, ScalarDecompositionsRecombineToSModR) {
    std::mt19937_64 rng(31);
    auto cases = edge_scalars();
    for (int i = 0; i < 50; ++i)
        cases.emplace_back("random " + std::to_string(i), random_limbs<4>(rng));
    mpz_t r, u, s, expected, sum, term;
    mpz_inits(r, u, s, expected, sum, term, nullptr);
    to_mpz(r, kOrder);
    mpz_set_ui(u, kAbsX);
    for (const auto& [name, scalar] : cases) {
        SCOPED_TRACE(name);
        to_mpz(s, scalar);
        mpz_mod(expected, s, r);
        ASSERT_EQ(reduce_scalar(scalar), from_mpz<4>(expected));

        // G1: d0 + d1 x^2 with both digits below x^2.
        const auto d1 = g1_decompose_scalar(scalar);
        mpz_t x2;
        mpz_init(x2);
        mpz_mul(x2, u, u);
        to_mpz(sum, d1[1]);
        mpz_mul(sum, sum, x2);
        to_mpz(term, d1[0]);
        mpz_add(sum, sum, term);
        EXPECT_EQ(mpz_cmp(sum, expected), 0);
        for (const auto& d : d1) {
            to_mpz(term, d);
            EXPECT_LT(mpz_cmp(term, x2), 0);
        }
        mpz_clear(x2);

        // G2: sum d_i |x|^i with every digit below |x|.
        const auto d2 = g2_decompose_scalar(scalar);
        mpz_set_ui(sum, 0);
        for (std::size_t i = 4; i-- > 0;) {
            mpz_mul(sum, sum, u);
            mpz_add_ui(sum, sum, d2[i]);
            EXPECT_LT(d2[i], kAbsX);
        }
        EXPECT_EQ(mpz_cmp(sum, expected), 0);
    }
    mpz_clears(r, u, s, expected, sum, term, nullptr);
}

TEST(Bls12381Msm, EndomorphismsAreTheExpectedMultiplications) {
    std::mt19937_64 rng(32);
    for (int i = 0; i < 3; ++i) {
        // phi = [-x^2] on G1.
        const G1Affine p = random_g1(rng);
        EXPECT_EQ(g1_phi(p), (-double_and_add(p, x_squared())).to_affine());
        // psi = [x] = [-|x|] on G2, the same map as g2_psi.
        const G2Affine q = random_g2(rng);
        EXPECT_EQ(g2_psi_affine(q), (-double_and_add(q, Limbs<1>{kAbsX})).to_affine());
        EXPECT_EQ(g2_psi_affine(q), g2_psi(G2::from_affine(q)).to_affine());
    }
    EXPECT_TRUE(g1_phi(G1Affine::identity()).infinity);
    EXPECT_TRUE(g2_psi_affine(G2Affine::identity()).infinity);
}

TEST(Bls12381Msm, SinglePointMatchesDoubleAndAdd) {
    std::mt19937_64 rng(33);
    auto cases = edge_scalars();
    for (int i = 0; i < 5; ++i)
        cases.emplace_back("random " + std::to_string(i), random_limbs<4>(rng));
    const G1Affine p = random_g1(rng);
    const G2Affine q = random_g2(rng);
    for (const auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(g1_msm({p}, {s}), double_and_add(p, s));
        ASSERT_EQ(g2_msm({q}, {s}), double_and_add(q, s));
        ASSERT_EQ(g1_msm({g1_generator()}, {s}), double_and_add(g1_generator(), s));
        ASSERT_EQ(g2_msm({g2_generator()}, {s}), double_and_add(g2_generator(), s));
    }
    EXPECT_TRUE(g1_msm({}, {}).is_identity());
    EXPECT_TRUE(g2_msm({}, {}).is_identity());
}

/// One small MSM on both groups, built from random points p and q (in G1 and G2), the maps
/// phi or psi and random scalars.
struct Case {
    const char* name;
    std::function<void(std::vector<G1Affine>&, std::vector<G2Affine>&, std::vector<Limbs<4>>&)>
        build;
};

TEST(Bls12381Msm, SpecialCombinationsMatchDoubleAndAdd) {
    std::mt19937_64 rng(34);
    const G1Affine p = random_g1(rng);
    const G1Affine p2 = random_g1(rng);
    const G2Affine q = random_g2(rng);
    const G2Affine q2 = random_g2(rng);
    const Limbs<4> s = random_limbs<4>(rng);
    const Limbs<4> t = random_limbs<4>(rng);
    const Limbs<4> one{1, 0, 0, 0};
    const Limbs<4> x2{x_squared()[0], x_squared()[1], 0, 0};
    Limbs<4> s_plus_r{};
    precompiles::add_limbs(s_plus_r, reduce_scalar(s), kOrder);
    const std::vector<Case> cases = {
        {"repeated point",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, p, p};
             g2 = {q, q, q};
             sc = {s, s, t};
         }},
        {"opposite points cancel",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, -p};
             g2 = {q, -q};
             sc = {s, s};
         }},
        {"opposite points, scalars r apart",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, -p, p2};
             g2 = {q, -q, q2};
             sc = {s, s_plus_r, t};
         }},
        {"opposite points, other scalars",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, -p};
             g2 = {q, -q};
             sc = {s, t};
         }},
        {"identity points",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {G1Affine::identity(), p, G1Affine::identity()};
             g2 = {G2Affine::identity(), q, G2Affine::identity()};
             sc = {s, t, kAllOnes};
         }},
        {"only identity points",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {G1Affine::identity(), G1Affine::identity()};
             g2 = {G2Affine::identity(), G2Affine::identity()};
             sc = {s, t};
         }},
        {"zero scalars and multiples of r",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, p2, p};
             g2 = {q, q2, q};
             sc = {Limbs<4>{}, kOrder, twice(kOrder)};
         }},
        {"r - 1 and 1 cancel",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, p};
             g2 = {q, q};
             sc = {sub_u64(kOrder, 1), one};
         }},
        {"all-ones scalars",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, p2, -p};
             g2 = {q, q2, -q};
             sc = {kAllOnes, kAllOnes, kAllOnes};
         }},
        {"a point beside its endomorphism image",
         [&](auto& g1, auto& g2, auto& sc) {
             g1 = {p, g1_phi(p)};
             g2 = {q, g2_psi_affine(q)};
             sc = {s, s};
         }},
        {"endomorphism image cancels the point",
         [&](auto& g1, auto& g2, auto& sc) {
             // [x^2]P + phi(P) = O; [x^2]Q + psi^2(Q) = O too (psi^2 = [x^2] on G2), so
             // the G2 side pairs Q with -psi^2(Q) = -psi(psi(Q)).
             g1 = {p, g1_phi(p)};
             g2 = {q, -g2_psi_affine(g2_psi_affine(q))};
             sc = {x2, one};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<G1Affine> g1;
        std::vector<G2Affine> g2;
        std::vector<Limbs<4>> sc;
        c.build(g1, g2, sc);
        ASSERT_EQ(g1_msm(g1, sc), reference_msm(g1, sc));
        ASSERT_EQ(g2_msm(g2, sc), reference_msm(g2, sc));
    }
}

TEST(Bls12381Msm, SizesOnBothSidesOfTheStrausPippengerSwitch) {
    // Straus up to a few dozen points, Pippenger beyond; a few repeated and opposite points
    // and identity or extreme scalars in each.
    std::mt19937_64 rng(35);
    for (std::size_t n : {2u, 5u, 12u, 20u, 40u, 70u, 130u}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<G1Affine> g1;
        std::vector<G2Affine> g2;
        std::vector<Limbs<4>> sc;
        for (std::size_t i = 0; i < n; ++i) {
            g1.push_back(random_g1(rng));
            g2.push_back(random_g2(rng));
            sc.push_back(random_limbs<4>(rng));
        }
        g1[1] = -g1[0];
        g2[1] = -g2[0];
        if (n > 4) {
            g1[2] = g1[0];
            g2[2] = g2[0];
            sc[2] = sc[0];
            g1[3] = G1Affine::identity();
            g2[3] = G2Affine::identity();
            sc[4] = kAllOnes;
        }
        if (n > 10) {
            sc[5] = Limbs<4>{};
            sc[6] = kOrder;
            sc[7] = sub_u64(kOrder, 1);
        }
        ASSERT_EQ(g1_msm(g1, sc), reference_msm(g1, sc));
        ASSERT_EQ(g2_msm(g2, sc), reference_msm(g2, sc));
    }
}

/// A point of order 3 on E(Fp): [r h/3]R for a random curve point R, with h = (|x| + 1)^2 / 3
/// the cofactor of G1 (3 divides h once).
G1Affine order_three_point(std::mt19937_64& rng) {
    const Uint128 h = (Uint128{kAbsX} + 1) * (Uint128{kAbsX} + 1) / 3;
    const Uint128 h3 = h / 3;
    const Limbs<2> h3_limbs{static_cast<std::uint64_t>(h3), static_cast<std::uint64_t>(h3 >> 64)};
    for (;;) {
        const Fp x = random_field<Fp>(rng);
        const auto y = (x.square() * x + G1Curve::kB).sqrt();
        if (!y)
            continue;
        const G1 t = G1::from_affine(G1Affine::make(x, *y)).mul(kOrder).mul(h3_limbs);
        if (!t.is_identity())
            return t.to_affine();
    }
}

TEST(Bls12381Msm, GenericCodeIsExactOnPointsOutsideTheSubgroup) {
    // A point T of order 3 hits every exceptional case of the Jacobian and the batched affine
    // additions: T + T, 2T + T = O, T + (-T).
    std::mt19937_64 rng(36);
    const G1Affine t = order_three_point(rng);
    ASSERT_TRUE(double_and_add(t, Limbs<1>{3}).is_identity());
    ASSERT_FALSE(g1_in_subgroup(t));
    for (std::uint64_t e = 0; e < 10; ++e)
        ASSERT_EQ(G1::from_affine(t).mul_u64(e), double_and_add(t, Limbs<1>{e})) << e;
    ASSERT_EQ(G1::from_affine(t).mul_u64(kAbsX), double_and_add(t, Limbs<1>{kAbsX}));
    // The generic MSM (no endomorphism) with T, -T, T again and a point of order 3r.
    const G1Affine p = random_g1(rng);
    const G1Affine pt = (G1::from_affine(p) + G1::from_affine(t)).to_affine();
    const std::vector<G1Affine> points = {t, -t, t, pt, t};
    for (int i = 0; i < 5; ++i) {
        std::vector<Limbs<4>> scalars;
        for (std::size_t k = 0; k < points.size(); ++k)
            scalars.push_back(Limbs<4>{rng() % 7, 0, 0, 0});
        scalars[3] = random_limbs<4>(rng);
        const G1 expected = reference_msm(points, scalars);
        ASSERT_EQ(precompiles::msm(points, scalars), expected);
        for (std::size_t c = 1; c <= 6; ++c) {
            for (std::size_t min_pairs : {std::size_t{1}, std::size_t{1000}})
                ASSERT_EQ(
                    precompiles::msm_pippenger(points, scalars, 256, c, min_pairs).to_projective(),
                    expected);
        }
    }
}

TEST(Bls12381Msm, WnafDigitsRecombine) {
    std::mt19937_64 rng(37);
    std::vector<Limbs<4>> cases = {Limbs<4>{}, Limbs<4>{1, 0, 0, 0}, kAllOnes, kOrder,
                                   Limbs<4>{0, 0, 0, 1ULL << 63}};
    for (int i = 0; i < 20; ++i)
        cases.push_back(random_limbs<4>(rng));
    mpz_t expected, sum;
    mpz_inits(expected, sum, nullptr);
    for (const auto& a : cases) {
        to_mpz(expected, a);
        for (std::size_t w = 2; w <= 8; ++w) {
            std::vector<std::int8_t> digits(257);
            precompiles::wnaf(a, 256, w, digits.data());
            mpz_set_ui(sum, 0);
            std::size_t last_nonzero = 0;
            bool any = false;
            for (std::size_t i = digits.size(); i-- > 0;) {
                mpz_mul_2exp(sum, sum, 1);
                const int d = digits[i];
                if (d > 0)
                    mpz_add_ui(sum, sum, static_cast<unsigned long>(d));
                else
                    mpz_sub_ui(sum, sum, static_cast<unsigned long>(-d));
                if (d == 0)
                    continue;
                ASSERT_NE(d % 2, 0) << "even digit";
                ASSERT_LT(std::abs(d), 1 << (w - 1));
                // Non-zero digits lie at least w positions apart.
                if (any) {
                    ASSERT_GE(last_nonzero - i, w);
                }
                last_nonzero = i;
                any = true;
            }
            ASSERT_EQ(mpz_cmp(sum, expected), 0) << "w = " << w;
        }
    }
    mpz_clears(expected, sum, nullptr);
}

}  // namespace
