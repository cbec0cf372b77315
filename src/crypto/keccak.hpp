#pragma once

#include <cstdint>
#include <span>

namespace crypto {

/// The Keccak-f[1600] permutation on 25 little-endian lanes.
void keccak_f1600(std::uint64_t state[25]) noexcept;

/// Keccak-256 as Ethereum uses it (original padding 0x01, not SHA3's 0x06), into `out`.
void keccak256(std::span<const std::uint8_t> data, std::uint8_t out[32]) noexcept;

}  // namespace crypto
