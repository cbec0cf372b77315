#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "action/action.hpp"
#include "evmledger/execute.hpp"
#include "state/config.hpp"
#include "state/world_state.hpp"
#include "util/result.hpp"

namespace state {

/// The only way a state changes: checks the action against `state` and applies it, or returns
/// the reason for refusing it and leaves `state` exactly as it was. `block_index` is the index
/// of the block carrying the action (only EVM transactions use it). Pure: the outcome depends
/// on nothing but the arguments: `evm` only carries what running EVM transactions reuses.
util::Status apply(WorldState& state, const action::Action& action, std::uint64_t block_index,
                   const ChainConfig& config, evmledger::EvmRunner& evm);
/// The same with a runner of its own for an EVM transaction: the same outcome, at the cost of
/// a fresh executor and a fresh sender recovery.
util::Status apply(WorldState& state, const action::Action& action, std::uint64_t block_index,
                   const ChainConfig& config);

/// True for "0x" (lower-case x) plus 40 hex digits, or 40 bare hex digits; the HTTP layer's
/// recipient check. `apply` does not use it.
bool looks_like_evm_address(std::string_view text);

/// The text a signed token action is signed over, e.g. "koru_transfer:{from}:{to}:{amount}";
/// nothing for the ten unsigned variants.
std::optional<std::string> signing_message(const action::Action& action);

/// The check every signed token action passes first: `account` (the variant's signing account)
/// must equal `pubkey` byte for byte, then `sig` must be pubkey's Ed25519 signature over the
/// action's signing message. Errors: "signing account must equal the provided public key", or
/// the signature check's own text unchanged.
util::Status verify_erc20_signature(const action::Action& action, std::string_view account,
                                    std::string_view pubkey, std::string_view sig);

/// Floor of the square root, by integer Newton iteration.
Uint128 isqrt(Uint128 n);

/// Output of a swap of `amount_in` (0.3 % fee on the input) against reserves `r_in` > 0 and
/// `r_out`: r_out - (r_in * r_out) / (r_in + fee-reduced input), exact in 128 bits.
std::uint64_t swap_output(std::uint64_t amount_in, std::uint64_t r_in, std::uint64_t r_out);

/// Profit or loss of a position at `mark_price`: size times the signed price move over the
/// entry price, all in wrap-around signed 64-bit arithmetic, the quotient truncated toward zero.
std::int64_t position_pnl(const Position& position, std::uint64_t mark_price);

/// margin + pnl, wrap-around signed 64-bit.
std::int64_t position_equity(const Position& position, std::uint64_t mark_price);

}  // namespace state
