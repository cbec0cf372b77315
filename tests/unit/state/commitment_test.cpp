#include "state/commitment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "fixture.hpp"

namespace {

using namespace state_test;
using state::WorldState;

const std::string kEmptyRoot = "50f41073b3cf29a50d2fad83d6b22aa239d7895b43b9509fed5face033d057d0";

util::Bytes bytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

TEST(StateRoot, EmptyAndUncommittedStatesShareTheEmptyRoot) {
    WorldState s;
    EXPECT_EQ(state::compute_state_root(s), kEmptyRoot);
    APPLY_OK(s, (action::Transfer{"a", "b", 5}));
    APPLY_OK(s, (action::AmmAddLiquidity{"p", 10, 10}));
    APPLY_OK(s, (action::AmmSwap{"t", 5, true, 0}));
    APPLY_OK(s, (action::PerpSetMarkPrice{3}));
    APPLY_OK(s, (action::PerpOpen{"t", action::PositionSide::Long, 1, 1}));
    APPLY_OK(s, approve(alice(), "x", 5));
    EXPECT_EQ(state::compute_state_root(s), kEmptyRoot);
}

TEST(StateRoot, OneMintIsOneLeaf) {
    WorldState s;
    APPLY_OK(s, mint("t", 50));
    const util::Bytes value{0, 0, 0, 0, 0, 0, 0, 0x32};
    EXPECT_EQ(state::compute_state_root(s), util::to_hex(merkle::leaf_hash("koru:t", value)));
    const auto proof = state::prove_koru_balance(s, "t");
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->balance, 50u);
    EXPECT_TRUE(proof->proof.empty());
    // Uncommitted actions leave the root alone.
    const std::string root = state::compute_state_root(s);
    APPLY_OK(s, (action::Transfer{"t", "u", 5}));
    APPLY_OK(s, (action::AmmAddLiquidity{"t", 10, 10}));
    EXPECT_EQ(state::compute_state_root(s), root);
}

TEST(StateRoot, EvmFaucetLeafIsSixteenBytes) {
    WorldState s;
    APPLY_OK(s, action::EvmFaucet{"0x" + std::string(40, 'D')});
    const util::Bytes value{0, 0, 0, 0, 0, 0, 0, 0, 0x8a, 0xc7, 0x23, 0x04, 0x89, 0xe8, 0x00, 0x00};
    EXPECT_EQ(bytes(state::evm_leaf_value(10'000'000'000'000'000'000ULL)), value);
    EXPECT_EQ(state::compute_state_root(s),
              util::to_hex(merkle::leaf_hash("evm:0x" + std::string(40, 'd'), value)));
}

TEST(StateRoot, ZeroBalanceStaysALeaf) {
    WorldState spent;
    APPLY_OK(spent, mint(alice().pub, 7));
    APPLY_OK(spent, token_transfer(alice(), "bob", 7));
    WorldState fresh;
    APPLY_OK(fresh, mint("bob", 7));
    EXPECT_EQ(spent.koru.balances.at(alice().pub), 0u);
    EXPECT_NE(state::compute_state_root(spent), state::compute_state_root(fresh));
    const auto proof = state::prove_koru_balance(spent, alice().pub);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->balance, 0u);
}

TEST(StateRoot, ProofsOfBothKindsVerifyOnlyWithTheirWidth) {
    WorldState s;
    for (int i = 0; i < 5; ++i)
        APPLY_OK(s, mint("acct" + std::to_string(i), 100u + static_cast<unsigned>(i)));
    APPLY_OK(s, action::EvmFaucet{"0x" + std::string(40, '1')});
    APPLY_OK(s, action::EvmFaucet{"0x" + std::string(40, '2')});
    APPLY_OK(s, mint(alice().pub, 9));
    APPLY_OK(s, bridge(alice(), "0x" + std::string(40, '2'), 4));
    const std::string root = state::compute_state_root(s);

    const std::string evm_key = "0x" + std::string(40, '2');
    const auto evm = state::prove_evm_balance(s, evm_key);
    ASSERT_TRUE(evm.has_value());
    EXPECT_EQ(util::to_decimal(evm->balance), "14000000000000000000");
    EXPECT_TRUE(merkle::verify_proof("evm:" + evm_key, state::evm_leaf_value(evm->balance),
                                     evm->proof, root));
    EXPECT_FALSE(merkle::verify_proof(
        "evm:" + evm_key, state::koru_leaf_value(static_cast<std::uint64_t>(evm->balance)),
        evm->proof, root));

    for (const auto& [account, balance] : s.koru.balances) {
        const auto koru = state::prove_koru_balance(s, account);
        ASSERT_TRUE(koru.has_value()) << account;
        EXPECT_EQ(koru->balance, balance);
        EXPECT_TRUE(merkle::verify_proof("koru:" + account, state::koru_leaf_value(balance),
                                         koru->proof, root));
        EXPECT_FALSE(merkle::verify_proof("koru:" + account, state::evm_leaf_value(balance),
                                          koru->proof, root));
        EXPECT_FALSE(merkle::verify_proof("koru:" + account, state::koru_leaf_value(balance + 1),
                                          koru->proof, root));
    }
}

TEST(StateRoot, ProofsOfAbsentAccounts) {
    WorldState s;
    APPLY_OK(s, mint("Alice", 5));
    APPLY_OK(s, action::EvmFaucet{"0x" + std::string(40, 'a')});
    EXPECT_FALSE(state::prove_koru_balance(s, "alice").has_value());
    EXPECT_FALSE(state::prove_koru_balance(s, "").has_value());
    // EVM proofs take the account key form only.
    EXPECT_FALSE(state::prove_evm_balance(s, "0x" + std::string(40, 'A')).has_value());
    EXPECT_FALSE(state::prove_evm_balance(s, std::string(40, 'a')).has_value());
    EXPECT_TRUE(state::prove_evm_balance(s, "0x" + std::string(40, 'a')).has_value());
}

TEST(StateRoot, EvmLeavesSortBeforeTokenLeaves) {
    WorldState s;
    APPLY_OK(s, mint("a", 1));
    APPLY_OK(s, action::EvmFaucet{"0x" + std::string(40, 'f')});
    const auto tree = state::build_merkle_tree(s);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.key(0), "evm:0x" + std::string(40, 'f'));
    EXPECT_EQ(tree.key(1), "koru:a");
}

TEST(StateRoot, LeafValuesAreBigEndian) {
    EXPECT_EQ(bytes(state::koru_leaf_value(0x0102030405060708ULL)),
              (util::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    const util::Uint128 v = (util::Uint128{0x0102030405060708ULL} << 64) | 0x090a0b0c0d0e0f10ULL;
    EXPECT_EQ(bytes(state::evm_leaf_value(v)),
              (util::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

}  // namespace
