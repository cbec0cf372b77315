#pragma once

#include <cstdint>
#include <span>

#include "util/hex.hpp"

/// The precompiled contracts 0x01..0x11 (Cancun's nine and the BLS12-381 operations of
/// EIP-2537), each as a pair of plain functions:
///   `<name>_gas(input)`: the gas the call charges (computed before running it);
///   `<name>_run(input, output)`: true with `output` set on success; false when the input is
///     invalid, in which case the caller consumes all gas given to the call.
/// Both are pure and noexcept. The EVM reaches them through get().
namespace precompiles {

using Input = std::span<const std::uint8_t>;

using GasFn = std::uint64_t (*)(Input input) noexcept;
using RunFn = bool (*)(Input input, util::Bytes& output) noexcept;

struct Precompile {
    GasFn gas;
    RunFn run;
};

/// Highest precompile address (0x11, BLS12_MAP_FP2_TO_G2 of EIP-2537).
inline constexpr std::uint64_t kMaxAddress = 0x11;
/// Highest precompile address under plain Cancun (0x0a, KZG point evaluation).
inline constexpr std::uint64_t kMaxCancunAddress = 0x0a;

/// The precompile at the address 1..kMaxAddress; any other address gets an entry that charges
/// nothing and always fails.
const Precompile& get(std::uint64_t address) noexcept;

/// 0x01 ECRECOVER, 3000 gas. Input padded or cut to 128 bytes; a bad signature succeeds with
/// no output.
std::uint64_t ecrecover_gas(Input input) noexcept;
bool ecrecover_run(Input input, util::Bytes& output) noexcept;

/// 0x02 SHA256, 60 + 12 per word.
std::uint64_t sha256_gas(Input input) noexcept;
bool sha256_run(Input input, util::Bytes& output) noexcept;

/// 0x03 RIPEMD160, 600 + 120 per word; the hash right-aligned in 32 bytes.
std::uint64_t ripemd160_gas(Input input) noexcept;
bool ripemd160_run(Input input, util::Bytes& output) noexcept;

/// 0x04 IDENTITY, 15 + 3 per word.
std::uint64_t identity_gas(Input input) noexcept;
bool identity_run(Input input, util::Bytes& output) noexcept;

/// 0x05 MODEXP (EIP-198), gas of EIP-2565.
std::uint64_t modexp_gas(Input input) noexcept;
bool modexp_run(Input input, util::Bytes& output) noexcept;

/// 0x06 ECADD on bn254 (EIP-196), 150 gas (EIP-1108). Input padded or cut to 128 bytes.
std::uint64_t bn254_add_gas(Input input) noexcept;
bool bn254_add_run(Input input, util::Bytes& output) noexcept;

/// 0x07 ECMUL on bn254 (EIP-196), 6000 gas (EIP-1108). Input padded or cut to 96 bytes.
std::uint64_t bn254_mul_gas(Input input) noexcept;
bool bn254_mul_run(Input input, util::Bytes& output) noexcept;

/// 0x08 pairing check on bn254 (EIP-197), 45000 + 34000 k gas (EIP-1108) for k pairs of 192
/// bytes; fails unless the length is a multiple of 192.
std::uint64_t bn254_pairing_gas(Input input) noexcept;
bool bn254_pairing_run(Input input, util::Bytes& output) noexcept;

/// 0x09 BLAKE2b F compression (EIP-152): gas = rounds; input exactly 213 bytes.
std::uint64_t blake2f_gas(Input input) noexcept;
bool blake2f_run(Input input, util::Bytes& output) noexcept;

/// 0x0a KZG point evaluation (EIP-4844), 50000 gas; input exactly 192 bytes.
std::uint64_t point_evaluation_gas(Input input) noexcept;
bool point_evaluation_run(Input input, util::Bytes& output) noexcept;

/// 0x0b BLS12_G1ADD, 375 gas.
std::uint64_t bls12_g1add_gas(Input input) noexcept;
bool bls12_g1add_run(Input input, util::Bytes& output) noexcept;

/// 0x0c BLS12_G1MSM: k * 12000 * discount(k) / 1000 for k = len / 160.
std::uint64_t bls12_g1msm_gas(Input input) noexcept;
bool bls12_g1msm_run(Input input, util::Bytes& output) noexcept;

/// 0x0d BLS12_G2ADD, 600 gas.
std::uint64_t bls12_g2add_gas(Input input) noexcept;
bool bls12_g2add_run(Input input, util::Bytes& output) noexcept;

/// 0x0e BLS12_G2MSM: k * 22500 * discount(k) / 1000 for k = len / 288.
std::uint64_t bls12_g2msm_gas(Input input) noexcept;
bool bls12_g2msm_run(Input input, util::Bytes& output) noexcept;

/// 0x0f BLS12_PAIRING_CHECK: 32600 k + 37700 for k = len / 384.
std::uint64_t bls12_pairing_check_gas(Input input) noexcept;
bool bls12_pairing_check_run(Input input, util::Bytes& output) noexcept;

/// 0x10 BLS12_MAP_FP_TO_G1, 5500 gas.
std::uint64_t bls12_map_fp_to_g1_gas(Input input) noexcept;
bool bls12_map_fp_to_g1_run(Input input, util::Bytes& output) noexcept;

/// 0x11 BLS12_MAP_FP2_TO_G2, 23800 gas.
std::uint64_t bls12_map_fp2_to_g2_gas(Input input) noexcept;
bool bls12_map_fp2_to_g2_run(Input input, util::Bytes& output) noexcept;

}  // namespace precompiles
