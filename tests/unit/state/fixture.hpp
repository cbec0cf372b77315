#pragma once

// Shared helpers of the state tests: deterministic test keys, signed token actions, and
// apply() with a chain config whose treasury is a test key.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/ed25519.hpp"
#include "state/apply.hpp"
#include "state/document.hpp"

namespace state_test {

struct Key {
    std::string secret;
    std::string pub;
};

inline Key make_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<std::uint8_t>(seed * 31 + i);
    auto [sec, pub] = crypto::keypair_from_secret(secret);
    return {sec, pub};
}

inline const Key& treasury() {
    static const Key k = make_key(1);
    return k;
}
inline const Key& alice() {
    static const Key k = make_key(2);
    return k;
}
inline const Key& bob() {
    static const Key k = make_key(3);
    return k;
}
inline const Key& carol() {
    static const Key k = make_key(4);
    return k;
}

inline const state::ChainConfig& config() {
    static const state::ChainConfig c{treasury().pub};
    return c;
}

/// Fills pubkey and sig of a signed token action with `key`'s signature over its message.
template <typename T>
T signed_by(T a, const Key& key) {
    a.pubkey = key.pub;
    const auto message = state::signing_message(action::Action{a});
    a.sig = crypto::sign(key.secret, *message).value();
    return a;
}

inline action::Erc20Mint mint(const std::string& to, std::uint64_t amount) {
    return signed_by(action::Erc20Mint{treasury().pub, to, amount, {}, {}}, treasury());
}
inline action::Erc20Transfer token_transfer(const Key& from, const std::string& to,
                                            std::uint64_t amount) {
    return signed_by(action::Erc20Transfer{from.pub, to, amount, {}, {}}, from);
}
inline action::Erc20Burn burn(const Key& from, std::uint64_t amount) {
    return signed_by(action::Erc20Burn{from.pub, amount, {}, {}}, from);
}
inline action::Erc20Approve approve(const Key& owner, const std::string& spender,
                                    std::uint64_t amount) {
    return signed_by(action::Erc20Approve{owner.pub, spender, amount, {}, {}}, owner);
}
inline action::Erc20TransferFrom transfer_from(const Key& spender, const std::string& from,
                                               const std::string& to, std::uint64_t amount) {
    return signed_by(action::Erc20TransferFrom{spender.pub, from, to, amount, {}, {}}, spender);
}
inline action::BridgeToEvm bridge(const Key& from, const std::string& to_evm,
                                  std::uint64_t amount) {
    return signed_by(action::BridgeToEvm{from.pub, to_evm, amount, {}, {}}, from);
}

inline util::Status apply(state::WorldState& s, const action::Action& a,
                          const state::ChainConfig& c = config()) {
    return state::apply(s, a, 1, c);
}

/// Applies an action that must succeed.
#define APPLY_OK(state_, action_)                                                      \
    do {                                                                               \
        const auto status_ = state_test::apply(state_, action_);                       \
        ASSERT_TRUE(status_.has_value()) << "unexpected refusal: " << status_.error(); \
    } while (false)

/// Expects a refusal with exactly `text` and the state unchanged.
inline void expect_refused(state::WorldState& s, const action::Action& a, const std::string& text,
                           const state::ChainConfig& c = config()) {
    const state::WorldState before = s;
    const auto status = apply(s, a, c);
    ASSERT_FALSE(status.has_value()) << "accepted: " << action::to_json(a);
    EXPECT_EQ(status.error(), text) << action::to_json(a);
    EXPECT_EQ(s, before) << action::to_json(a);
}

}  // namespace state_test
