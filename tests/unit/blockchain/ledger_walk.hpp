#pragma once

// A random walk over every kind of balance change (signed token actions, the bridge both ways,
// EVM faucet credits and transactions), shared by the tests that hold the chain's kept state
// against a rebuild from scratch.

#include <random>
#include <string>
#include <vector>

#include "../evmledger/signer.hpp"
#include "blockchain/block_list.hpp"
#include "crypto/ed25519.hpp"
#include "evmledger/execute.hpp"
#include "state/apply.hpp"
#include "util/hex.hpp"

namespace ledger_walk {

struct Key {
    std::string secret;
    std::string pub;
};

inline Key key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(seed);
    auto [priv, pub] = crypto::keypair_from_secret(secret);
    return {priv, pub};
}

template <typename T>
action::Action signed_by(T a, const Key& key) {
    a.pubkey = key.pub;
    a.sig = crypto::sign(key.secret, *state::signing_message(action::Action{a})).value();
    return a;
}

/// Lenient replay from the empty state.
inline state::WorldState full_replay(const blockchain::BlockList& blocks,
                                     const state::ChainConfig& config) {
    state::WorldState s;
    for (const auto& b : blocks)
        for (const auto& e : b.actions)
            (void)state::apply(s, e.action, b.index, config);
    return s;
}

/// Keys, EVM signers and a random walk over every kind of balance change, for tests that drive
/// a chain through many states.
struct LedgerWalk {
    LedgerWalk() {
        for (std::uint8_t i = 1; i <= 4; ++i)
            keys.push_back(key_of(i));
        config.treasury_public_key = keys[0].pub;
        for (const Key& k : keys)
            accounts.push_back(k.pub);
        for (std::uint8_t i = 1; i <= 3; ++i)
            signers.emplace_back(i);
        for (const auto& s : signers)
            evm_addresses.push_back(evmledger::addr_key(s.address()));
        evm_addresses.push_back("0x" + std::string(40, '7'));
        evm_addresses.push_back(evmledger::addr_key(evmledger::bridge_address()));
    }

    template <typename V>
    const V& pick(const std::vector<V>& v) {
        return v[rng() % v.size()];
    }

    /// A token account: a key holder's, or (for receiving only) a fresh or plain name.
    std::string any_account() {
        if (rng() % 4 == 0)
            return "fresh" + std::to_string(rng() % 40);
        return pick(accounts);
    }

    action::Action random_action(const state::WorldState& s) {
        const Key& k = pick(keys);
        const std::uint64_t amount = rng() % 40;
        switch (rng() % 9) {
            case 0:
                return signed_by(
                    action::Erc20Mint{keys[0].pub, any_account(), 1 + rng() % 500, {}, {}},
                    keys[0]);
            case 1:
                return signed_by(action::Erc20Burn{k.pub, amount, {}, {}}, k);
            case 2:
            case 3:
                return signed_by(action::Erc20Transfer{k.pub, any_account(), amount, {}, {}}, k);
            case 4:
                return signed_by(action::Erc20Approve{k.pub, pick(keys).pub, amount, {}, {}}, k);
            case 5: {
                const Key& spender = pick(keys);
                return signed_by(
                    action::Erc20TransferFrom{
                        spender.pub, pick(keys).pub, any_account(), amount, {}, {}},
                    spender);
            }
            case 6:
                return signed_by(action::BridgeToEvm{k.pub, pick(evm_addresses), amount, {}, {}},
                                 k);
            case 7:
                return action::EvmFaucet{pick(evm_addresses)};
            default: {
                // A payment, sometimes into the bridge and back out to a token account.
                const auto& signer = pick(signers);
                evmledger_test::LegacyTx tx;
                tx.nonce = evmledger::nonce_of(s.evm, signer.address());
                tx.gas_price = rng() % 2;
                tx.value = util::Uint128{rng() % 3} * 1'000'000'000'000'000'000ULL + rng() % 7;
                if (rng() % 3 == 0) {
                    tx.to = evmledger::bridge_address();
                    const auto account = util::from_hex(pick(accounts)).value();
                    tx.data.assign(account.begin(), account.end());
                    tx.gas_limit = 60000;
                } else {
                    tx.to = evmledger::parse_address(pick(evm_addresses)).value();
                }
                return action::EvmTransaction{"0x" + util::to_hex(signer.sign(tx))};
            }
        }
    }

    std::mt19937_64 rng{20261213};
    state::ChainConfig config;
    std::vector<Key> keys;
    std::vector<std::string> accounts;
    std::vector<evmledger_test::Signer> signers;
    std::vector<std::string> evm_addresses;
};

}  // namespace ledger_walk
