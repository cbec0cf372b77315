#include "evmledger/execute.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "evmledger/evm_db.hpp"

namespace evmledger {
namespace {

evm::Uint256 to_uint256(util::Uint128 v) {
    return {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0};
}

/// Balances above 128 bits are clipped, never wrapped.
util::Uint128 clip_to_128(const evm::Uint256& v) {
    if (v.w[2] != 0 || v.w[3] != 0)
        return util::kUint128Max;
    return static_cast<util::Uint128>(v.w[1]) << 64 | v.w[0];
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    return "0x" + util::to_hex(bytes);
}

std::string address_text(const Address& address) {
    return addr_key(address);
}

evm::Config config(bool checks) {
    evm::Config c;
    c.revision = evm::Revision::cancun_bls;
    c.chain_id = kChainId;
    c.checks = {checks, checks, checks};
    return c;
}

bool pays_bridge(const DecodedTx& tx, const evm::ExecutionResult& result) {
    return result.outcome == evm::Outcome::success && tx.to && *tx.to == bridge_address() &&
           tx.value != 0 && tx.data.size() == 32;
}

void write_back(EvmState& book, const evm::ExecutionResult& result) {
    for (const evm::AccountState& reported : result.accounts) {
        if (!reported.touched)
            continue;
        std::string key = addr_key(to_book_address(reported.address));
        book.changed_accounts.note(key);
        EvmAccountData& account = book.accounts[std::move(key)];
        account.balance = clip_to_128(reported.balance);
        account.nonce = reported.nonce;
        if (!(reported.code_hash == evm::kEmptyCodeHash) && account.code != reported.code)
            account.code = reported.code;
        // Slots only read are written too, with the value they had: reading an unset slot
        // leaves an entry "0x0". Slots are never removed.
        for (const evm::SlotState& slot : reported.storage)
            account.storage[word_text(slot.key)] = word_text(slot.value);
    }
}

EvmReceipt make_receipt(const DecodedTx& tx, const evm::ExecutionResult& result,
                        std::uint64_t block_index) {
    EvmReceipt receipt;
    receipt.block_index = block_index;
    receipt.from = address_text(tx.from);
    if (tx.to)
        receipt.to = address_text(*tx.to);
    receipt.success = result.outcome == evm::Outcome::success;
    if (receipt.success && !tx.to && result.created_address)
        receipt.contract_address = address_text(to_book_address(*result.created_address));
    receipt.gas_used = result.gas_used;
    receipt.output =
        result.outcome == evm::Outcome::halt ? std::string("0x") : hex_text(result.output);
    if (receipt.success)
        receipt.logs = logs_from(result.logs);
    return receipt;
}

}  // namespace

const Address& bridge_address() {
    static const Address address = [] {
        const auto parsed = parse_address("0x" + std::string(kBridgeAddressHex));
        if (!parsed)
            throw std::logic_error("BRIDGE_ADDRESS_HEX is a valid 20-byte address");
        return *parsed;
    }();
    return address;
}

evm::BlockEnv block_env() {
    evm::BlockEnv block;
    block.number = 0;
    block.timestamp = 1;
    block.coinbase = {};
    block.gas_limit = evm::Uint256::max();
    block.base_fee = 0;
    block.prev_randao = {};
    block.excess_blob_gas = 0;
    return block;
}

std::vector<EvmLog> logs_from(const std::vector<evm::Log>& logs) {
    std::vector<EvmLog> out;
    out.reserve(logs.size());
    for (const evm::Log& log : logs) {
        EvmLog& l = out.emplace_back();
        l.address = address_text(to_book_address(log.address));
        l.topics.reserve(log.topics.size());
        for (const evm::Bytes32& topic : log.topics)
            l.topics.push_back(hex_text(topic.bytes));
        l.data = hex_text(log.data);
    }
    return out;
}

util::Result<Execution> execute(evm::Executor& executor, EvmState& book, const DecodedTx& tx,
                                std::uint64_t block_index) {
    const std::uint64_t nonce = nonce_of(book, tx.from);
    if (nonce != tx.nonce)
        return util::fail("bad nonce: expected " + std::to_string(nonce) + ", got " +
                          std::to_string(tx.nonce));
    if (tx.gas_limit > kMaxGasLimit)
        return util::fail("execution error: gas limit " + std::to_string(tx.gas_limit) +
                          " above the maximum of " + std::to_string(kMaxGasLimit));

    evm::Transaction etx;
    etx.caller = to_evm_address(tx.from);
    if (tx.to)
        etx.to = to_evm_address(*tx.to);
    etx.value = to_uint256(tx.value);
    etx.data = tx.data;
    etx.gas_limit = tx.gas_limit;
    etx.gas_price = to_uint256(tx.gas_price);
    etx.nonce = nonce;

    auto ran = executor.execute(EvmDb(book), config(true), block_env(), etx);
    if (!ran)
        return util::fail("execution error: " + ran.error());
    Execution out{std::move(*ran), std::nullopt};

    // Checked before anything is written: a bridge amount that does not fit the native
    // token's 64 bits refuses the whole transaction rather than credit a truncated amount.
    const bool bridged = pays_bridge(tx, out.result);
    const util::Uint128 whole = bridged ? tx.value / kBaseUnitsPerWhole : 0;
    if (whole > std::numeric_limits<std::uint64_t>::max())
        return util::fail("execution error: bridge amount of " + util::to_decimal(whole) +
                          " whole units does not fit 64 bits");

    write_back(book, out.result);

    if (whole != 0) {
        out.bridge_out = BridgeOut{util::to_hex(tx.data), static_cast<std::uint64_t>(whole)};
        // The whole balance leaves the book, fractions and earlier leftovers included.
        const auto it = book.accounts.find(addr_key(bridge_address()));
        if (it != book.accounts.end()) {
            it->second.balance = 0;
            book.changed_accounts.note(it->first);
        }
    }

    book.receipts.insert_or_assign(hex_text(tx.hash.bytes),
                                   make_receipt(tx, out.result, block_index));
    return out;
}

util::Result<evm::ExecutionResult> dry_run(evm::Executor& executor, const EvmState& book,
                                           const Address& from, const std::optional<Address>& to,
                                           util::Uint128 value, std::span<const std::uint8_t> data,
                                           std::uint64_t gas_limit) {
    // The executor never writes through its view and the result is dropped, so the book
    // itself serves as the run's private state: no copy is needed.
    evm::Transaction etx;
    etx.caller = to_evm_address(from);
    if (to)
        etx.to = to_evm_address(*to);
    etx.value = to_uint256(value);
    etx.data.assign(data.begin(), data.end());
    etx.gas_limit = std::min(gas_limit, kMaxGasLimit);
    etx.gas_price = evm::Uint256{kDryRunGasPrice};
    etx.nonce = nonce_of(book, from);

    auto ran = executor.execute(EvmDb(book), config(false), block_env(), etx);
    if (!ran)
        return util::fail("execution error: " + ran.error());
    return std::move(*ran);
}

EvmRunner::EvmRunner(std::shared_ptr<DecodeCache> decode_cache)
    : m_executor(std::make_unique<evm::Executor>()), m_decode_cache(std::move(decode_cache)) {}
EvmRunner::EvmRunner(EvmRunner&&) noexcept = default;
EvmRunner& EvmRunner::operator=(EvmRunner&&) noexcept = default;
EvmRunner::~EvmRunner() = default;

util::Result<Execution> EvmRunner::run(EvmState& book, std::span<const std::uint8_t> raw,
                                       std::uint64_t block_index) {
    auto tx = m_decode_cache ? m_decode_cache->decode(raw) : decode_and_recover(raw);
    if (!tx)
        return util::fail(std::move(tx.error()));
    return execute(*m_executor, book, *tx, block_index);
}

}  // namespace evmledger
