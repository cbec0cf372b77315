#include "precompiles/bls12_381/bls12_381.hpp"

#include <gtest/gtest.h>

#include "algebra_checks.hpp"
#include "precompiles/kzg.hpp"
#include "util/hex.hpp"

namespace {

using namespace precompiles::bls12_381;
using precompiles::Limbs;
using test_support::random_field;
using test_support::random_limbs;

Fp2 random_fp2(std::mt19937_64& rng) {
    return {random_field<Fp>(rng), random_field<Fp>(rng)};
}
Fp6 random_fp6(std::mt19937_64& rng) {
    return {random_fp2(rng), random_fp2(rng), random_fp2(rng)};
}
Fp12 random_fp12(std::mt19937_64& rng) {
    return {random_fp6(rng), random_fp6(rng)};
}

template <std::size_t M>
Fp12 slow_pow(const Fp12& a, const Limbs<M>& e) {
    Fp12 r = Fp12::one();
    for (std::size_t i = precompiles::bit_length(e); i-- > 0;) {
        r = r.square();
        if (precompiles::bit(e, i))
            r = r * a;
    }
    return r;
}

/// A point on the curve from a random x, almost never in the prime-order subgroup.
G1Affine random_curve_point_g1(std::mt19937_64& rng) {
    for (;;) {
        const Fp x = random_field<Fp>(rng);
        if (const auto y = (x.square() * x + G1Curve::kB).sqrt())
            return G1Affine::make(x, *y);
    }
}
G2Affine random_curve_point_g2(std::mt19937_64& rng) {
    for (;;) {
        const Fp2 x = random_fp2(rng);
        if (const auto y = (x.square() * x + G2Curve::kB).sqrt())
            return G2Affine::make(x, *y);
    }
}

TEST(Bls12381Field, PrimeFieldMatchesGmp) {
    std::mt19937_64 rng(11);
    test_support::check_prime_field_against_gmp<Fp>(rng, 300);
}

TEST(Bls12381Field, TowerIdentities) {
    std::mt19937_64 rng(12);
    test_support::check_field_identities<Fp2>([&] { return random_fp2(rng); }, 50);
    test_support::check_field_identities<Fp6>([&] { return random_fp6(rng); }, 20);
    test_support::check_field_identities<Fp12>([&] { return random_fp12(rng); }, 10);
    for (int i = 0; i < 20; ++i) {
        const Fp2 a = random_fp2(rng);
        const auto s = (a * a).sqrt();
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(*s == a || *s == -a);
        ASSERT_TRUE((a * a).is_square());
        ASSERT_FALSE(TowerConfig::mul_by_xi(a * a).is_square());
        ASSERT_FALSE(TowerConfig::mul_by_xi(a * a).sqrt().has_value());
        ASSERT_EQ(TowerConfig::mul_by_xi(a), a * kXi);
    }
}

TEST(Bls12381Field, FrobeniusIsPowerOfP) {
    std::mt19937_64 rng(13);
    const Fp12 a = random_fp12(rng);
    const Fp12 ap = slow_pow(a, FpParams::kModulus);
    EXPECT_EQ(a.frobenius(1), ap);
    EXPECT_EQ(a.frobenius(2), ap.frobenius(1));
    EXPECT_EQ(a.frobenius(3), a.frobenius(2).frobenius(1));
}

TEST(Bls12381Field, CyclotomicSquareOnCyclotomicSubgroup) {
    std::mt19937_64 rng(14);
    for (int i = 0; i < 5; ++i) {
        Fp12 m = random_fp12(rng);
        m = m.conj() * m.inverse();
        m = m.frobenius(2) * m;
        ASSERT_EQ(m.cyclotomic_square(), m.square());
    }
}

TEST(Bls12381Curve, GroupLawMatchesAffineReference) {
    std::mt19937_64 rng(15);
    test_support::check_group_law(g1_generator(), rng, 20);
    test_support::check_group_law(g2_generator(), rng, 10);
}

TEST(Bls12381Curve, MsmMatchesSumOfProducts) {
    std::mt19937_64 rng(16);
    test_support::check_msm(g1_generator(), rng);
    test_support::check_msm(g2_generator(), rng);
}

TEST(Bls12381Curve, FastSubgroupChecksAgreeWithOrderR) {
    std::mt19937_64 rng(17);
    EXPECT_TRUE(G1::from_affine(g1_generator()).mul(kOrder).is_identity());
    EXPECT_TRUE(G2::from_affine(g2_generator()).mul(kOrder).is_identity());
    for (int i = 0; i < 10; ++i) {
        const G1Affine p = random_curve_point_g1(rng);
        const G2Affine q = random_curve_point_g2(rng);
        ASSERT_EQ(g1_in_subgroup(p), G1::from_affine(p).mul(kOrder).is_identity());
        ASSERT_EQ(g2_in_subgroup(q), G2::from_affine(q).mul(kOrder).is_identity());
        // Cleared cofactors land in the subgroup.
        const G1Affine p1 = G1::from_affine(p).mul_u64(0xd201000000010001ULL).to_affine();
        const G2Affine q1 = g2_clear_cofactor(G2::from_affine(q)).to_affine();
        ASSERT_TRUE(g1_in_subgroup(p1));
        ASSERT_TRUE(G1::from_affine(p1).mul(kOrder).is_identity());
        ASSERT_TRUE(g2_in_subgroup(q1));
        ASSERT_TRUE(G2::from_affine(q1).mul(kOrder).is_identity());
        const G1Affine s = G1::from_affine(g1_generator()).mul(random_limbs<4>(rng)).to_affine();
        ASSERT_TRUE(g1_in_subgroup(s));
    }
}

TEST(Bls12381Curve, PsiCofactorClearingEqualsHEff) {
    // h_eff of RFC 9380 section 8.8.2.
    constexpr auto kHEff = precompiles::limbs_from_hex<10>(
        "bc69f08f2ee75b3584c6a0ea91b352888e2a8e9145ad7689986ff031508ffe1329c2f178731db956d82bf0"
        "15d1212b02ec0ec69d7477c1ae954cbc06689f6a359894c0adebbf6b4e8020005aaa95551");
    std::mt19937_64 rng(18);
    const G2 q = G2::from_affine(random_curve_point_g2(rng));
    EXPECT_EQ(g2_clear_cofactor(q), q.mul(kHEff));
    // On G2, psi is multiplication by p.
    const G2 g = G2::from_affine(g2_generator());
    EXPECT_EQ(g2_psi(g), g.mul(FpParams::kModulus));
}

TEST(Bls12381Pairing, Bilinear) {
    std::mt19937_64 rng(19);
    const G1Affine p = g1_generator();
    const G2Affine q = g2_generator();
    const Fp12 e = pairing(p, q);
    EXPECT_FALSE(e.is_one());
    EXPECT_TRUE(slow_pow(e, kOrder).is_one());
    const Limbs<1> a{rng() >> 1};
    const Limbs<1> b{rng() >> 1};
    const G1Affine ap = G1::from_affine(p).mul(a).to_affine();
    const G2Affine bq = G2::from_affine(q).mul(b).to_affine();
    const precompiles::Uint128 prod = precompiles::Uint128{a[0]} * b[0];
    const Limbs<2> ab{static_cast<std::uint64_t>(prod), static_cast<std::uint64_t>(prod >> 64)};
    const Fp12 expected = slow_pow(e, ab);
    EXPECT_EQ(pairing(ap, bq), expected);
    EXPECT_EQ(pairing(G1::from_affine(p).mul(ab).to_affine(), q), expected);
    EXPECT_TRUE(pairing_check({{ap, bq}, {-G1::from_affine(p).mul(ab).to_affine(), q}}));
    EXPECT_FALSE(pairing_check({{ap, bq}, {G1::from_affine(p).mul(ab).to_affine(), q}}));
    EXPECT_TRUE(pairing(G1Affine::identity(), q).is_one());
    EXPECT_TRUE(pairing(p, G2Affine::identity()).is_one());
}

TEST(Bls12381Pairing, PreparedLinesGiveTheSameMillerLoop) {
    // Prepared lines are scaled by their constant term, so the raw Miller values differ by
    // factors the final exponentiation removes; the reduced pairings must agree exactly.
    std::mt19937_64 rng(23);
    const G1Affine p = g1_generator();
    const Limbs<1> a{rng()};
    const Limbs<1> b{rng()};
    const std::vector<G2Affine> qs = {g2_generator(), -g2_generator(), precompiles::kzg_tau_g2(),
                                      G2::from_affine(g2_generator()).mul(b).to_affine()};
    for (const auto& q : qs) {
        const G2Prepared prepared = prepare_g2(q);
        const G1Affine ap = G1::from_affine(p).mul(a).to_affine();
        EXPECT_EQ(final_exponentiation(miller_loop({{ap, &prepared}})), pairing(ap, q));
        EXPECT_EQ(final_exponentiation(miller_loop({{ap, &prepared}, {p, &prepared}})),
                  final_exponentiation(miller_loop({{ap, q}, {p, q}})));
        EXPECT_TRUE(pairing_check({{ap, &prepared}, {-ap, &prepared}}));
        EXPECT_FALSE(pairing_check({{ap, &prepared}, {p, &prepared}}));
        // The identity on either side contributes 1.
        EXPECT_TRUE(miller_loop({{G1Affine::identity(), &prepared}}).is_one());
    }
    const G2Prepared none = prepare_g2(G2Affine::identity());
    EXPECT_TRUE(none.lines.empty());
    EXPECT_TRUE(pairing_check({{p, &none}}));
}

TEST(Bls12381Encoding, CompressedG1) {
    // The compressed generator and the identity; then each malformed variant.
    const auto g = util::from_hex(
        "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00ad"
        "b22c6bb");
    ASSERT_TRUE(g.has_value());
    const auto p = g1_decompress(g->data());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, g1_generator());

