/*
 * Exercises the token actions of the world state: the text each variant signs, the account, key
 * and signature checks, and how mint, burn, transfer, approve, transfer-from and bridge change
 * balances, allowances, total supply and EVM accounts. Each test starts from a fresh WorldState
 * and builds signed actions with fixture helpers such as mint, token_transfer and approve. It
 * applies them with APPLY_OK or expect_refused, which compares the refusal text exactly. Steps
 * within a test depend on each other, since each one sees the balances the earlier ones left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "fixture.hpp"

namespace {

using namespace state_test;
using action::Action;
using state::WorldState;

// Largest uint64_t value, used to probe the overflow bound and to check that the widest amount is
// rendered exactly in decimal.
constexpr std::uint64_t kMax = 18446744073709551615ULL;
// Lower-case 40-digit address; a bridge test sends to an upper-case form and then finds the
// account under this key, so addresses are stored in lower case.
const std::string kEvmAddress = "0x" + std::string(40, 'a');

// Each signed variant maps to a prefix followed by its fields joined with colons, with the amount
// in decimal; the trailing pubkey and sig fields never enter the text. Variants that carry no
// signature give nullopt.
TEST(SigningMessage, TextPerVariant) {
    struct Case {
        Action action;
        std::optional<std::string> text;
    };
    // A zero burn still yields a text, so building the message does not check amounts; kMax is
    // printed in full.
    const Case cases[] = {
        {action::Erc20Mint{"m", "t", 1000, "p", "s"}, "koru_mint:m:t:1000"},
        {action::Erc20Burn{"f", 0, "p", "s"}, "koru_burn:f:0"},
        {action::Erc20Transfer{"f", "t", kMax, "p", "s"}, "koru_transfer:f:t:18446744073709551615"},
        {action::Erc20Approve{"o", "sp", 40, "p", "s"}, "koru_approve:o:sp:40"},
        {action::Erc20TransferFrom{"sp", "f", "t", 7, "p", "s"}, "koru_transfer_from:sp:f:t:7"},
        {action::BridgeToEvm{"f", "0xAB", 2, "p", "s"}, "koru_bridge_to_evm:f:0xAB:2"},
        // Texts are inserted as written: no escaping, no case change.
        {action::Erc20Transfer{"a:b", "\"x\"", 1, "", ""}, "koru_transfer:a:b:\"x\":1"},
        {action::Transfer{"a", "b", 1}, std::nullopt},
        {action::EvmFaucet{"x"}, std::nullopt},
        {action::PerpClose{"x"}, std::nullopt},
    };
    // The action's JSON is streamed on failure so the broken case can be identified.
    for (const Case& c : cases)
        EXPECT_EQ(state::signing_message(c.action), c.text) << action::to_json(c.action);
}

// Checks run in a fixed order: the account text must equal the key text, then the key must be hex,
// then the signature must be 64 bytes, and only then is it verified over the signing message.
TEST(VerifySignature, AccountMustEqualKeyThenSignatureMustMatch) {
    const auto good = token_transfer(alice(), "bob", 5);
    const Action a = good;
    // A success result holds a value; the refusal loop below tests for its absence.
    EXPECT_TRUE(state::verify_erc20_signature(a, good.from, good.pubkey, good.sig));

    struct Case {
        std::string account;
        std::string pubkey;
        std::string sig;
        std::string error;
    };
    // The upper-cased key is still valid hex, yet it is refused at the first check, so account and
    // key are compared as text, not as decoded bytes.
    std::string upper = good.pubkey;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Dropping the first two hex digits leaves a 63-byte signature, while 128 zeros make 64 bytes
    // that decode but fail verification.
    const Case cases[] = {
        {good.from, bob().pub, good.sig, "signing account must equal the provided public key"},
        {upper, good.pubkey, good.sig, "signing account must equal the provided public key"},
        // The account text is compared before any hex is read.
        {"zz", "zz", good.sig, "public key must be hex"},
        {good.from, good.pubkey, good.sig.substr(2), "signature must be 64 bytes"},
        {good.from, good.pubkey, std::string(128, '0'), "signature does not match"},
    };
    for (const Case& c : cases) {
        const auto status = state::verify_erc20_signature(a, c.account, c.pubkey, c.sig);
        ASSERT_FALSE(status.has_value()) << c.error;
        EXPECT_EQ(status.error(), c.error);
    }
    // A signature over other fields does not carry over.
    auto changed = good;
    // The signature covers amount 5, so once the amount is 6 the message differs and verification
    // fails at the last step.
    changed.amount = 6;
    EXPECT_EQ(
        state::verify_erc20_signature(changed, changed.from, changed.pubkey, changed.sig).error(),
        "signature does not match");
}

TEST(Mint, TreasuryMintCreditsAndRaisesSupply) {
    WorldState s;
    const auto m = mint("t", 1000);
    // Pins the exact text the fixture signs for a mint: the prefix, the treasury key, the
    // recipient and the amount.
    EXPECT_EQ(m.sig, crypto::sign(treasury().secret, "koru_mint:" + treasury().pub + ":t:1000"));
    // Minting to an account with no entry creates it, and supply rises by the same amount.
    APPLY_OK(s, m);
    EXPECT_EQ(s.koru.balances.at("t"), 1000u);
    EXPECT_EQ(s.koru.total_supply, 1000u);
}

TEST(Mint, Refusals) {
    WorldState s;
    // A key distinct from the treasury that signs its own mint correctly, so only the treasury
    // check can refuse it.
    const Key other = make_key(9);
    auto by_other = signed_by(action::Erc20Mint{other.pub, "t", 10, {}, {}}, other);
    expect_refused(s, by_other, "only the KORU treasury key may mint");

    // minter differs from pubkey: refused before any cryptography (the signature is garbage).
    expect_refused(s, action::Erc20Mint{treasury().pub, "t", 10, other.pub, "nothex"},
                   "signing account must equal the provided public key");

    // The treasury key in upper case verifies but is not the configured text.
    std::string upper = treasury().pub;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Minter and pubkey are both the upper-case text, so the equality check passes, and the
    // treasury secret signs the message built from that text.
    auto upper_mint = action::Erc20Mint{upper, "t", 10, upper, {}};
    upper_mint.sig =
        crypto::sign(treasury().secret, *state::signing_message(Action{upper_mint})).value();
    // The signature verifies, but the treasury comparison is on exact text, so the upper-case key
    // is refused.
    expect_refused(s, upper_mint, "only the KORU treasury key may mint");

    // Zero is refused even though the signature is valid.
    expect_refused(s, mint("t", 0), "mint amount must be non-zero");

    auto bad_sig = mint("t", 10);
    // Changing the recipient after signing leaves a signature over a different message.
    bad_sig.to = "u";
    expect_refused(s, bad_sig, "signature does not match");

    // With the default configuration the test treasury is just another key.
    expect_refused(s, mint("t", 10), "only the KORU treasury key may mint", state::ChainConfig{});
}

// Worked bound: after minting kMax-5, another 6 would pass 2^64-1 and is refused, 5 lands exactly
// on kMax, and then even 1 is refused. The refused mint leaves nothing behind, since b ends with
// exactly 5.
TEST(Mint, SupplyOverflowBound) {
    WorldState s;
    APPLY_OK(s, mint("a", kMax - 5));
    expect_refused(s, mint("b", 6), "mint would overflow total supply");
    APPLY_OK(s, mint("b", 5));
    EXPECT_EQ(s.koru.total_supply, kMax);
    EXPECT_EQ(s.koru.balances.at("b"), 5u);
    expect_refused(s, mint("b", 1), "mint would overflow total supply");
}

TEST(Burn, WholeBalanceAndRefusals) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, 30));
    // Zero gets the same message as an overdraft, and bob, who has no entry, counts as holding
    // nothing.
    expect_refused(s, burn(alice(), 0), "insufficient KORU balance to burn");
    expect_refused(s, burn(alice(), 31), "insufficient KORU balance to burn");
    expect_refused(s, burn(bob(), 1), "insufficient KORU balance to burn");
    // Burning the whole balance keeps a zero entry that at() still finds, and supply drops by the
    // burned amount.
    APPLY_OK(s, burn(alice(), 30));
    EXPECT_EQ(s.koru.balances.at(alice().pub), 0u);
    EXPECT_EQ(s.koru.total_supply, 0u);
    expect_refused(s, burn(alice(), 1), "insufficient KORU balance to burn");
}

// A full transfer keeps the sender's entry at zero instead of erasing it, and supply is unchanged
// because tokens only move.
TEST(TokenTransfer, MovesAndKeepsZeroEntries) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, 100));
    APPLY_OK(s, token_transfer(alice(), "bob", 100));
    EXPECT_EQ(s.koru.balances.at(alice().pub), 0u);
    EXPECT_EQ(s.koru.balances.at("bob"), 100u);
    EXPECT_EQ(s.koru.total_supply, 100u);
    expect_refused(s, token_transfer(alice(), "bob", 1), "insufficient KORU balance");
    expect_refused(s, token_transfer(bob(), "x", 1), "insufficient KORU balance");
}

TEST(TokenTransfer, ZeroRefusedSelfTransferUnchangedReplayMovesTwice) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, 100));
    // A zero amount gets the balance message, not a separate one.
    expect_refused(s, token_transfer(alice(), "bob", 0), "insufficient KORU balance");
    // Self-transfer of 60 out of 100 succeeds and leaves 100, since the debit and credit cancel.
    APPLY_OK(s, token_transfer(alice(), alice().pub, 60));
    EXPECT_EQ(s.koru.balances.at(alice().pub), 100u);

    // No nonce in the signed text: the same action is applied again while the balance lasts.
    const auto t = token_transfer(alice(), "bob", 40);
    // Two applications move 80 and leave alice 20; the third asks for 40 against 20 and is
    // refused.
    APPLY_OK(s, t);
    APPLY_OK(s, t);
    EXPECT_EQ(s.koru.balances.at("bob"), 80u);
    expect_refused(s, t, "insufficient KORU balance");

    // Native balances are a separate map.
    EXPECT_TRUE(s.balances.empty());
}

// Approve overwrites the earlier allowance instead of adding to it, so 100 then 40 leaves 40.
// Allowances are keyed by owner, then spender, and a zero approval is stored as an explicit entry.
TEST(Approve, ReplacesAndKeepsZero) {
    WorldState s;
    APPLY_OK(s, approve(alice(), "spender", 100));
    APPLY_OK(s, approve(alice(), "spender", 40));
    EXPECT_EQ(s.koru.allowances.at(alice().pub).at("spender"), 40u);
    APPLY_OK(s, approve(alice(), "other", 0));
    EXPECT_EQ(s.koru.allowances.at(alice().pub).at("other"), 0u);
    // The owner field names alice but bob signs, so the account-equals-key check refuses it.
    expect_refused(s, signed_by(action::Erc20Approve{alice().pub, "x", 1, {}, {}}, bob()),
                   "signing account must equal the provided public key");
}

// Each case starts from a fresh state, and a zero allowance or balance skips that setup step. A
// zero amount is refused with the allowance message, not a separate one.
TEST(TransferFrom, AllowanceAndBalanceCases) {
    struct Case {
        const char* name;
        std::uint64_t allowance;  // 0 = no approve at all
        std::uint64_t balance;    // 0 = never minted
        std::uint64_t amount;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {"over allowance, plenty of balance", 40, 1000, 41,
         "transfer amount exceeds KORU allowance"},
        {"within allowance, over balance", 100, 10, 50, "insufficient KORU balance"},
        {"no allowance at all", 0, 100, 1, "transfer amount exceeds KORU allowance"},
        {"zero amount", 100, 100, 0, "transfer amount exceeds KORU allowance"},
        {"owner never held tokens", 100, 0, 1, "insufficient KORU balance"},
        {"success", 100, 50, 30, ""},
        {"exactly the allowance and the balance", 30, 30, 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorldState s;
        if (c.balance)
            APPLY_OK(s, mint(alice().pub, c.balance));
        if (c.allowance)
            APPLY_OK(s, approve(alice(), bob().pub, c.allowance));
        // bob, as spender, moves alice's tokens to carol and signs the action himself.
        const auto tf = transfer_from(bob(), alice().pub, "carol", c.amount);
        if (!c.error.empty()) {
            expect_refused(s, tf, c.error);
            continue;
        }
        APPLY_OK(s, tf);
        // Worked success: allowance 100, balance 50 and amount 30 leave 70 and 20, credit carol
        // 30, and keep supply at 50. The exact case leaves zero entries that at() still finds.
        EXPECT_EQ(s.koru.allowances.at(alice().pub).at(bob().pub), c.allowance - c.amount);
        EXPECT_EQ(s.koru.balances.at(alice().pub), c.balance - c.amount);
        EXPECT_EQ(s.koru.balances.at("carol"), c.amount);
        EXPECT_EQ(s.koru.total_supply, c.balance);
    }
}

// The spender field is bob, so alice's signature fails the account-equals-key check even though
// she owns the tokens.
TEST(TransferFrom, SpenderMustSign) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, 100));
    APPLY_OK(s, approve(alice(), bob().pub, 100));
    // Signed by the owner instead of the spender.
    expect_refused(
        s, signed_by(action::Erc20TransferFrom{bob().pub, alice().pub, "c", 1, {}, {}}, alice()),
        "signing account must equal the provided public key");
}

// Bridging takes whole tokens off this ledger and credits an EVM account with the amount times
// 10^18. Worked: 2 tokens become 2000000000000000000, and alice and supply both drop from 5 to 3.
TEST(Bridge, CreditsBaseUnitsAndLowersSupply) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, 5));
    APPLY_OK(s, bridge(alice(), "0x" + std::string(40, 'A'), 2));
    EXPECT_EQ(s.koru.balances.at(alice().pub), 3u);
    EXPECT_EQ(s.koru.total_supply, 3u);
    // Looked up under the lower-case key although the action used upper case.
    const auto& account = s.evm.accounts.at(kEvmAddress);
    EXPECT_EQ(util::to_decimal(account.balance), "2000000000000000000");
    // A newly credited account starts at nonce 0.
    EXPECT_EQ(account.nonce, 0u);
}

// kMax times 10^18 does not fit in 64 bits, so the EVM balance is wider; the decimal shows kMax
// followed by 18 zeros, with nothing lost.
TEST(Bridge, LargestAmountIsExact) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, kMax));
    APPLY_OK(s, bridge(alice(), kEvmAddress, kMax));
    EXPECT_EQ(util::to_decimal(s.evm.accounts.at(kEvmAddress).balance),
              "18446744073709551615000000000000000000");
    EXPECT_EQ(s.koru.total_supply, 0u);
}

TEST(Bridge, Refusals) {
    WorldState s;
    APPLY_OK(s, mint(alice().pub, 5));
    // One digit short is refused on the address shape, while the balance still covers the amount.
    expect_refused(s, bridge(alice(), "0x" + std::string(39, 'a'), 2),
                   "invalid destination EVM address");
    // The balance is tested before the address.
    expect_refused(s, bridge(alice(), "bad", 6), "insufficient KORU balance to bridge");
    // Zero, like an overdraft or a sender with no entry, gets the balance message.
    expect_refused(s, bridge(alice(), kEvmAddress, 0), "insufficient KORU balance to bridge");
    expect_refused(s, bridge(bob(), kEvmAddress, 1), "insufficient KORU balance to bridge");
}

}  // namespace
