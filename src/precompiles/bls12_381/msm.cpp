// Multi-scalar multiplication on G1 and G2 through the curve's endomorphisms: on the r-order
// subgroups phi and psi act as multiplications by -x^2 and x, so a 255-bit scalar (after the
// reduction mod r) splits into two 128-bit digits on G1 and four 64-bit digits on G2, which
// cuts the shared doubling chain by 2 and 4. The tables of odd multiples of phi(P) and
// psi^i(Q) come from mapping the table of P or Q, entry by entry, for a few multiplications
// each.
#include "precompiles/bls12_381/bls12_381.hpp"

namespace precompiles::bls12_381 {

namespace {

/// A primitive cube root of unity in Fp for which phi(x, y) = (beta x, y) acts on G1 as
/// [-x^2] (the other root gives [x^2 - 1]).
constexpr Fp kBeta = Fp::from_hex(
    "5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe");

/// psi(x, y) = (conj(x) kPsiX, conj(y) kPsiY) with kPsiX = xi^-((p-1)/3) and
/// kPsiY = xi^-((p-1)/2).
constexpr Fp2 kPsiX = kXi.pow(div_small(sub_small(FpParams::kModulus, 1), 3)).inverse();
constexpr Fp2 kPsiY = kXi.pow(div_small(sub_small(FpParams::kModulus, 1), 2)).inverse();
/// psi^2(x, y) = (x conj(kPsiX) kPsiX, y conj(kPsiY) kPsiY): both factors are norms, in Fp.
constexpr Fp kPsi2X = (kPsiX.conj() * kPsiX).c0;
constexpr Fp kPsi2Y = (kPsiY.conj() * kPsiY).c0;
static_assert((kPsiX.conj() * kPsiX).c1.is_zero() && (kPsiY.conj() * kPsiY).c1.is_zero());

G2Affine psi2_affine(const G2Affine& q) {
    if (q.infinity)
        return q;
    return G2Affine::make(q.x * kPsi2X, q.y * kPsi2Y);
}

/// a = a / |x|, returning the remainder.
std::uint64_t divmod_abs_x(Limbs<4>& a) {
    Uint128 rem = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const Uint128 cur = (rem << 64) | a[i];
        a[i] = static_cast<std::uint64_t>(cur / kAbsX);
        rem = cur % kAbsX;
    }
    return static_cast<std::uint64_t>(rem);
}

/// Straus' table cost per term (see msm_window): one table of odd multiples serves the two
/// G1 terms of a point, with a multiplication by beta per entry for the second.
constexpr double kG1TableCost = (kStrausTableCost + 0.1 * kWnafTableSize<kStrausWindow>) / 2;
/// One table serves the four G2 terms of a point, with psi, psi^2 and psi^3 of each entry
/// (about half a mixed addition for the three).
constexpr double kG2TableCost = (kStrausTableCost + 0.5 * kWnafTableSize<kStrausWindow>) / 4;

using G1Table = WnafTable<G1Curve, kStrausWindow>;
using G2Table = WnafTable<G2Curve, kStrausWindow>;

}  // namespace

Limbs<4> reduce_scalar(const Limbs<4>& s) {
    Limbs<4> r = s;
    // 2^256 < 3r: at most two subtractions.
    while (!less_than(r, kOrder))
        sub_limbs(r, r, kOrder);
    return r;
}

std::array<Limbs<2>, 2> g1_decompose_scalar(const Limbs<4>& s) {
    Limbs<4> q = reduce_scalar(s);
    const std::uint64_t r0 = divmod_abs_x(q);
    const std::uint64_t r1 = divmod_abs_x(q);
    // q = (s mod r) / x^2 < r / x^2 < x^2; the low digit r1 |x| + r0 < x^2 too.
    const Uint128 low = Uint128{r1} * kAbsX + r0;
    return {Limbs<2>{static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(low >> 64)},
            Limbs<2>{q[0], q[1]}};
}

std::array<std::uint64_t, 4> g2_decompose_scalar(const Limbs<4>& s) {
    Limbs<4> q = reduce_scalar(s);
    std::array<std::uint64_t, 4> d{};
    d[0] = divmod_abs_x(q);
    d[1] = divmod_abs_x(q);
    d[2] = divmod_abs_x(q);
    // What is left is below r / |x|^3 < |x|.
    d[3] = q[0];
    return d;
}

