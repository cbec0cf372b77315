// The precompiled contracts by address. Each entry is a pair of plain functions: the gas the
// input costs and the computation itself.
#include <array>

#include "precompiles/precompiles.hpp"

namespace precompiles {
namespace {

/// Address 0 is not a precompile: get() answers it (and any address past the table) with an
/// entry that charges nothing and always fails.
std::uint64_t no_gas(Input) noexcept {
    return 0;
}

bool no_run(Input, util::Bytes&) noexcept {
    return false;
}

constexpr Precompile kNone{no_gas, no_run};

constexpr std::array<Precompile, kMaxAddress + 1> kTable = {{
    kNone,                                         // 0x00: not a precompile
    {ecrecover_gas, ecrecover_run},                // 0x01 ECRECOVER
    {sha256_gas, sha256_run},                      // 0x02 SHA256
    {ripemd160_gas, ripemd160_run},                // 0x03 RIPEMD160
    {identity_gas, identity_run},                  // 0x04 IDENTITY
    {modexp_gas, modexp_run},                      // 0x05 MODEXP (EIP-198, gas EIP-2565)
    {bn254_add_gas, bn254_add_run},                // 0x06 BN254 ADD (EIP-196, gas EIP-1108)
    {bn254_mul_gas, bn254_mul_run},                // 0x07 BN254 MUL (EIP-196, gas EIP-1108)
    {bn254_pairing_gas, bn254_pairing_run},        // 0x08 BN254 PAIRING (EIP-197, gas EIP-1108)
    {blake2f_gas, blake2f_run},                    // 0x09 BLAKE2F (EIP-152)
    {point_evaluation_gas, point_evaluation_run},  // 0x0a KZG POINT EVALUATION (EIP-4844)
    {bls12_g1add_gas, bls12_g1add_run},            // 0x0b BLS12_G1ADD (EIP-2537)
    {bls12_g1msm_gas, bls12_g1msm_run},            // 0x0c BLS12_G1MSM (EIP-2537)
    {bls12_g2add_gas, bls12_g2add_run},            // 0x0d BLS12_G2ADD (EIP-2537)
    {bls12_g2msm_gas, bls12_g2msm_run},            // 0x0e BLS12_G2MSM (EIP-2537)
    {bls12_pairing_check_gas, bls12_pairing_check_run},  // 0x0f BLS12_PAIRING_CHECK (EIP-2537)
    {bls12_map_fp_to_g1_gas, bls12_map_fp_to_g1_run},    // 0x10 BLS12_MAP_FP_TO_G1 (EIP-2537)
    {bls12_map_fp2_to_g2_gas, bls12_map_fp2_to_g2_run},  // 0x11 BLS12_MAP_FP2_TO_G2 (EIP-2537)
}};

}  // namespace

const Precompile& get(std::uint64_t address) noexcept {
    return kTable[address <= kMaxAddress ? address : 0];
}

}  // namespace precompiles
