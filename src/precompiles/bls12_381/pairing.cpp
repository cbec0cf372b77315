#include "precompiles/bls12_381/bls12_381.hpp"

namespace precompiles::bls12_381 {

namespace {

constexpr auto kFrobenius = frobenius_tables(kXi, FpParams::kModulus);

/// [x]Q for the negative curve parameter x.
template <typename P>
P mul_by_x(const P& q) {
    return -q.mul_u64(kAbsX);
}

/// 3b' a = 12 (1 + i) a by additions.
Fp2 mul_by_3b(const Fp2& a) {
    const Fp2 x = TowerConfig::mul_by_xi(a);
    const Fp2 x3 = x.dbl() + x;
    return x3.dbl().dbl();
}

/// Tangent line at T (projective, on the twist), then T = 2T. On the M-type twist the line,
/// multiplied by w^3 (an Fp4 factor the final exponentiation removes), is
///   (lambda' x' - y') - lambda' xP w^2 + yP w^3,   lambda' = 3x'^2 / (2y');
/// scaled by -2YZ and with X^3 = Y^2 Z - b' Z^3 the coefficients of 1, xP w^2 and yP w^3 are
///   3b'Z^2 - Y^2,  3X^2,  -2YZ.
/// The doubling is the complete formula of the curve code (Renes-Costello-Batina, a = 0),
/// sharing Y^2, YZ and 3b'Z^2 with the line.
G2Line double_step(G2& t) {
    const Fp2 yy = t.y.square();
    const Fp2 yz = t.y * t.z;
    const Fp2 bzz = mul_by_3b(t.z.square());
    const Fp2 xx = t.x.square();
    const G2Line line{bzz - yy, xx.dbl() + xx, -yz.dbl()};
    const Fp2 yy8 = yy.dbl().dbl().dbl();
    const Fp2 t0 = yy - (bzz.dbl() + bzz);
    const Fp2 x3 = (t0 * (t.x * t.y)).dbl();
    const Fp2 y3 = bzz * yy8 + t0 * (yy + bzz);
    t = {x3, y3, yz * yy8};
    return line;
}

/// Line through T and Q (affine), then T = T + Q. With theta = Y - yQ Z, iota = X - xQ Z
/// (slope theta/iota), scaled by iota the coefficients are
///   theta xQ - iota yQ,  -theta,  iota.
G2Line add_step(G2& t, const G2Affine& q) {
    const Fp2 theta = t.y - q.y * t.z;
    const Fp2 iota = t.x - q.x * t.z;
    G2Line line{theta * q.x - iota * q.y, -theta, iota};
    t = t.add_affine(q);
    return line;
}

/// f times the line evaluated at P = (xp, yp).
Fp12 mul_by_line(const Fp12& f, const G2Line& l, const Fp& xp, const Fp& yp) {
    if (l.c0.is_one())
        return f.mul_by_1_23(l.c2 * xp, l.c3 * yp);
    return f.mul_by_023(l.c0, l.c2 * xp, l.c3 * yp);
}

/// f^x for the negative x on the cyclotomic subgroup (inverse = conjugate).
Fp12 exp_by_x(const Fp12& f) {
    return f.cyclotomic_pow(Limbs<1>{kAbsX}).conj();
}

}  // namespace

const std::array<Fp2, 6>& TowerConfig::frobenius_coefficients(int n) {
    return kFrobenius[static_cast<std::size_t>(n - 1)];
}

G1Affine g1_generator() {
    static constexpr Fp kX = Fp::from_hex(
        "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af0"
        "0adb22c6bb");
    static constexpr Fp kY = Fp::from_hex(
        "08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa23"
        "2946c5e7e1");
    return G1Affine::make(kX, kY);
}

G2Affine g2_generator() {
    static constexpr Fp2 kX{
        Fp::from_hex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805"
                     "bbefd48056c8c121bdb8"),
        Fp::from_hex("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf1121394"
                     "5d57e5ac7d055d042b7e")};
    static constexpr Fp2 kY{
        Fp::from_hex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3bac"
                     "a289e193548608b82801"),
        Fp::from_hex("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec"
                     "1da1aaa9075ff05f79be")};
    return G2Affine::make(kX, kY);
}

bool g1_in_subgroup(const G1Affine& p) {
    // Scott, "A note on group membership tests for G1, G2 and GT on BLS pairing-friendly
    // curves" (2021): P is in G1 exactly when phi(P) = [-x^2]P.
    if (p.infinity)
        return true;
    const G1 q = G1::from_affine(p);
    return G1::from_affine(g1_phi(p)) == -(q.mul_u64(kAbsX).mul_u64(kAbsX));
}

