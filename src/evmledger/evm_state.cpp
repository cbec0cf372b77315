#include "evmledger/evm_state.hpp"

namespace evmledger {

namespace {

/// The account key in a stack buffer, for lookups that should not allocate.
std::array<char, 42> key_chars(const Address& address) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 42> out{'0', 'x'};
    for (std::size_t i = 0; i < address.size(); ++i) {
        out[2 + 2 * i] = kDigits[address[i] >> 4];
        out[3 + 2 * i] = kDigits[address[i] & 0xf];
    }
    return out;
}

std::string_view view(const std::array<char, 42>& chars) {
    return {chars.data(), chars.size()};
}

}  // namespace

std::string addr_key(const Address& address) {
    return std::string(view(key_chars(address)));
}

std::optional<Address> parse_address(std::string_view text) {
    text = util::strip_0x(text);
    Address out{};
    if (!util::from_hex_exact(text, out))
        return std::nullopt;
    return out;
}

Uint128 balance_of(const EvmState& evm, const Address& address) {
    const auto it = evm.accounts.find(view(key_chars(address)));
    return it == evm.accounts.end() ? 0 : it->second.balance;
}

std::uint64_t nonce_of(const EvmState& evm, const Address& address) {
    const auto it = evm.accounts.find(view(key_chars(address)));
    return it == evm.accounts.end() ? 0 : it->second.nonce;
}

void faucet_credit(EvmState& evm, const Address& address, Uint128 amount) {
    std::string key = addr_key(address);
    evm.changed_accounts.note(key);
    Uint128& balance = evm.accounts[std::move(key)].balance;
    balance = amount > util::kUint128Max - balance ? util::kUint128Max : balance + amount;
}

void write(util::json::Writer& w, const EvmAccountData& account) {
    w.begin_object();
    w.key("balance");
    w.raw(util::to_decimal(account.balance));
    w.key("nonce");
    w.u64(account.nonce);
    if (!account.code.empty()) {
        w.key("code");
        w.begin_array();
        for (std::uint8_t byte : account.code)
            w.u64(byte);
        w.end_array();
    }
    if (!account.storage.empty()) {
        w.key("storage");
        w.begin_object();
        for (const auto& [slot, value] : account.storage) {
            w.key(slot);
            w.string(value);
        }
        w.end_object();
    }
    w.end_object();
}

void write(util::json::Writer& w, const EvmLog& log) {
    w.begin_object();
    w.key("address");
    w.string(log.address);
    w.key("topics");
    w.begin_array();
    for (const std::string& topic : log.topics)
        w.string(topic);
    w.end_array();
    w.key("data");
    w.string(log.data);
    w.end_object();
}

namespace {

void optional_string(util::json::Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

}  // namespace

void write(util::json::Writer& w, const EvmReceipt& receipt) {
    w.begin_object();
    w.key("block_index");
    w.u64(receipt.block_index);
    w.key("from");
    w.string(receipt.from);
    w.key("to");
    optional_string(w, receipt.to);
    w.key("contract_address");
    optional_string(w, receipt.contract_address);
    w.key("success");
    w.boolean(receipt.success);
    w.key("gas_used");
    w.u64(receipt.gas_used);
    w.key("output");
    w.string(receipt.output);
    w.key("logs");
    w.begin_array();
    for (const EvmLog& log : receipt.logs)
        write(w, log);
    w.end_array();
    w.end_object();
}

void write(util::json::Writer& w, const EvmState& evm) {
    w.begin_object();
    w.key("accounts");
    w.begin_object();
    for (const auto& [key, account] : evm.accounts) {
        w.key(key);
        write(w, account);
    }
    w.end_object();
    w.key("receipts");
    w.begin_object();
    for (const auto& [key, receipt] : evm.receipts) {
        w.key(key);
        write(w, receipt);
    }
    w.end_object();
    w.end_object();
}

}  // namespace evmledger
