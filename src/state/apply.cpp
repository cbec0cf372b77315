#include "state/apply.hpp"

#include <variant>

#include "state/rules.hpp"
#include "util/hex.hpp"

namespace state {

namespace {

util::Status apply_transfer(WorldState& s, const action::Transfer& a) {
    // Never refused: a sender without a balance goes negative, from == to changes nothing
    // (but creates the entry).
    std::int64_t& from = s.balances[a.from];
    from = rules::wrapping_sub(from, a.amount);
    std::int64_t& to = s.balances[a.to];
    to = rules::wrapping_add(to, a.amount);
    return {};
}

util::Status apply_evm_transaction(WorldState& s, const action::EvmTransaction& a,
                                   std::uint64_t block_index, evmledger::EvmRunner* evm) {
    util::HexError error{};
    const auto raw = util::from_hex(util::strip_0x(a.raw_tx), &error);
    if (!raw)
        return util::fail("bad raw tx hex: " + util::describe(error));

    std::optional<evmledger::EvmRunner> own;
    if (!evm)
        evm = &own.emplace();
    // The runner writes nothing when it refuses, so its refusal is ours unchanged.
    auto ran = evm->run(s.evm, *raw, block_index);
    if (!ran)
        return util::fail(std::move(ran.error()));
    if (ran->bridge_out) {
        // Coming back from the EVM book: no signature, no supply check, both sums wrap.
        const evmledger::BridgeOut& out = *ran->bridge_out;
        s.koru.balances[out.to] += out.amount;
        s.koru.changed_balances.note(out.to);
        s.koru.total_supply += out.amount;
    }
    return {};
}

// Ten whole units.
constexpr Uint128 kEvmFaucetAmount = 10'000'000'000'000'000'000ULL;

util::Status apply_evm_faucet(WorldState& s, const action::EvmFaucet& a) {
    const auto address = evmledger::parse_address(a.to);
    if (!address)
        return util::fail("invalid EVM address");
    evmledger::faucet_credit(s.evm, *address, kEvmFaucetAmount);
    return {};
}

util::Status apply_action(WorldState& state, const action::Action& action,
                          std::uint64_t block_index, const ChainConfig& config,
                          evmledger::EvmRunner* evm) {
    return std::visit(
        [&](const auto& a) -> util::Status {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::Transfer>)
                return apply_transfer(state, a);
            else if constexpr (std::is_same_v<T, action::EvmTransaction>)
                return apply_evm_transaction(state, a, block_index, evm);
            else if constexpr (std::is_same_v<T, action::EvmFaucet>)
                return apply_evm_faucet(state, a);
            else if constexpr (std::is_same_v<T, action::Erc20Mint>)
                return rules::apply_rule(state, a, config);
            else
                return rules::apply_rule(state, a);
        },
        action);
}

}  // namespace

util::Status apply(WorldState& state, const action::Action& action, std::uint64_t block_index,
                   const ChainConfig& config, evmledger::EvmRunner& evm) {
    return apply_action(state, action, block_index, config, &evm);
}

util::Status apply(WorldState& state, const action::Action& action, std::uint64_t block_index,
                   const ChainConfig& config) {
    return apply_action(state, action, block_index, config, nullptr);
}

util::Result<ChainConfig> chain_config_from_setting(std::optional<std::string_view> treasury_key) {
    ChainConfig config;
    if (!treasury_key)
        return config;
    if (treasury_key->size() != 64 || !util::from_hex(*treasury_key))
        return util::fail("KORU_TREASURY_PUBLIC_KEY must be 64 hex characters");
    config.treasury_public_key.clear();
    for (char c : *treasury_key)
        config.treasury_public_key += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    return config;
}

bool looks_like_evm_address(std::string_view text) {
    if (text.size() < 2)
        return false;
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    if (text.size() != 40)
        return false;
    for (char c : text) {
        if (util::hex_digit_value(c) < 0)
            return false;
    }
    return true;
}

}  // namespace state
