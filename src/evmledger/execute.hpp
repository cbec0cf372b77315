#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evm/executor.hpp"
#include "evmledger/evm_state.hpp"
#include "evmledger/transaction.hpp"
#include "util/result.hpp"

namespace evmledger {

/// Where EVM value goes to come back to KORU as whole units.
inline constexpr std::string_view kBridgeAddressHex = "0000000000000000000000000000000000000bb1";

/// 0x0000000000000000000000000000000000000bb1, parsed from kBridgeAddressHex.
const Address& bridge_address();

/// Gas limits above this are refused by `execute`; it is also the gas limit of a dry run.
/// Without the cap a transaction with gas price 0 could run a loop for as long as a huge gas
/// limit lasts, on every node that replays it.
inline constexpr std::uint64_t kMaxGasLimit = 30'000'000;

/// Gas price of a dry run (1 gwei).
inline constexpr std::uint64_t kDryRunGasPrice = 1'000'000'000;

/// One whole KORU unit in EVM base units.
inline constexpr util::Uint128 kBaseUnitsPerWhole = 1'000'000'000'000'000'000ULL;

/// A payment out of the EVM book into the native token, reported by an executed transaction:
/// `amount` whole units to the token account `to`.
struct BridgeOut {
    std::string to;
    std::uint64_t amount = 0;
    bool operator==(const BridgeOut&) const = default;
};

/// What an executed transaction gives back.
struct Execution {
    /// Success, revert or halt, as the executor reported it.
    evm::ExecutionResult result;
    /// Present when the transaction paid at least one whole unit into the bridge.
    std::optional<BridgeOut> bridge_out;
};

/// The fixed block every transaction runs in: number 0, timestamp 1, coinbase the zero
/// address, gas limit 2^256 - 1, base fee 0, PREVRANDAO 0, excess blob gas 0.
evm::BlockEnv block_env();

/// Runs `tx` against `book` on `executor` and files its receipt under its hash. Refusals write
/// nothing: "bad nonce: expected {book}, got {tx}", or "execution error: {why}" when the gas limit
/// is above kMaxGasLimit, the executor refuses the transaction, or a bridge payment would come to
/// 2^64 whole units or more. A revert or halt is a success: the fee is paid, the nonce
/// advances, the receipt says success false. `block_index` goes only into the receipt.
util::Result<Execution> execute(evm::Executor& executor, EvmState& book, const DecodedTx& tx,
                                std::uint64_t block_index);

/// Runs a call (or a creation when `to` is empty) from `from` on `executor` without keeping
/// anything: gas limit `gas_limit` (at most kMaxGasLimit), gas price kDryRunGasPrice, the
/// sender's nonce from the book, and the balance, block gas limit and EIP-3607 checks off (a
/// sender that cannot pay is lifted to what the call may cost). Error: "execution error: {why}".
util::Result<evm::ExecutionResult> dry_run(evm::Executor& executor, const EvmState& book,
                                           const Address& from, const std::optional<Address>& to,
                                           util::Uint128 value, std::span<const std::uint8_t> data,
                                           std::uint64_t gas_limit = kMaxGasLimit);

/// The executor's logs in their text form, in order.
std::vector<EvmLog> logs_from(const std::vector<evm::Log>& logs);

/// Bytes a node's decode cache may hold: some 200,000 plain transfers, or fewer transactions
/// with data.
inline constexpr std::size_t kDecodeCacheBytes = 64u << 20;

/// What running EVM transactions one after another reuses: an executor (its cache of analysed
/// code and its stack and memory buffers) and, when given one, a decode cache, which may be
/// shared with others who decode the same transactions. Neither changes an outcome, only its
/// cost. The executor is not thread-safe: one runner per thread of execution (the decode cache
/// is safe to share).
class EvmRunner {
public:
    /// Without a decode cache every transaction is decoded afresh.
    explicit EvmRunner(std::shared_ptr<DecodeCache> decode_cache = nullptr);
    EvmRunner(EvmRunner&&) noexcept;
    EvmRunner& operator=(EvmRunner&&) noexcept;
    ~EvmRunner();

    /// Decodes `raw` (through the decode cache), then executes it against `book`. Errors are
    /// those of decode_and_recover and execute; a refusal writes nothing.
    util::Result<Execution> run(EvmState& book, std::span<const std::uint8_t> raw,
                                std::uint64_t block_index);

    evm::Executor& executor() { return *m_executor; }
    /// Null when the runner has none.
    const std::shared_ptr<DecodeCache>& decode_cache() const { return m_decode_cache; }

private:
    std::unique_ptr<evm::Executor> m_executor;
    std::shared_ptr<DecodeCache> m_decode_cache;
};

}  // namespace evmledger
