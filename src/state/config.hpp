#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace state {

/// Ed25519 public key of the treasury, the only key that may mint KORU, used when the node is
/// not given another one. Its private key is not part of this code base: a node that wants a
/// working native faucet configures its own key pair.
inline constexpr std::string_view kDefaultTreasuryPublicKey =
    "cd47092477ab5ada63e0149213dc600699689b286a5d7953a4dfe8d556808bca";

/// Settings every node of one chain must share, handed to the rules with each action.
struct ChainConfig {
    /// 64 lower-case hex characters; mints must name exactly this text as their minter.
    std::string treasury_public_key{kDefaultTreasuryPublicKey};
};

/// The config for a treasury key setting as the node reads it (KORU_TREASURY_PUBLIC_KEY):
/// absent means kDefaultTreasuryPublicKey; present, it must be 64 hex digits of either case and
/// is kept in lower case. Error: "KORU_TREASURY_PUBLIC_KEY must be 64 hex characters".
util::Result<ChainConfig> chain_config_from_setting(std::optional<std::string_view> treasury_key);

}  // namespace state
