#include "crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <span>

#include "crypto/keccak.hpp"

namespace crypto {

bool is_compact_signature(const std::uint8_t signature[64]) noexcept {
    secp256k1_ecdsa_signature parsed;
    return secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &parsed, signature) !=
           0;
}

std::optional<std::array<std::uint8_t, 20>> recover_address(const std::uint8_t hash[32],
                                                            const std::uint8_t signature[64],
                                                            int recovery_id) noexcept {
    // Recovery needs no precomputed tables, so the static context serves every thread.
    const secp256k1_context* ctx = secp256k1_context_static;
    secp256k1_ecdsa_recoverable_signature recoverable;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &recoverable, signature,
                                                             recovery_id) ||
        !secp256k1_ecdsa_recover(ctx, &pubkey, &recoverable, hash))
        return std::nullopt;
    std::uint8_t serialized[65];
    std::size_t len = sizeof serialized;
    secp256k1_ec_pubkey_serialize(ctx, serialized, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    std::uint8_t key_hash[32];
    keccak256(std::span<const std::uint8_t>(serialized + 1, 64), key_hash);
    std::array<std::uint8_t, 20> address;
    std::memcpy(address.data(), key_hash + 12, 20);
    return address;
}

}  // namespace crypto
