#include <algorithm>
#include <array>

#include "precompiles/kzg.hpp"
#include "precompiles/precompiles.hpp"
#include "util/sha256.hpp"

namespace precompiles {

namespace {

using namespace bls12_381;

constexpr std::uint64_t kGas = 50000;       // EIP-4844 POINT_EVALUATION_PRECOMPILE_GAS
constexpr std::size_t kInputSize = 192;     // versioned hash, z, y, commitment, proof
constexpr std::uint8_t kVersionKzg = 0x01;  // EIP-4844 VERSIONED_HASH_VERSION_KZG
constexpr std::uint64_t kFieldElementsPerBlob = 4096;

/// [tau]G2 of the mainnet KZG ceremony (the second G2 point of the monomial setup),
/// decompressed from
/// b5bfd7dd8cdeb128843bc287230af38926187075cbfbefa81009a2ce615ac53d2914e5870cb452d2afaaab24f3
/// 499f72185cbfee53492714734429b7b38608e23926c911cceceac9a36851477ba4c60b087041de621000edc98e
/// dada20c1def2.
G2Affine tau_g2() {
    static constexpr Fp2 kX{
        Fp::from_hex("185cbfee53492714734429b7b38608e23926c911cceceac9a36851477ba4c60b087041de6210"
                     "00edc98edada20c1def2"),
        Fp::from_hex("15bfd7dd8cdeb128843bc287230af38926187075cbfbefa81009a2ce615ac53d2914e5870cb4"
                     "52d2afaaab24f3499f72")};
    static constexpr Fp2 kY{
        Fp::from_hex("014353bdb96b626dd7d5ee8599d1fca2131569490e28de18e82451a496a9c9794ce26d105941"
                     "f383ee689bfbbb832a99"),
        Fp::from_hex("1666c54b0a32529503432fcae0181b4bef79de09fc63671fda5ed1ba9bfa07899495346f3d7a"
                     "c9cd23048ef30d0a154f")};
    return G2Affine::make(kX, kY);
}

/// [s]G1 for the generator from a table of [d 16^w]G1 (w < 64, 0 < d < 16) in affine form:
/// one mixed addition per 4-bit digit and no doublings. The table (~92 KB) is built on first
/// use.
G1 generator_mul(const Limbs<4>& s) {
    static const auto kTable = [] {
        std::vector<G1> points;
        points.reserve(64 * 15);
        G1 base = G1::from_affine(g1_generator());
        for (int w = 0; w < 64; ++w) {
            G1 multiple = base;
            for (int d = 1; d < 16; ++d) {
                points.push_back(multiple);
                multiple += base;
            }
            base = multiple;  // 16 base
        }
        return batch_to_affine(points);
    }();
    G1 r = G1::identity();
    for (std::size_t w = 0; w < 64; ++w) {
        const std::size_t digit = (s[w / 16] >> (4 * (w % 16))) & 15;
        if (digit != 0)
            r = r.add_affine(kTable[15 * w + digit - 1]);
    }
    return r;
}

}  // namespace

G2Affine kzg_tau_g2() {
    return tau_g2();
}

std::uint64_t point_evaluation_gas(Input) noexcept {
    return kGas;
}

bool point_evaluation_run(Input input, util::Bytes& output) noexcept {
    if (input.size() != kInputSize)
        return false;
    const std::uint8_t* versioned_hash = input.data();
    const std::uint8_t* z_bytes = input.data() + 32;
    const std::uint8_t* y_bytes = input.data() + 64;
    const std::uint8_t* commitment = input.data() + 96;
    const std::uint8_t* proof = input.data() + 144;

    // The versioned hash must be the commitment's: 0x01 || sha256(commitment)[1:].
    util::Hash256 h = util::sha256(std::span<const std::uint8_t>(commitment, 48));
    h[0] = kVersionKzg;
    if (!std::equal(h.begin(), h.end(), versioned_hash))
        return false;

    // z and y are canonical scalars (below r).
    const auto z = limbs_from_be<4>(z_bytes);
    const auto y = limbs_from_be<4>(y_bytes);
    if (!less_than(z, kOrder) || !less_than(y, kOrder))
        return false;

    const auto c = g1_decompress(commitment);
    const auto pi = g1_decompress(proof);
    if (!c || !pi)
        return false;

    // e(C - [y]G1, G2) = e(pi, [tau]G2 - [z]G2)  <=>  e(C - [y]G1 + [z]pi, -G2) e(pi, [tau]G2) = 1,
    // which keeps both scalar multiplications in G1.
    const G1 lhs = G1::from_affine(*c) + -generator_mul(y) + g1_msm({*pi}, {z});
    static const G2Prepared kNegG2 = prepare_g2(-g2_generator());
    static const G2Prepared kTauG2 = prepare_g2(tau_g2());
    if (!pairing_check({{lhs.to_affine(), &kNegG2}, {*pi, &kTauG2}}))
        return false;

    output.assign(64, 0);
    limbs_to_be(Limbs<4>{kFieldElementsPerBlob, 0, 0, 0}, output.data());
    limbs_to_be(kOrder, output.data() + 32);
    return true;
}

}  // namespace precompiles
