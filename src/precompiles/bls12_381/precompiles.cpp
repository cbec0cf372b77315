#include "precompiles/precompiles.hpp"

#include <array>
#include <optional>

#include "precompiles/bls12_381/bls12_381.hpp"

namespace precompiles {

namespace {

using namespace bls12_381;

// EIP-2537 gas schedule.
constexpr std::uint64_t kG1AddGas = 375;
constexpr std::uint64_t kG2AddGas = 600;
constexpr std::uint64_t kG1MulGas = 12000;
constexpr std::uint64_t kG2MulGas = 22500;
constexpr std::uint64_t kPairingPerPairGas = 32600;
constexpr std::uint64_t kPairingBaseGas = 37700;
constexpr std::uint64_t kMapFpToG1Gas = 5500;
constexpr std::uint64_t kMapFp2ToG2Gas = 23800;

// EIP-2537 encodings.
constexpr std::size_t kFpSize = 64;
constexpr std::size_t kG1Size = 128;
constexpr std::size_t kG2Size = 256;
constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kG1MsmPairSize = kG1Size + kScalarSize;
constexpr std::size_t kG2MsmPairSize = kG2Size + kScalarSize;
constexpr std::size_t kPairingPairSize = kG1Size + kG2Size;

// EIP-2537 MSM discounts (per mille) for k = 1..128; beyond that the last entry applies.
constexpr std::array<std::uint16_t, 128> kG1Discount = {
    1000, 949, 848, 797, 764, 750, 738, 728, 719, 712, 705, 698, 692, 687, 682, 677, 673, 669, 665,
    661,  658, 654, 651, 648, 645, 642, 640, 637, 635, 632, 630, 627, 625, 623, 621, 619, 617, 615,
    613,  611, 609, 608, 606, 604, 603, 601, 599, 598, 596, 595, 593, 592, 591, 589, 588, 586, 585,
    584,  582, 581, 580, 579, 577, 576, 575, 574, 573, 572, 570, 569, 568, 567, 566, 565, 564, 563,
    562,  561, 560, 559, 558, 557, 556, 555, 554, 553, 552, 551, 550, 549, 548, 547, 547, 546, 545,
    544,  543, 542, 541, 540, 540, 539, 538, 537, 536, 536, 535, 534, 533, 532, 532, 531, 530, 529,
    528,  528, 527, 526, 525, 525, 524, 523, 522, 522, 521, 520, 520, 519};
constexpr std::array<std::uint16_t, 128> kG2Discount = {
    1000, 1000, 923, 884, 855, 832, 812, 796, 782, 770, 759, 749, 740, 732, 724, 717, 711, 704, 699,
    693,  688,  683, 679, 674, 670, 666, 663, 659, 655, 652, 649, 646, 643, 640, 637, 634, 632, 629,
    627,  624,  622, 620, 618, 615, 613, 611, 609, 607, 606, 604, 602, 600, 598, 597, 595, 593, 592,
    590,  589,  587, 586, 584, 583, 582, 580, 579, 578, 576, 575, 574, 573, 571, 570, 569, 568, 567,
    566,  565,  563, 562, 561, 560, 559, 558, 557, 556, 555, 554, 553, 552, 552, 551, 550, 549, 548,
    547,  546,  545, 545, 544, 543, 542, 541, 541, 540, 539, 538, 537, 537, 536, 535, 535, 534, 533,
    532,  532,  531, 530, 530, 529, 528, 528, 527, 526, 526, 525, 524, 524};

std::uint64_t msm_gas(std::size_t k, std::uint64_t mul_gas,
                      const std::array<std::uint16_t, 128>& discounts) {
    if (k == 0)
        return 0;
    const std::uint64_t discount = discounts[std::min(k, discounts.size()) - 1];
    return static_cast<std::uint64_t>(k) * mul_gas * discount / 1000;
}

/// 16 zero bytes then a 48-byte big-endian integer below p.
std::optional<Fp> decode_fp(const std::uint8_t* p) {
    for (std::size_t i = 0; i < 16; ++i) {
        if (p[i] != 0)
            return std::nullopt;
    }
    return Fp::from_be(p + 16);
}

std::optional<Fp2> decode_fp2(const std::uint8_t* p) {
    const auto c0 = decode_fp(p);
    const auto c1 = decode_fp(p + kFpSize);
    if (!c0 || !c1)
        return std::nullopt;
    return Fp2{*c0, *c1};
}

/// x || y; all zeros is the identity; otherwise on the curve, and in G1 when asked.
std::optional<G1Affine> decode_g1(const std::uint8_t* p, bool subgroup) {
    const auto x = decode_fp(p);
    const auto y = decode_fp(p + kFpSize);
    if (!x || !y)
        return std::nullopt;
    if (x->is_zero() && y->is_zero())
        return G1Affine::identity();
    const auto a = G1Affine::make(*x, *y);
    if (!a.on_curve() || (subgroup && !g1_in_subgroup(a)))
        return std::nullopt;
    return a;
}

std::optional<G2Affine> decode_g2(const std::uint8_t* p, bool subgroup) {
    const auto x = decode_fp2(p);
    const auto y = decode_fp2(p + 2 * kFpSize);
    if (!x || !y)
        return std::nullopt;
    if (x->is_zero() && y->is_zero())
        return G2Affine::identity();
    const auto a = G2Affine::make(*x, *y);
    if (!a.on_curve() || (subgroup && !g2_in_subgroup(a)))
        return std::nullopt;
    return a;
}

void encode_fp(const Fp& f, std::uint8_t* out) {
    std::fill(out, out + 16, 0);
    f.to_be(out + 16);
}

void encode_g1(const G1Affine& a, util::Bytes& out) {
    out.assign(kG1Size, 0);
    if (a.infinity)
        return;
    encode_fp(a.x, out.data());
    encode_fp(a.y, out.data() + kFpSize);
}

void encode_g2(const G2Affine& a, util::Bytes& out) {
    out.assign(kG2Size, 0);
    if (a.infinity)
        return;
    encode_fp(a.x.c0, out.data());
    encode_fp(a.x.c1, out.data() + kFpSize);
    encode_fp(a.y.c0, out.data() + 2 * kFpSize);
    encode_fp(a.y.c1, out.data() + 3 * kFpSize);
}

/// Shared body of the two MSM precompiles: decodes the pairs (points subgroup-checked),
/// then encode(msm(points, scalars)).
template <typename C, typename Decode, typename Msm, typename Encode>
bool run_msm(Input input, std::size_t pair_size, std::size_t point_size, Decode decode, Msm msm,
             Encode encode, util::Bytes& output) {
    if (input.empty() || input.size() % pair_size != 0)
        return false;
    const std::size_t k = input.size() / pair_size;
    std::vector<Affine<C>> points;
    std::vector<Limbs<4>> scalars;
    points.reserve(k);
    scalars.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint8_t* p = input.data() + i * pair_size;
        const auto point = decode(p, true);
        if (!point)
            return false;
        points.push_back(*point);
        scalars.push_back(limbs_from_be<4>(p + point_size));
    }
    encode(msm(points, scalars).to_affine(), output);
    return true;
}

}  // namespace

