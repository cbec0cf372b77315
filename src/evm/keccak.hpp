#pragma once

#include <cstdint>
#include <span>

#include "crypto/keccak.hpp"
#include "evm/types.hpp"

namespace evm {

/// Keccak-256 as a 32-byte word.
inline Bytes32 keccak256(std::span<const std::uint8_t> data) noexcept {
    Bytes32 out;
    crypto::keccak256(data, out.bytes);
    return out;
}

}  // namespace evm
