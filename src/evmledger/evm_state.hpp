#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/shared_map.hpp"
#include "util/text_map.hpp"
#include "util/uint128.hpp"

/// The EVM account book: accounts filed under their account key ("0x" and 40 lower-case hex
/// digits) and one receipt per executed transaction. Amounts are base units (10^18 per whole
/// token unit); balances are unsigned 128-bit and saturate instead of overflowing.
namespace evmledger {

using util::ChangedKeys;
using util::TextMap;
using util::Uint128;

using Address = std::array<std::uint8_t, 20>;

struct EvmAccountData {
    Uint128 balance = 0;
    std::uint64_t nonce = 0;
    util::Bytes code;
    /// Slot text to value text, both "0x" and lower-case hex without leading zeros ("0x0").
    TextMap<std::string> storage;
    bool operator==(const EvmAccountData&) const = default;
};

struct EvmLog {
    /// Emitting contract, "0x" and 40 lower-case hex digits.
    std::string address;
    /// Each "0x" and 64 lower-case hex digits, in emission order.
    std::vector<std::string> topics;
    /// "0x" and the lower-case hex of the data ("0x" when empty).
    std::string data;
    bool operator==(const EvmLog&) const = default;
};

struct EvmReceipt {
    std::uint64_t block_index = 0;
    std::string from;
    /// Absent for a contract creation.
    std::optional<std::string> to;
    /// Present only for a successful creation.
    std::optional<std::string> contract_address;
    bool success = false;
    std::uint64_t gas_used = 0;
    std::string output;
    std::vector<EvmLog> logs;
    bool operator==(const EvmReceipt&) const = default;
};

struct EvmState {
    /// Account key to account; entries are never removed.
    TextMap<EvmAccountData> accounts;
    /// "0x" and the 64 hex digits of the transaction hash, to its receipt. Receipts only
    /// accumulate, and states are copied often (recent states kept for reorganisations, the
    /// snapshot writer): copies share them instead of copying all of history.
    util::SharedMap<EvmReceipt> receipts;
    /// Keys whose entry in `accounts` may have a new balance: every write to it notes one.
    ChangedKeys changed_accounts;
    bool operator==(const EvmState&) const = default;
};

/// Account key of an address: "0x" and 40 lower-case hex digits.
std::string addr_key(const Address& address);

/// The address a user's text names: leading "0x" removed repeatedly (not "0X"), then exactly
/// 40 hex digits of either case. Nothing for any other text.
std::optional<Address> parse_address(std::string_view text);

/// Balance of the account; 0 when there is none. Creates nothing.
Uint128 balance_of(const EvmState& evm, const Address& address);
/// Nonce of the account; 0 when there is none. Creates nothing.
std::uint64_t nonce_of(const EvmState& evm, const Address& address);

/// Adds `amount` base units to the account, creating it when needed; the balance saturates at
/// 2^128 - 1. Never fails.
void faucet_credit(EvmState& evm, const Address& address, Uint128 amount);

/// JSON forms used inside the state document. An account writes "balance" (full-range
/// decimal) and "nonce", then "code" (array of byte values) and "storage" only when non-empty.
void write(util::json::Writer& w, const EvmAccountData& account);
/// "address", "topics", "data".
void write(util::json::Writer& w, const EvmLog& log);
/// Members in field order; absent `to` and `contract_address` are null.
void write(util::json::Writer& w, const EvmReceipt& receipt);
/// {"accounts": {...}, "receipts": {...}}.
void write(util::json::Writer& w, const EvmState& evm);

}  // namespace evmledger