bool g2_in_subgroup(const G2Affine& q) {
    // Same reference: Q is in G2 exactly when psi(Q) = [x]Q.
    if (q.infinity)
        return true;
    const G2 p = G2::from_affine(q);
    return g2_psi(p) == mul_by_x(p);
}

G2 g2_clear_cofactor(const G2& q) {
    // RFC 9380 appendix G.3:
    // t1 = [x]Q; t2 = psi(Q); t3 = psi^2(2Q) - t2; t2 = [x](t1 + t2); result = t3 + t2 - t1 - Q
    const G2 t1 = mul_by_x(q);
    G2 t2 = g2_psi(q);
    G2 t3 = g2_psi(g2_psi(q.dbl())) + (-t2);
    t2 = mul_by_x(t1 + t2);
    return t3 + t2 + (-t1) + (-q);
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
    for (int i = 62; i >= 0; --i) {
        f = f.square();
        for (auto& s : states)
            f = mul_by_line(f, double_step(s.t), s.xp, s.yp);
        if (((kAbsX >> i) & 1) != 0) {
            for (auto& s : states)
                f = mul_by_line(f, add_step(s.t, s.q), s.xp, s.yp);
        }
    }
    // f_{x,Q} = 1 / f_{|x|,Q} up to factors the final exponentiation removes.
    return f.conj();
}

G2Prepared prepare_g2(const G2Affine& q) {
    G2Prepared prepared;
    if (q.infinity)
        return prepared;
    G2 t = G2::from_affine(q);
    for (int i = 62; i >= 0; --i) {
        prepared.lines.push_back(double_step(t));
        if (((kAbsX >> i) & 1) != 0)
            prepared.lines.push_back(add_step(t, q));
    }
    // A line may be scaled by any non-zero Fp2 factor; dividing by the constant term saves
    // four Fp2 multiplications per line in the loop.
    for (auto& line : prepared.lines) {
        if (line.c0.is_zero())
            continue;
        const Fp2 inv = line.c0.inverse();
        line = {Fp2::one(), line.c2 * inv, line.c3 * inv};
    }
    return prepared;
}

Fp12 miller_loop(const std::vector<std::pair<G1Affine, const G2Prepared*>>& pairs) {
    std::vector<std::pair<G1Affine, const G2Prepared*>> live;
    live.reserve(pairs.size());
    for (const auto& pair : pairs) {
        if (!pair.first.infinity && !pair.second->lines.empty())
            live.push_back(pair);
    }
    Fp12 f = Fp12::one();
    if (live.empty())
        return f;
    std::size_t step = 0;
    for (int i = 62; i >= 0; --i) {
        f = f.square();
        const int lines_this_bit = ((kAbsX >> i) & 1) != 0 ? 2 : 1;
        for (int k = 0; k < lines_this_bit; ++k, ++step) {
            for (const auto& [p, prepared] : live)
                f = mul_by_line(f, prepared->lines[step], p.x, p.y);
        }
    }
    return f.conj();
}

Fp12 final_exponentiation(const Fp12& f) {
    // Easy part: f^((p^6 - 1)(p^2 + 1)), which lands in the cyclotomic subgroup.
    Fp12 m = f.conj() * f.inverse();
    m = m.frobenius(2) * m;
    // Hard part, 3 (p^4 - p^2 + 1)/r = (x - 1)^2 (x + p)(x^2 + p^2 - 1) + 3.
    Fp12 a = exp_by_x(m) * m.conj();                                   // m^(x-1)
    a = exp_by_x(a) * a.conj();                                        // m^((x-1)^2)
    const Fp12 b = exp_by_x(a) * a.frobenius(1);                       // ...^(x+p)
    const Fp12 c = exp_by_x(exp_by_x(b)) * b.frobenius(2) * b.conj();  // ...^(x^2+p^2-1)
    return c * m.cyclotomic_square() * m;
}

Fp12 pairing(const G1Affine& p, const G2Affine& q) {
    return final_exponentiation(miller_loop({{p, q}}));
}

bool pairing_check(const std::vector<std::pair<G1Affine, G2Affine>>& pairs) {
    return final_exponentiation(miller_loop(pairs)).is_one();
}

bool pairing_check(const std::vector<std::pair<G1Affine, const G2Prepared*>>& pairs) {
    return final_exponentiation(miller_loop(pairs)).is_one();
}

}  // namespace precompiles::bls12_381
