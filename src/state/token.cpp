#include <limits>
#include <string>
#include <variant>

#include "crypto/ed25519.hpp"
#include "evmledger/execute.hpp"
#include "state/apply.hpp"
#include "state/rules.hpp"

namespace state {

namespace {

std::string join(std::string_view tag, std::initializer_list<std::string_view> parts) {
    std::string out(tag);
    for (std::string_view part : parts) {
        out += ':';
        out += part;
    }
    return out;
}

// Texts go in exactly as written (no escaping); a text holding ':' is the signer's business.
std::string message_of(const action::Erc20Mint& a) {
    return join("koru_mint", {a.minter, a.to, std::to_string(a.amount)});
}
std::string message_of(const action::Erc20Burn& a) {
    return join("koru_burn", {a.from, std::to_string(a.amount)});
}
std::string message_of(const action::Erc20Transfer& a) {
    return join("koru_transfer", {a.from, a.to, std::to_string(a.amount)});
}
std::string message_of(const action::Erc20Approve& a) {
    return join("koru_approve", {a.owner, a.spender, std::to_string(a.amount)});
}
std::string message_of(const action::Erc20TransferFrom& a) {
    return join("koru_transfer_from", {a.spender, a.from, a.to, std::to_string(a.amount)});
}
std::string message_of(const action::BridgeToEvm& a) {
    return join("koru_bridge_to_evm", {a.from, a.to_evm, std::to_string(a.amount)});
}

template <typename T>
concept SignedTokenAction = requires(const T& a) {
    message_of(a);
};

util::Status check_signature(std::string_view account, std::string_view pubkey,
                             std::string_view sig, const std::string& message) {
    // Compared before any cryptography: a key may only sign for the account it is.
    if (account != pubkey)
        return util::fail("signing account must equal the provided public key");
    return crypto::verify(pubkey, message, sig);
}

template <SignedTokenAction T>
util::Status check_signature(std::string_view account, const T& a) {
    return check_signature(account, a.pubkey, a.sig, message_of(a));
}

/// The balance entry when it covers `amount`: present and 1 <= amount <= balance.
std::uint64_t* covered(TextMap<std::uint64_t>& balances, std::string_view account,
                       std::uint64_t amount) {
    const auto it = balances.find(account);
    if (it == balances.end() || amount == 0 || amount > it->second)
        return nullptr;
    return &it->second;
}

}  // namespace

std::optional<std::string> signing_message(const action::Action& action) {
    return std::visit(
        [](const auto& a) -> std::optional<std::string> {
            if constexpr (SignedTokenAction<std::decay_t<decltype(a)>>)
                return message_of(a);
            else
                return std::nullopt;
        },
        action);
}

util::Status verify_erc20_signature(const action::Action& action, std::string_view account,
                                    std::string_view pubkey, std::string_view sig) {
    if (account != pubkey)
        return util::fail("signing account must equal the provided public key");
    const auto message = signing_message(action);
    if (!message)
        return util::fail(std::string(action::variant_name(action)) + " is not a signed action");
    return crypto::verify(pubkey, *message, sig);
}

namespace rules {

util::Status apply_rule(WorldState& s, const action::Erc20Mint& a, const ChainConfig& config) {
    if (auto ok = check_signature(a.minter, a); !ok)
        return ok;
    if (a.minter != config.treasury_public_key)
        return util::fail("only the KORU treasury key may mint");
    if (a.amount == 0)
        return util::fail("mint amount must be non-zero");
    if (a.amount > std::numeric_limits<std::uint64_t>::max() - s.koru.total_supply)
        return util::fail("mint would overflow total supply");
    s.koru.total_supply += a.amount;
    s.koru.balances[a.to] += a.amount;
    s.koru.changed_balances.note(a.to);
    return {};
}

util::Status apply_rule(WorldState& s, const action::Erc20Burn& a) {
    if (auto ok = check_signature(a.from, a); !ok)
        return ok;
    std::uint64_t* balance = covered(s.koru.balances, a.from, a.amount);
    if (!balance)
        return util::fail("insufficient KORU balance to burn");
    *balance -= a.amount;
    s.koru.changed_balances.note(a.from);
    s.koru.total_supply -= a.amount;
    return {};
}

util::Status apply_rule(WorldState& s, const action::Erc20Transfer& a) {
    if (auto ok = check_signature(a.from, a); !ok)
        return ok;
    std::uint64_t* from = covered(s.koru.balances, a.from, a.amount);
    if (!from)
        return util::fail("insufficient KORU balance");
    // Debit first, then credit: with from == to both name one entry and it ends unchanged.
    *from -= a.amount;
    s.koru.balances[a.to] += a.amount;
    s.koru.changed_balances.note(a.from);
    s.koru.changed_balances.note(a.to);
    return {};
}

util::Status apply_rule(WorldState& s, const action::Erc20Approve& a) {
    if (auto ok = check_signature(a.owner, a); !ok)
        return ok;
    s.koru.allowances[a.owner][a.spender] = a.amount;
    return {};
}

util::Status apply_rule(WorldState& s, const action::Erc20TransferFrom& a) {
    if (auto ok = check_signature(a.spender, a); !ok)
        return ok;
    std::uint64_t* allowance = nullptr;
    if (const auto owner = s.koru.allowances.find(a.from); owner != s.koru.allowances.end()) {
        if (const auto it = owner->second.find(a.spender); it != owner->second.end())
            allowance = &it->second;
    }
    const auto from = s.koru.balances.find(a.from);
    const std::uint64_t balance = from == s.koru.balances.end() ? 0 : from->second;
    if (a.amount == 0 || !allowance || a.amount > *allowance)
        return util::fail("transfer amount exceeds KORU allowance");
    if (a.amount > balance)
        return util::fail("insufficient KORU balance");
    // Both entries exist here: amount >= 1 is within the allowance and within the balance.
    *allowance -= a.amount;
    from->second -= a.amount;
    s.koru.balances[a.to] += a.amount;
    s.koru.changed_balances.note(a.from);
    s.koru.changed_balances.note(a.to);
    return {};
}

util::Status apply_rule(WorldState& s, const action::BridgeToEvm& a) {
    if (auto ok = check_signature(a.from, a); !ok)
        return ok;
    // The balance is tested before the address, so an overdraft to a bad address reports the
    // balance.
    std::uint64_t* balance = covered(s.koru.balances, a.from, a.amount);
    if (!balance)
        return util::fail("insufficient KORU balance to bridge");
    const auto address = evmledger::parse_address(a.to_evm);
    if (!address)
        return util::fail("invalid destination EVM address");
    *balance -= a.amount;
    s.koru.changed_balances.note(a.from);
    s.koru.total_supply -= a.amount;
    // At most (2^64 - 1) * 10^18 < 2^128: exact.
    evmledger::faucet_credit(s.evm, *address, Uint128{a.amount} * evmledger::kBaseUnitsPerWhole);
    return {};
}

}  // namespace rules
}  // namespace state
