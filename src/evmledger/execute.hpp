#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "evm/executor.hpp"
#include "evmledger/transaction.hpp"
#include "state/config.hpp"
#include "state/evm_state.hpp"
#include "util/result.hpp"

namespace evmledger {

/// Where EVM value goes to come back to KORU as whole units.
inline constexpr std::string_view kBridgeAddressHex = "0000000000000000000000000000000000000bb1";

/// 0x0000000000000000000000000000000000000bb1, parsed from kBridgeAddressHex.
const state::Address& bridge_address();

/// Gas limits above this are refused by `execute`; it is also the gas limit of a dry run.
/// Without the cap a transaction with gas price 0 could run a loop for as long as a huge gas
/// limit lasts, on every node that replays it.
inline constexpr std::uint64_t kMaxGasLimit = 30'000'000;

/// Gas price of a dry run (1 gwei).
inline constexpr std::uint64_t kDryRunGasPrice = 1'000'000'000;

/// One whole KORU unit in EVM base units.
inline constexpr state::Uint128 kBaseUnitsPerWhole = 1'000'000'000'000'000'000ULL;

/// What an executed transaction gives back.
struct Execution {
    /// Success, revert or halt, as the executor reported it.
    evm::ExecutionResult result;
    /// Present when the transaction paid at least one whole unit into the bridge.
    std::optional<state::BridgeOut> bridge_out;
};

/// The fixed block every transaction runs in: number 0, timestamp 1, coinbase the zero
/// address, gas limit 2^256 - 1, base fee 0, PREVRANDAO 0, excess blob gas 0.
evm::BlockEnv block_env();

/// Runs `tx` against `book` and files its receipt under its hash. Refusals write nothing:
/// "bad nonce: expected {book}, got {tx}", or "execution error: {why}" when the gas limit is
/// above kMaxGasLimit, the executor refuses the transaction, or a bridge payment would come to
/// 2^64 whole units or more. A revert or halt is a success: the fee is paid, the nonce
/// advances, the receipt says success false. `block_index` goes only into the receipt.
util::Result<Execution> execute(state::EvmState& book, const DecodedTx& tx,
                                std::uint64_t block_index);

/// Runs a call (or a creation when `to` is empty) from `from` without keeping anything: gas
/// limit `gas_limit` (at most kMaxGasLimit), gas price kDryRunGasPrice, the sender's nonce from the
/// book, and the balance, block gas limit and EIP-3607 checks off (a sender that cannot pay is
/// lifted to what the call may cost). Error: "execution error: {why}".
util::Result<evm::ExecutionResult> dry_run(const state::EvmState& book, const state::Address& from,
                                           const std::optional<state::Address>& to,
                                           state::Uint128 value, std::span<const std::uint8_t> data,
                                           std::uint64_t gas_limit = kMaxGasLimit);

/// The executor's logs in their text form, in order.
std::vector<state::EvmLog> logs_from(const std::vector<evm::Log>& logs);

/// Bytes the hook's decode cache may hold: some 200,000 plain transfers, or fewer transactions
/// with data.
inline constexpr std::size_t kDecodeCacheBytes = 64u << 20;

/// The hook the node puts into ChainConfig::evm_executor: decode_and_recover through `cache`
/// (shared by the hook's copies and by whoever else decodes the same transactions), then
/// execute.
state::EvmExecutor make_evm_executor(std::shared_ptr<DecodeCache> cache);
/// The same with a cache of its own holding at most `cache_bytes` (0 keeps nothing).
state::EvmExecutor make_evm_executor(std::size_t cache_bytes = kDecodeCacheBytes);

}  // namespace evmledger
