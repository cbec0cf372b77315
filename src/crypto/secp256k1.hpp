#pragma once

#include <array>
#include <cstdint>
#include <optional>

/// secp256k1 public-key recovery as Ethereum uses it.
namespace crypto {

/// True when r and s of the compact signature r || s are both below the group order.
bool is_compact_signature(const std::uint8_t signature[64]) noexcept;

/// The Ethereum address (the last 20 bytes of the Keccak-256 of the uncompressed public key)
/// of the key that signed the 32-byte `hash` with the compact signature r || s and recovery id
/// 0 or 1. Nothing when the signature does not parse (r or s at or above the group order) or
/// does not recover. High-S signatures recover too: callers that refuse them check first.
std::optional<std::array<std::uint8_t, 20>> recover_address(const std::uint8_t hash[32],
                                                            const std::uint8_t signature[64],
                                                            int recovery_id) noexcept;

}  // namespace crypto