G1Affine g1_phi(const G1Affine& p) {
    if (p.infinity)
        return p;
    return G1Affine::make(p.x * kBeta, p.y);
}

G2 g2_psi(const G2& q) {
    return {q.x.conj() * kPsiX, q.y.conj() * kPsiY, q.z.conj()};
}

G2Affine g2_psi_affine(const G2Affine& q) {
    if (q.infinity)
        return q;
    return G2Affine::make(q.x.conj() * kPsiX, q.y.conj() * kPsiY);
}

G1 g1_msm(const std::vector<G1Affine>& points, const std::vector<Limbs<4>>& scalars) {
    // Terms 2k and 2k + 1 are [d0]P and [d1](-phi(P)) of the k-th remaining point.
    std::vector<G1Affine> bases;
    std::vector<Limbs<2>> digits;
    bases.reserve(points.size());
    digits.reserve(2 * points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].infinity)
            continue;
        const auto d = g1_decompose_scalar(scalars[i]);
        if (is_zero(d[0]) && is_zero(d[1]))
            continue;
        bases.push_back(points[i]);
        digits.push_back(d[0]);
        digits.push_back(d[1]);
    }
    if (bases.empty())
        return G1::identity();
    const std::size_t c = msm_window(digits.size(), 128, kG1TableCost);
    if (c == 0) {
        const auto tables = wnaf_tables<G1Curve, kStrausWindow>(bases);
        std::vector<G1Table> all;
        all.reserve(digits.size());
        for (const auto& t : tables) {
            all.push_back(t);
            G1Table neg_phi;
            for (std::size_t i = 0; i < t.size(); ++i)
                neg_phi[i] = -g1_phi(t[i]);
            all.push_back(neg_phi);
        }
        return msm_straus<G1Curve, kStrausWindow>(all, digits, 128).to_projective();
    }
    std::vector<G1Affine> all;
    all.reserve(digits.size());
    for (const auto& p : bases) {
        all.push_back(p);
        all.push_back(-g1_phi(p));
    }
    return msm_pippenger(all, digits, 128, c).to_projective();
}

G2 g2_msm(const std::vector<G2Affine>& points, const std::vector<Limbs<4>>& scalars) {
    // Terms 4k + i are [d_i] (-1)^i psi^i(Q) of the k-th remaining point.
    std::vector<G2Affine> bases;
    std::vector<Limbs<1>> digits;
    bases.reserve(points.size());
    digits.reserve(4 * points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].infinity)
            continue;
        const auto d = g2_decompose_scalar(scalars[i]);
        if ((d[0] | d[1] | d[2] | d[3]) == 0)
            continue;
        bases.push_back(points[i]);
        for (const std::uint64_t di : d)
            digits.push_back(Limbs<1>{di});
    }
    if (bases.empty())
        return G2::identity();
    const std::size_t c = msm_window(digits.size(), 64, kG2TableCost);
    if (c == 0) {
        const auto tables = wnaf_tables<G2Curve, kStrausWindow>(bases);
        std::vector<G2Table> all;
        all.reserve(digits.size());
        for (const auto& t : tables) {
            G2Table t1;
            G2Table t2;
            G2Table t3;
            for (std::size_t i = 0; i < t.size(); ++i) {
                t1[i] = -g2_psi_affine(t[i]);
                t2[i] = psi2_affine(t[i]);
                t3[i] = -g2_psi_affine(t2[i]);
            }
            all.push_back(t);
            all.push_back(t1);
            all.push_back(t2);
            all.push_back(t3);
        }
        return msm_straus<G2Curve, kStrausWindow>(all, digits, 64).to_projective();
    }
    std::vector<G2Affine> all;
    all.reserve(digits.size());
    for (const auto& q : bases) {
        const G2Affine q2 = psi2_affine(q);
        all.push_back(q);
        all.push_back(-g2_psi_affine(q));
        all.push_back(q2);
        all.push_back(-g2_psi_affine(q2));
    }
    return msm_pippenger(all, digits, 64, c).to_projective();
}

}  // namespace precompiles::bls12_381
