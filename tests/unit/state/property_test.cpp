// Random action sequences (fixed seeds): replay is deterministic, and every refusal leaves the
// state exactly as it was.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "evmledger/execute.hpp"
#include "fixture.hpp"
#include "signer.hpp"
#include "state/commitment.hpp"

namespace {

using namespace state_test;
using state::WorldState;

constexpr std::uint64_t kMax = 18446744073709551615ULL;

/// The EVM sender of the generated transactions; evm_address() names it, so faucet credits
/// fund it now and then.
const evmledger_test::Signer& payer() {
    static const evmledger_test::Signer signer{0x31};
    return signer;
}

/// Signed raw transactions of payer() by nonce: [nonce][0] a small transfer, [nonce][1] a
/// bridge payment of two whole units to bob's KORU account (so the bridge credits the token).
const std::vector<std::array<std::string, 2>>& signed_evm_transactions() {
    static const auto all = [] {
        std::vector<std::array<std::string, 2>> out;
        for (std::uint64_t nonce = 0; nonce < 48; ++nonce) {
            evmledger_test::LegacyTx transfer;
            transfer.nonce = nonce;
            transfer.gas_price = 1'000'000'000;
            transfer.to = *evmledger::parse_address("0x" + std::string(40, '1'));
            transfer.value = 1000 + nonce;
            evmledger_test::LegacyTx bridge = transfer;
            bridge.gas_limit = 30'000;
            bridge.to = evmledger::bridge_address();
            bridge.value = 2 * evmledger::kBaseUnitsPerWhole;
            bridge.data = *util::from_hex(bob().pub);
            out.push_back({"0x" + util::to_hex(payer().sign(transfer)),
                           "0x0x" + util::to_hex(payer().sign(bridge))});
        }
        return out;
    }();
    return all;
}

class ActionGenerator {
public:
    explicit ActionGenerator(std::uint32_t seed) : m_rng(seed) {}

    action::Action next() {
        switch (pick(16)) {
            case 0:
                return action::Transfer{account(), account(), amount()};
            case 1:
                return action::AmmAddLiquidity{account(), amount(), amount()};
            case 2:
                return action::AmmRemoveLiquidity{account(), amount()};
            case 3:
                return action::AmmSwap{account(), amount(), pick(2) == 0, small()};
            case 4:
                return action::PerpSetMarkPrice{pick(4) == 0 ? 0 : 1 + small() * 10};
            case 5:
                return action::PerpOpen{
                    account(), pick(2) ? action::PositionSide::Long : action::PositionSide::Short,
                    amount(), amount()};
            case 6:
                return action::PerpClose{account()};
            case 7:
                return action::PerpLiquidate{account(), account()};
            case 8: {
                // Mostly the treasury, sometimes another key.
                const Key& k = pick(4) ? treasury() : key();
                return sign(action::Erc20Mint{k.pub, account(), amount(), {}, {}}, k);
            }
            case 9: {
                const Key& k = key();
                return sign(action::Erc20Burn{k.pub, small(), {}, {}}, k);
            }
            case 10: {
                const Key& k = key();
                return sign(action::Erc20Transfer{k.pub, account(), small(), {}, {}}, k);
            }
            case 11: {
                const Key& k = key();
                return sign(action::Erc20Approve{k.pub, account(), small() * 3, {}, {}}, k);
            }
            case 12: {
                const Key& k = key();
                return sign(action::Erc20TransferFrom{k.pub, account(), account(), small(), {}, {}},
                            k);
            }
            case 13: {
                const Key& k = key();
                return sign(action::BridgeToEvm{k.pub, evm_address(), small(), {}, {}}, k);
            }
            case 14: {
                // Mostly the payer's next transaction (one that may repeat a nonce), now and
                // then bytes that are no transaction at all.
                static const char* kNoTransaction[] = {"0x0a", "0xabc", "zz", "0x", "02"};
                if (pick(4) == 0)
                    return action::EvmTransaction{kNoTransaction[pick(5)]};
                const auto& signed_txs = signed_evm_transactions();
                const std::string& raw = signed_txs[m_evm_nonce % signed_txs.size()][pick(2)];
                if (pick(4) != 0)
                    ++m_evm_nonce;
                return action::EvmTransaction{raw};
            }
            default:
                return action::EvmFaucet{evm_address()};
        }
    }

private:
    std::uint64_t pick(std::uint64_t n) { return m_rng() % n; }

    std::uint64_t small() { return pick(25); }

