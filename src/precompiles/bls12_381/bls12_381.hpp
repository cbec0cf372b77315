#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "precompiles/curve.hpp"
#include "precompiles/field.hpp"
#include "precompiles/tower.hpp"

/// BLS12-381: y^2 = x^3 + 4 over Fp, G2 on the M-type sextic twist y^2 = x^3 + 4(1 + i) over
/// Fp2 (xi = 1 + i), the optimal ate pairing with the negative parameter
/// x = -0xd201000000010000, and the maps to the curve of EIP-2537 / RFC 9380.
#if defined(__x86_64__)
extern "C" void vantorel_mont_mul_bls12_381(std::uint64_t* r, const std::uint64_t* a,
                                            const std::uint64_t* b) noexcept;
#endif

namespace precompiles::bls12_381 {

struct FpParams {
    static constexpr std::size_t kLimbs = 6;
#if defined(__x86_64__)
    static constexpr auto kAsmMul = &vantorel_mont_mul_bls12_381;
#endif
    static constexpr Limbs<6> kModulus = limbs_from_hex<6>(
        "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feff"
        "ffffffaaab");
};
using Fp = MontField<FpParams>;
using Fp2 = Fp2T<Fp>;

/// Group order r.
inline constexpr Limbs<4> kOrder =
    limbs_from_hex<4>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
/// |x| for the curve parameter x = -0xd201000000010000.
inline constexpr std::uint64_t kAbsX = 0xd201000000010000ULL;

inline constexpr Fp2 kXi{Fp::one(), Fp::one()};

struct TowerConfig {
    using Fp2 = bls12_381::Fp2;
    /// (a0 + a1 i)(1 + i) = (a0 - a1) + (a0 + a1) i.
    static constexpr Fp2 mul_by_xi(const Fp2& a) { return {a.c0 - a.c1, a.c0 + a.c1}; }
    /// gamma_{n,k} = xi^(k (p^n - 1) / 6) for k = 0..5.
    static const std::array<Fp2, 6>& frobenius_coefficients(int n);
};

using Fp6 = Fp6T<TowerConfig>;
using Fp12 = Fp12T<TowerConfig>;

struct G1Curve {
    using F = Fp;
    static constexpr Fp kB = Fp::from_u64(4);
    static constexpr Fp kB3 = Fp::from_u64(12);
};

struct G2Curve {
    using F = Fp2;
    static constexpr Fp2 kB{Fp::from_u64(4), Fp::from_u64(4)};
    static constexpr Fp2 kB3{Fp::from_u64(12), Fp::from_u64(12)};
};

using G1Affine = Affine<G1Curve>;
using G1 = Projective<G1Curve>;
using G2Affine = Affine<G2Curve>;
using G2 = Projective<G2Curve>;

/// The standard generators (EIP-2537).
G1Affine g1_generator();
G2Affine g2_generator();

/// P has order dividing r (P on the curve assumed).
bool g1_in_subgroup(const G1Affine& p);
bool g2_in_subgroup(const G2Affine& q);

/// The untwist-Frobenius-twist endomorphism psi(x, y) = (conj(x) / xi^((p-1)/3),
/// conj(y) / xi^((p-1)/2)) on the twist.
G2 g2_psi(const G2& q);

/// A Miller-loop line on the twist, evaluated at P = (xP, yP) as c0 + c2 xP w^2 + c3 yP w^3.
struct G2Line {
    Fp2 c0;
    Fp2 c2;
    Fp2 c3;
};

/// The lines of the Miller loop for a fixed G2 point, which do not depend on P: a pairing
/// with a prepared point does no G2 arithmetic. Empty for the identity.
struct G2Prepared {
    std::vector<G2Line> lines;
};
G2Prepared prepare_g2(const G2Affine& q);

/// Product of the Miller loops f_{|x|,Q}(P), conjugated for the negative x; pairs with an
/// identity point contribute 1.
Fp12 miller_loop(const std::vector<std::pair<G1Affine, G2Affine>>& pairs);

/// The same with prepared G2 points (equal results).
Fp12 miller_loop(const std::vector<std::pair<G1Affine, const G2Prepared*>>& pairs);

/// f^(3 (p^12 - 1) / r): the cube of the usual reduced pairing (the faster hard part computes
/// the exponent 3d); this changes no equality with 1, since gcd(3, r) = 1.
Fp12 final_exponentiation(const Fp12& f);

/// e(P, Q)^3, see final_exponentiation.
Fp12 pairing(const G1Affine& p, const G2Affine& q);

/// prod e(P_i, Q_i) == 1.
bool pairing_check(const std::vector<std::pair<G1Affine, G2Affine>>& pairs);
bool pairing_check(const std::vector<std::pair<G1Affine, const G2Prepared*>>& pairs);

/// Simplified SWU onto the 11-isogenous curve, the isogeny, and [h_eff] (RFC 9380 section
/// 6.6.3, suite BLS12381G1; EIP-2537 MAP_FP_TO_G1).
G1Affine map_fp_to_g1(const Fp& u);

/// Simplified SWU onto the 3-isogenous curve, the isogeny, and the cofactor clearing by psi
/// (RFC 9380 appendix G.3; EIP-2537 MAP_FP2_TO_G2).
G2Affine map_fp2_to_g2(const Fp2& u);

/// [h_eff]Q for G2 through psi (Budroni-Pintore): [x^2 - x - 1]Q + [x - 1]psi(Q) + psi^2(2Q).
G2 g2_clear_cofactor(const G2& q);

/// s mod r for any 256-bit s.
Limbs<4> reduce_scalar(const Limbs<4>& s);

/// s mod r = d[0] + d[1] x^2 with 0 <= d[i] < x^2 < 2^128: with phi(P) = (beta x, y) acting
/// on G1 as [-x^2], [s]P = [d[0]]P - [d[1]]phi(P).
std::array<Limbs<2>, 2> g1_decompose_scalar(const Limbs<4>& s);

/// s mod r = sum d[i] |x|^i with 0 <= d[i] < |x| < 2^64 (r = x^4 - x^2 + 1 < |x|^4): with psi
/// acting on G2 as [x] = [-|x|], [s]Q = sum [d[i]] (-1)^i psi^i(Q).
std::array<std::uint64_t, 4> g2_decompose_scalar(const Limbs<4>& s);

/// phi(P) = (beta x, y) = [-x^2]P on G1.
G1Affine g1_phi(const G1Affine& p);

/// psi on affine points (the same map as g2_psi).
G2Affine g2_psi_affine(const G2Affine& q);

/// sum [s_i] P_i for points in G1 (subgroup-checked), any 256-bit scalars. Each term splits
/// into two 128-bit ones through phi.
G1 g1_msm(const std::vector<G1Affine>& points, const std::vector<Limbs<4>>& scalars);

/// sum [s_i] Q_i for points in G2 (subgroup-checked), any 256-bit scalars. Each term splits
/// into four 64-bit ones through psi.
G2 g2_msm(const std::vector<G2Affine>& points, const std::vector<Limbs<4>>& scalars);

/// A compressed G1 point (48 bytes, the Zcash format used by KZG commitments and proofs),
/// checked to be on the curve and in G1; nullopt for any invalid encoding.
std::optional<G1Affine> g1_decompress(const std::uint8_t* bytes);

}  // namespace precompiles::bls12_381