std::uint64_t bls12_g1add_gas(Input) noexcept {
    return kG1AddGas;
}

bool bls12_g1add_run(Input input, util::Bytes& output) noexcept {
    if (input.size() != 2 * kG1Size)
        return false;
    const auto a = decode_g1(input.data(), false);
    const auto b = decode_g1(input.data() + kG1Size, false);
    if (!a || !b)
        return false;
    encode_g1(G1::from_affine(*a).add_affine(*b).to_affine(), output);
    return true;
}

std::uint64_t bls12_g1msm_gas(Input input) noexcept {
    return msm_gas(input.size() / kG1MsmPairSize, kG1MulGas, kG1Discount);
}

bool bls12_g1msm_run(Input input, util::Bytes& output) noexcept {
    return run_msm<G1Curve>(input, kG1MsmPairSize, kG1Size, decode_g1, g1_msm, encode_g1, output);
}

std::uint64_t bls12_g2add_gas(Input) noexcept {
    return kG2AddGas;
}

bool bls12_g2add_run(Input input, util::Bytes& output) noexcept {
    if (input.size() != 2 * kG2Size)
        return false;
    const auto a = decode_g2(input.data(), false);
    const auto b = decode_g2(input.data() + kG2Size, false);
    if (!a || !b)
        return false;
    encode_g2(G2::from_affine(*a).add_affine(*b).to_affine(), output);
    return true;
}

std::uint64_t bls12_g2msm_gas(Input input) noexcept {
    return msm_gas(input.size() / kG2MsmPairSize, kG2MulGas, kG2Discount);
}

bool bls12_g2msm_run(Input input, util::Bytes& output) noexcept {
    return run_msm<G2Curve>(input, kG2MsmPairSize, kG2Size, decode_g2, g2_msm, encode_g2, output);
}

std::uint64_t bls12_pairing_check_gas(Input input) noexcept {
    return kPairingPerPairGas * (input.size() / kPairingPairSize) + kPairingBaseGas;
}

bool bls12_pairing_check_run(Input input, util::Bytes& output) noexcept {
    if (input.empty() || input.size() % kPairingPairSize != 0)
        return false;
    std::vector<std::pair<G1Affine, G2Affine>> pairs;
    pairs.reserve(input.size() / kPairingPairSize);
    for (std::size_t off = 0; off < input.size(); off += kPairingPairSize) {
        const auto p = decode_g1(input.data() + off, true);
        const auto q = decode_g2(input.data() + off + kG1Size, true);
        if (!p || !q)
            return false;
        pairs.emplace_back(*p, *q);
    }
    output.assign(32, 0);
    output[31] = pairing_check(pairs) ? 1 : 0;
    return true;
}

std::uint64_t bls12_map_fp_to_g1_gas(Input) noexcept {
    return kMapFpToG1Gas;
}

bool bls12_map_fp_to_g1_run(Input input, util::Bytes& output) noexcept {
    if (input.size() != kFpSize)
        return false;
    const auto u = decode_fp(input.data());
    if (!u)
        return false;
    encode_g1(map_fp_to_g1(*u), output);
    return true;
}

std::uint64_t bls12_map_fp2_to_g2_gas(Input) noexcept {
    return kMapFp2ToG2Gas;
}

bool bls12_map_fp2_to_g2_run(Input input, util::Bytes& output) noexcept {
    if (input.size() != 2 * kFpSize)
        return false;
    const auto u = decode_fp2(input.data());
    if (!u)
        return false;
    encode_g2(map_fp2_to_g2(*u), output);
    return true;
}

}  // namespace precompiles