    std::uint64_t amount() {
        switch (pick(6)) {
            case 0:
                return 0;
            case 1:
                return kMax - pick(3);
            case 2:
                return (1ULL << 63) + pick(3) - 1;
            case 3:
                return m_rng();
            default:
                return small() * 40;
        }
    }

    const Key& key() {
        switch (pick(4)) {
            case 0:
                return alice();
            case 1:
                return bob();
            case 2:
                return carol();
            default:
                return treasury();
        }
    }

    std::string account() {
        switch (pick(6)) {
            case 0:
                return "a";
            case 1:
                return "b";
            case 2:
                return "";
            default:
                return key().pub;
        }
    }

    std::string evm_address() {
        static const char* kAddresses[] = {"0x1111111111111111111111111111111111111111",
                                           "0x0x2222222222222222222222222222222222222222",
                                           "3333333333333333333333333333333333333333",
                                           "0x333333333333333333333333333333333333333", "hello"};
        if (pick(6) == 0)
            return evmledger::addr_key(payer().address());
        return kAddresses[pick(5)];
    }

    /// Signs, then now and then breaks the signature or the account/key match.
    template <typename T>
    action::Action sign(T a, const Key& k) {
        a = signed_by(std::move(a), k);
        switch (pick(12)) {
            case 0:
                a.sig[0] = a.sig[0] == '0' ? '1' : '0';
                break;
            case 1:
                a.pubkey = (&k == &alice() ? bob() : alice()).pub;
                break;
            default:
                break;
        }
        return a;
    }

    std::mt19937_64 m_rng;
    std::uint64_t m_evm_nonce = 0;
};

state::ChainConfig property_config() {
    return config();
}

TEST(Property, ReplayingTheSameActionsGivesTheSameState) {
    const auto cfg = property_config();
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        ActionGenerator gen(seed);
        std::vector<action::Action> actions;
        for (int i = 0; i < 400; ++i)
            actions.push_back(gen.next());

        std::vector<std::string> roots[2];
        std::string documents[2];
        for (int round = 0; round < 2; ++round) {
            WorldState s;
            for (std::size_t i = 0; i < actions.size(); ++i) {
                (void)state::apply(s, actions[i], i + 1, cfg);
                if (i % 50 == 0)
                    roots[round].push_back(state::compute_state_root(s));
            }
            roots[round].push_back(state::compute_state_root(s));
            documents[round] = state::state_document(s);
        }
        EXPECT_EQ(roots[0], roots[1]) << "seed " << seed;
        EXPECT_EQ(documents[0], documents[1]) << "seed " << seed;

        // The root and proofs built without keeping the tree agree with the whole tree.
        WorldState s;
        for (std::size_t i = 0; i < actions.size(); ++i)
            (void)state::apply(s, actions[i], i + 1, cfg);
        const merkle::MerkleTree tree = state::build_merkle_tree(s);
        EXPECT_EQ(tree.root_hex(), roots[0].back());
        EXPECT_EQ(tree.size(), s.koru.balances.size() + s.evm.accounts.size());
        for (const auto& [account, balance] : s.koru.balances)
            EXPECT_EQ(state::prove_koru_balance(s, account)->proof, tree.prove("koru:" + account));
        for (const auto& [key, evm_account] : s.evm.accounts)
            EXPECT_EQ(state::prove_evm_balance(s, key)->proof, tree.prove("evm:" + key));
        // The run did something committed.
        EXPECT_NE(roots[0].back(), state::compute_state_root(WorldState{}));
    }
}

TEST(Property, RefusedActionsLeaveTheStateUnchanged) {
    const auto cfg = property_config();
    ActionGenerator gen(20240613);
    WorldState s;
    std::map<std::string, int> refusals;
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        const action::Action a = gen.next();
        const WorldState before = s;
        const std::string document = state::state_document(s);
        const auto status = state::apply(s, a, static_cast<std::uint64_t>(i) + 1, cfg);
        if (status) {
            ++accepted;
            continue;
        }
        // One kind per text, the numbers of the slippage text left out.
        const std::string& text = status.error();
        ++refusals[text.substr(0, text.find_first_of("0123456789"))];
        ASSERT_EQ(state::state_document(s), document)
            << action::to_json(a) << " refused with " << status.error();
        ASSERT_EQ(s, before) << action::to_json(a);
    }
    // The generator reaches most refusal texts, and accepts plenty too.
    EXPECT_GE(refusals.size(), 24u);
    EXPECT_GE(accepted, 500);
    for (const auto& [text, count] : refusals)
        RecordProperty(text, count);
}

}  // namespace
