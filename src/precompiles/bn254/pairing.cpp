#include "precompiles/bn254/bn254.hpp"

namespace precompiles::bn254 {

namespace {

constexpr auto kFrobenius = frobenius_tables(kXi, FpParams::kModulus);

/// Line through T (projective, on the twist) tangent to it, evaluated at P, then T = 2T.
/// With x' = X/Z, y' = Y/Z and slope 3x'^2/(2y'), the line in Fp12 is
///   yP - lambda' xP w + (lambda' x' - y') w^3;
/// scaled by -2YZ (an Fp2 factor the final exponentiation removes) and using the curve
/// equation X^3 = Y^2 Z - b' Z^3, it becomes
///   g0 = -2YZ yP,  g1 = 3X^2 xP,  g3 = 3b'Z^2 - Y^2.
void double_step(G2& t, const Fp& xp, const Fp& yp, Fp2& g0, Fp2& g1, Fp2& g3) {
    const Fp2 yz = t.y * t.z;
    g0 = -(yz.dbl() * yp);
    const Fp2 xx = t.x.square();
    g1 = (xx.dbl() + xx) * xp;
    g3 = G2Curve::kB3 * t.z.square() - t.y.square();
    t = t.dbl();
}

/// Line through T and Q (affine) evaluated at P, then T = T + Q. With theta = Y - yQ Z and
/// iota = X - xQ Z the slope is theta/iota and, scaled by iota,
///   g0 = iota yP,  g1 = -theta xP,  g3 = theta xQ - iota yQ.
void add_step(G2& t, const G2Affine& q, const Fp& xp, const Fp& yp, Fp2& g0, Fp2& g1, Fp2& g3) {
    const Fp2 theta = t.y - q.y * t.z;
    const Fp2 iota = t.x - q.x * t.z;
    g0 = iota * yp;
    g1 = -(theta * xp);
    g3 = theta * q.x - iota * q.y;
    t = t.add_affine(q);
}

}  // namespace

const std::array<Fp2, 6>& TowerConfig::frobenius_coefficients(int n) {
    return kFrobenius[static_cast<std::size_t>(n - 1)];
}

G1Affine g1_generator() {
    return G1Affine::make(Fp::from_u64(1), Fp::from_u64(2));
}

G2Affine g2_generator() {
    static constexpr Fp2 kX{
        Fp::from_hex("1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"),
        Fp::from_hex("198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2")};
    static constexpr Fp2 kY{
        Fp::from_hex("12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa"),
        Fp::from_hex("090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b")};
    return G2Affine::make(kX, kY);
}

bool g2_in_subgroup(const G2Affine& q) {
    return G2::from_affine(q).mul(kOrder).is_identity();
}

G2Affine g2_frobenius(const G2Affine& q) {
    if (q.infinity)
        return q;
    return G2Affine::make(q.x.conj() * kFrobenius[0][2], q.y.conj() * kFrobenius[0][3]);
}

Fp12 miller_loop(const std::vector<std::pair<G1Affine, G2Affine>>& pairs) {
    struct State {
        Fp xp;
        Fp yp;
        G2Affine q;
        G2 t;
    };
    std::vector<State> states;
    states.reserve(pairs.size());
    for (const auto& [p, q] : pairs) {
        if (p.infinity || q.infinity)
            continue;
        states.push_back({p.x, p.y, q, G2::from_affine(q)});
    }
    Fp12 f = Fp12::one();
    if (states.empty())
        return f;
    Fp2 g0, g1, g3;
    for (std::size_t i = bit_length(kAteLoop) - 1; i-- > 0;) {
        f = f.square();
        for (auto& s : states) {
            double_step(s.t, s.xp, s.yp, g0, g1, g3);
            f = f.mul_by_013(g0, g1, g3);
        }
        if (bit(kAteLoop, i)) {
            for (auto& s : states) {
                add_step(s.t, s.q, s.xp, s.yp, g0, g1, g3);
                f = f.mul_by_013(g0, g1, g3);
            }
        }
    }
    // Corrections of the optimal ate pairing: lines through T and pi(Q), then T + pi(Q)
    // and -pi^2(Q).
    for (auto& s : states) {
        const G2Affine q1 = g2_frobenius(s.q);
        const G2Affine q2 = -g2_frobenius(q1);
        add_step(s.t, q1, s.xp, s.yp, g0, g1, g3);
        f = f.mul_by_013(g0, g1, g3);
        add_step(s.t, q2, s.xp, s.yp, g0, g1, g3);
        f = f.mul_by_013(g0, g1, g3);
    }
    return f;
}

Fp12 final_exponentiation(const Fp12& f) {
    // Easy part: f^((p^6 - 1)(p^2 + 1)); the result lies in the cyclotomic subgroup.
    Fp12 m = f.conj() * f.inverse();
    m = m.frobenius(2) * m;
    // Hard part: (p^4 - p^2 + 1)/r = l0 + l1 p + l2 p^2 + l3 p^3 with
    //   l3 = 1, l2 = 6u^2 + 1, l1 = -36u^3 - 18u^2 - 12u + 1, l0 = -36u^3 - 30u^2 - 18u - 2.
    const Limbs<1> u{kU};
    const Fp12 a = m.cyclotomic_pow(u);  // m^u
    const Fp12 b = a.cyclotomic_pow(u);  // m^(u^2)
    const Fp12 c = b.cyclotomic_pow(u);  // m^(u^3)
    auto pw = [](const Fp12& x, std::uint64_t e) { return x.cyclotomic_pow(Limbs<1>{e}); };
    const Fp12 c36 = pw(c, 36);
    const Fp12 g3 = m;
    const Fp12 g2 = pw(b, 6) * m;
    const Fp12 g1 = (c36 * pw(b, 18) * pw(a, 12)).conj() * m;
    const Fp12 g0 = (c36 * pw(b, 30) * pw(a, 18) * m.cyclotomic_square()).conj();
    return g0 * g1.frobenius(1) * g2.frobenius(2) * g3.frobenius(3);
}

Fp12 pairing(const G1Affine& p, const G2Affine& q) {
    return final_exponentiation(miller_loop({{p, q}}));
}

bool pairing_check(const std::vector<std::pair<G1Affine, G2Affine>>& pairs) {
    return final_exponentiation(miller_loop(pairs)).is_one();
}

}  // namespace precompiles::bn254
