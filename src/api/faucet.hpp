#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "evmledger/evm_state.hpp"
#include "network/shared_state.hpp"
#include "util/result.hpp"

/// The claim period shared by the two faucet routes. The instant is an argument so that tests
/// can move time instead of waiting for it.
namespace api {

/// How long an address waits between two accepted faucet claims.
inline constexpr std::chrono::seconds kFaucetPeriod{3600};

/// The claim key of the EVM faucet: "evm:" and the lower-case hex of the parsed address, so
/// that every spelling of one account ("0xAB..", "0xab..", "0x0xab..") is one claim.
std::string evm_faucet_claim_key(const evmledger::Address& to);

/// The claim key of the native faucet: "koru:" and the lower-case hex of the key when `to` is
/// 32 bytes of hex in either case (every spelling a holder of that key can sign for), otherwise
/// "koru:" and the text as received. The mint itself still credits `to` as received.
std::string koru_faucet_claim_key(std::string_view to);

/// Records a claim of `key` at `now`, unless its last claim is less than kFaucetPeriod before
/// `now`: then nothing changes and the error is "faucet already claimed for this address --
/// try again in {} minutes" (whole seconds left, divided by 60, plus 1).
util::Status claim_faucet(network::FaucetClaims& claims, const std::string& key,
                          std::chrono::steady_clock::time_point now);

}  // namespace api