    util::Bytes neg = *g;
    neg[0] |= 0x20;
    EXPECT_EQ(*g1_decompress(neg.data()), -g1_generator());

    util::Bytes inf(48, 0);
    inf[0] = 0xc0;
    const auto o = g1_decompress(inf.data());
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->infinity);

    util::Bytes bad = inf;
    bad[0] = 0xe0;  // identity with the sign flag
    EXPECT_FALSE(g1_decompress(bad.data()).has_value());
    bad = inf;
    bad[47] = 1;  // identity with a non-zero x
    EXPECT_FALSE(g1_decompress(bad.data()).has_value());
    bad = *g;
    bad[0] &= 0x7f;  // not flagged as compressed
    EXPECT_FALSE(g1_decompress(bad.data()).has_value());
    bad = util::Bytes(48, 0xff);
    bad[0] = 0x9f;  // x >= p
    EXPECT_FALSE(g1_decompress(bad.data()).has_value());
}

TEST(Bls12381Encoding, EmbeddedTauG2MatchesTheCeremonyPoint) {
    // Compress the embedded point (x.c1 || x.c0 with the flags, sign of y by c1 then c0) and
    // compare with the published bytes.
    const G2Affine t = precompiles::kzg_tau_g2();
    ASSERT_TRUE(t.on_curve());
    ASSERT_TRUE(g2_in_subgroup(t));
    util::Bytes out(96, 0);
    t.x.c1.to_be(out.data());
    t.x.c0.to_be(out.data() + 48);
    const auto larger = [](const Fp& f) {
        return precompiles::less_than(Fp::kPMinus1Over2, f.to_canonical());
    };
    const bool y_larger = t.y.c1.is_zero() ? larger(t.y.c0) : larger(t.y.c1);
    out[0] |= 0x80 | (y_larger ? 0x20 : 0);
    EXPECT_EQ(util::to_hex(out),
              "b5bfd7dd8cdeb128843bc287230af38926187075cbfbefa81009a2ce615ac53d2914e5870cb452d2af"
              "aaab24f3499f72185cbfee53492714734429b7b38608e23926c911cceceac9a36851477ba4c60b0870"
              "41de621000edc98edada20c1def2");
}

}  // namespace
