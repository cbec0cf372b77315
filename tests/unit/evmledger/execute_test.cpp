/*
 * Tests execute and dry_run, which run a decoded transaction against the EVM book through an
 * evm::Executor on a fixed block. apply() is also tested end to end, starting from signed raw
 * bytes. ExecuteTest funds alice and builds each transaction with her current nonce and a distinct
 * hash. It checks that refusals leave the book equal to a saved copy, while accepted transactions,
 * whether they succeed, revert or halt, write balances, nonce, fee and a receipt keyed by the
 * hash. The bridge tests cover value sent to bridge_address turning into a bridge_out of whole
 * units. ApplyEvmTest signs legacy transactions, applies them to a WorldState, and checks refusal
 * texts and replays, with and without a runner sharing a decode cache.
 */
#include "evmledger/execute.hpp"

#include <gtest/gtest.h>

#include <string>

#include "evmledger/evm_db.hpp"
#include "signer.hpp"
#include "state/apply.hpp"

namespace evmledger {
namespace {

using evmledger_test::address;
using evmledger_test::hex;
using util::Uint128;

// One whole unit is 10^18 base units; bridge amounts are counted in whole units.
constexpr Uint128 kWhole = 1'000'000'000'000'000'000ULL;
constexpr Uint128 kGwei = 1'000'000'000;
// The tests expect this all-zero account to collect the fee of every transaction.
constexpr const char* kZeroKey = "0x0000000000000000000000000000000000000000";

// Bytecode used below.
// REVERT with the two bytes dead.
constexpr const char* kRevertDead = "61dead6000526002601efd";
// INVALID.
constexpr const char* kInvalid = "fe";
// SLOAD slot 5, drop it, STOP.
constexpr const char* kReadSlot5 = "6005545000";
// Stores NUMBER, TIMESTAMP, CHAINID, COINBASE, GASLIMIT, BASEFEE, PREVRANDAO in slots 0..6.
constexpr const char* kEnvProbe =
    "436000554260015546600255416003554560045548600555446006550"
    "0";
// LOG1 of the byte ab with topic 0x1234.
constexpr const char* kLogger = "60ab60005361123460016000a100";
// Creation code whose runtime code returns the word 42.
constexpr const char* kRuntime = "602a60005260206000f3";
constexpr const char* kInitCode = "69602a60005260206000f3600052600a6016f3";

class ExecuteTest : public ::testing::Test {
protected:
    evmledger::EvmState book;
    evm::Executor executor;
    const evmledger::Address alice = address("0x00000000000000000000000000000000000a11ce");
    const evmledger::Address bob = address("0x0000000000000000000000000000000000000b0b");
    const evmledger::Address contract = address("0x00000000000000000000000000000000000c0de0");
    // Only the last hash byte is set from this counter, so a fixture can give at most 255 distinct
    // hashes before they repeat.
    std::uint8_t m_tx_count = 0;

    // Alice starts with 10 whole units and nonce 0.
    ExecuteTest() { evmledger::faucet_credit(book, alice, 10 * kWhole); }

    /// A transaction from alice with her current nonce and a fresh hash.
    DecodedTx tx(std::optional<evmledger::Address> to, Uint128 value = 0, util::Bytes data = {},
                 std::uint64_t gas_limit = 300'000, Uint128 gas_price = kGwei) {
        DecodedTx t;
        t.from = alice;
        // The nonce is read when the transaction is built, so each one must be built after the
        // previous one has run.
        t.nonce = evmledger::nonce_of(book, alice);
        t.to = to;
        t.value = value;
        t.data = std::move(data);
        t.gas_limit = gas_limit;
        t.gas_price = gas_price;
        // Receipts are keyed by "0x" plus the hex of this hash, so the first transaction's key
        // ends in "01".
        t.hash.bytes[31] = ++m_tx_count;
        return t;
    }

    void install(const evmledger::Address& at, const char* code) {
        book.accounts[evmledger::addr_key(at)].code = hex(code);
    }

    const evmledger::EvmAccountData& account(const evmledger::Address& a) const {
        return book.accounts.at(evmledger::addr_key(a));
    }

    const evmledger::EvmReceipt& receipt(const DecodedTx& t) const {
        return book.receipts.at("0x" + util::to_hex(t.hash.bytes));
    }

    /// Runs a transaction that must be accepted.
    Execution run(const DecodedTx& t) {
        // Block index 9 goes into every receipt written by these tests.
        auto r = execute(executor, book, t, 9);
        EXPECT_TRUE(r.has_value()) << r.error();
        // A refused transaction gives an empty Execution, so the test goes on after the failed
        // expectation.
        return r ? std::move(*r) : Execution{};
    }

    /// Expects a refusal with exactly `text` (or starting with it) and the book unchanged.
    void expect_refused(const DecodedTx& t, const std::string& text, bool prefix = false) {
        // The whole state is copied, so the later comparison catches any write at all, receipts
        // included.
        const evmledger::EvmState before = book;
        const auto r = execute(executor, book, t, 9);
        ASSERT_FALSE(r.has_value());
        if (prefix)
            EXPECT_TRUE(r.error().starts_with(text)) << r.error();
        else
            EXPECT_EQ(r.error(), text);
        EXPECT_EQ(book, before);
    }
};

TEST_F(ExecuteTest, RefusalsWriteNothing) {
    DecodedTx early = tx(bob, 1);
    // The book holds nonce 0 for alice, so nonce 1 is one ahead.
    early.nonce = 1;
    expect_refused(early, "bad nonce: expected 0, got 1");

    DecodedTx poor = tx(bob, 1);
    // bob has no balance, so the value and fee cannot be paid; the refusal must leave no receipt
    // and no account for bob.
    poor.from = bob;
    expect_refused(poor, "execution error: insufficient funds", true);
    EXPECT_TRUE(book.receipts.empty());
    EXPECT_EQ(evmledger::nonce_of(book, bob), 0u);

    // 20,999 is one below the 21,000 gas a plain transfer uses.
    expect_refused(tx(bob, 1, {}, 20'999), "execution error: intrinsic gas too low", true);

    // The contract is funded, so the refusal comes from its code and not from its balance.
    install(contract, "00");
    evmledger::faucet_credit(book, contract, kWhole);
    DecodedTx from_contract = tx(bob);
    from_contract.from = contract;
    expect_refused(from_contract, "execution error: sender has code (EIP-3607)");
}

TEST_F(ExecuteTest, GasLimitIsCappedAtThirtyMillion) {
    // The refused limit appears in the text as 30000001.
    expect_refused(tx(bob, 1, {}, kMaxGasLimit + 1),
                   "execution error: gas limit 30000001 above the maximum of 30000000");
    // At the cap the fee would be at most 30,000,000 gwei, well within alice's 10 units, so the
    // transfer is accepted.
    const DecodedTx at_cap = tx(bob, 1, {}, kMaxGasLimit);
    run(at_cap);
    EXPECT_TRUE(receipt(at_cap).success);
}

TEST_F(ExecuteTest, PlainTransferMovesValueAndFee) {
    const Uint128 v = 3 * kWhole;
    const DecodedTx t = tx(bob, v, {}, 21000);
    const Execution e = run(t);
    EXPECT_EQ(e.result.outcome, evm::Outcome::success);
    EXPECT_FALSE(e.bridge_out.has_value());

    // Alice pays the value plus 21,000 gas at 1 gwei, and her nonce goes up by one.
    EXPECT_EQ(account(alice).balance, 10 * kWhole - v - 21000 * kGwei);
    EXPECT_EQ(account(alice).nonce, 1u);
    EXPECT_EQ(account(bob).balance, v);
    // The fee lands in the zero-address account.
    EXPECT_EQ(book.accounts.at(kZeroKey).balance, 21000 * kGwei);

    const evmledger::EvmReceipt expected{9,
                                         "0x00000000000000000000000000000000000a11ce",
                                         "0x0000000000000000000000000000000000000b0b",
                                         std::nullopt,
                                         true,
                                         21000,
                                         "0x",
                                         {}};
    EXPECT_EQ(receipt(t), expected);
    // The only receipt is keyed by the 32-byte hash whose last byte is 1.
    EXPECT_EQ(book.receipts.begin()->first,
              "0x0000000000000000000000000000000000000000000000000000000000000001");
}

TEST_F(ExecuteTest, ZeroFeeStillCreatesTheZeroAddress) {
    // With gas price 0 the fee is 0, yet the zero-address account is still created.
    run(tx(bob, 5, {}, 21000, 0));
    ASSERT_TRUE(book.accounts.contains(kZeroKey));
    EXPECT_EQ(book.accounts.at(kZeroKey).balance, 0u);
    EXPECT_EQ(account(alice).balance, 10 * kWhole - 5);
}

TEST_F(ExecuteTest, BalancesAbove128BitsAreClipped) {
    // bob already holds the 128-bit maximum, so receiving 5 more leaves it at the maximum.
    evmledger::faucet_credit(book, bob, util::kUint128Max);
    run(tx(bob, 5, {}, 21000));
    EXPECT_EQ(account(bob).balance, util::kUint128Max);
}

TEST_F(ExecuteTest, RevertAndHaltAreAcceptedWithAFailedReceipt) {
    install(contract, kRevertDead);
    // A revert still counts as accepted: alice pays the gas used and her nonce advances.
    const DecodedTx reverting = tx(contract, 0, {}, 100'000);
    const Execution e = run(reverting);
    EXPECT_EQ(e.result.outcome, evm::Outcome::revert);
    const evmledger::EvmReceipt& r = receipt(reverting);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "0xdead");
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(account(alice).nonce, 1u);
    EXPECT_EQ(account(alice).balance, 10 * kWhole - Uint128{r.gas_used} * kGwei);
    EXPECT_GT(r.gas_used, 21000u);

    install(contract, kInvalid);
    const DecodedTx halting = tx(contract, 0, {}, 100'000);
    EXPECT_EQ(run(halting).result.outcome, evm::Outcome::halt);
    EXPECT_FALSE(receipt(halting).success);
    EXPECT_EQ(receipt(halting).output, "0x");
    // INVALID uses up the whole gas limit, so gas_used equals the 100,000 given.
    EXPECT_EQ(receipt(halting).gas_used, 100'000u);
    EXPECT_EQ(account(alice).nonce, 2u);
}

TEST_F(ExecuteTest, CreationStoresTheReturnedCode) {
    const DecodedTx t = tx(std::nullopt, 0, hex(kInitCode));
    const Execution e = run(t);
    ASSERT_EQ(e.result.outcome, evm::Outcome::success);
    // The creation is alice's first transaction, so the new address comes from her address and
    // nonce 0.
    const evmledger::Address created =
        to_book_address(evm::create_address(to_evm_address(alice), 0));
    const evmledger::EvmReceipt& r = receipt(t);
    EXPECT_FALSE(r.to.has_value());
    EXPECT_EQ(r.contract_address, evmledger::addr_key(created));
    EXPECT_EQ(r.output, std::string("0x") + kRuntime);
    EXPECT_EQ(account(created).code, hex(kRuntime));
    // The new contract starts with nonce 1.
    EXPECT_EQ(account(created).nonce, 1u);

    // The stored code runs: a call returns the word 42.
    const auto call = dry_run(executor, book, bob, created, 0, {});
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(evm::load_be32(call->output.data()), evm::Uint256{42});
}

TEST_F(ExecuteTest, FailedCreationHasNoContractAddress) {
    // The revert code used as init code fails the creation, so no contract address is recorded.
    const DecodedTx t = tx(std::nullopt, 0, hex(kRevertDead));
    run(t);
    EXPECT_FALSE(receipt(t).contract_address.has_value());
    EXPECT_FALSE(receipt(t).success);
}

TEST_F(ExecuteTest, LogsOfASuccessfulCallReachTheReceipt) {
    install(contract, kLogger);
    const DecodedTx t = tx(contract);
    run(t);
    // The topic is written as a full 64-digit word, and the data as "0xab".
    const std::vector<evmledger::EvmLog> expected{
        {evmledger::addr_key(contract),
         {"0x0000000000000000000000000000000000000000000000000000000000001234"},
         "0xab"}};
    EXPECT_EQ(receipt(t).logs, expected);
}

TEST_F(ExecuteTest, SlotsOnlyReadAreWrittenBack) {
    install(contract, kReadSlot5);
    run(tx(contract));
    // Slot 5 was only read, never stored, yet it is written back as "0x0".
    EXPECT_EQ(account(contract).storage, (util::TextMap<std::string>{{"0x5", "0x0"}}));
}

TEST_F(ExecuteTest, ContractsSeeTheFixedBlock) {
    install(contract, kEnvProbe);
    run(tx(contract));
    const util::TextMap<std::string> expected{
        {"0x0", "0x0"},                        // NUMBER
        {"0x1", "0x1"},                        // TIMESTAMP
        {"0x2", "0xc05a6"},                    // CHAINID 787878
        {"0x3", "0x0"},                        // COINBASE
        {"0x4", "0x" + std::string(64, 'f')},  // GASLIMIT 2^256 - 1
        {"0x5", "0x0"},                        // BASEFEE
        {"0x6", "0x0"},                        // PREVRANDAO
    };
    EXPECT_EQ(account(contract).storage, expected);
}

TEST_F(ExecuteTest, BridgePaysWholeUnitsAndClearsTheBridge) {
    // The 32 data bytes name the recipient, expected as 64 lower-case hex digits without a prefix.
    const util::Bytes recipient(32, 0xab);
    std::string recipient_hex;
    for (int i = 0; i < 32; ++i)
        recipient_hex += "ab";
    const std::string bridge_key = evmledger::addr_key(bridge_address());
    EXPECT_EQ(bridge_key, "0x0000000000000000000000000000000000000bb1");

    // Sending 2.5 units bridges 2 and leaves the bridge balance at 0. Sending 0.5 then bridges
    // nothing and stays on the bridge. A later payment of 1 bridges 1 and clears the bridge to 0
    // again.
    const Execution first = run(tx(bridge_address(), kWhole * 5 / 2, recipient));
    ASSERT_TRUE(first.bridge_out.has_value());
    EXPECT_EQ(first.bridge_out->amount, 2u);
    EXPECT_EQ(first.bridge_out->to, recipient_hex);
    EXPECT_EQ(book.accounts.at(bridge_key).balance, 0u);

    // Half a unit stays; a later whole unit takes it along.
    EXPECT_FALSE(run(tx(bridge_address(), kWhole / 2, recipient)).bridge_out.has_value());
    EXPECT_EQ(book.accounts.at(bridge_key).balance, kWhole / 2);
    const Execution third = run(tx(bridge_address(), kWhole, recipient));
    ASSERT_TRUE(third.bridge_out.has_value());
    EXPECT_EQ(third.bridge_out->amount, 1u);
    EXPECT_EQ(book.accounts.at(bridge_key).balance, 0u);
}

TEST_F(ExecuteTest, BridgeNeedsSuccessValueAndThirtyTwoBytes) {
    const std::string bridge_key = evmledger::addr_key(bridge_address());
    struct Case {
        const char* name;
        Uint128 value;
        std::size_t data_len;
    };
    // Data of 31 or 33 bytes, or a payment with no value, bridges nothing; any value sent stays on
    // the bridge account and adds up in kept.
    const Case cases[] = {{"31 bytes", kWhole, 31}, {"33 bytes", kWhole, 33}, {"no value", 0, 32}};
    Uint128 kept = 0;
    for (const auto& c : cases) {
        const Execution e = run(tx(bridge_address(), c.value, util::Bytes(c.data_len, 1)));
        EXPECT_FALSE(e.bridge_out.has_value()) << c.name;
        kept += c.value;
        EXPECT_EQ(book.accounts.at(bridge_key).balance, kept) << c.name;
    }

    // A payment that reverts moves nothing and bridges nothing.
    install(bridge_address(), "60006000fd");
    const Execution reverted = run(tx(bridge_address(), kWhole, util::Bytes(32, 1)));
    EXPECT_EQ(reverted.result.outcome, evm::Outcome::revert);
    EXPECT_FALSE(reverted.bridge_out.has_value());
    EXPECT_EQ(book.accounts.at(bridge_key).balance, kept);
}

TEST_F(ExecuteTest, BridgeAmountBeyond64BitsIsRefusedWhole) {
    // max_units is 2^64 - 1; alice is credited up to the maximum so that both payments are
    // affordable.
    const Uint128 max_units = ~std::uint64_t{0};
    evmledger::faucet_credit(book, alice, util::kUint128Max);
    // 2^64 whole units is about 1.8e37 base units, which still fits in 128 bits, but the unit
    // count does not fit in 64 bits.
    expect_refused(tx(bridge_address(), (max_units + 1) * kWhole, util::Bytes(32, 1)),
                   "execution error: bridge amount of 18446744073709551616 whole units does not "
                   "fit 64 bits");
    // 2^64 - 1 units is the largest amount that can be bridged.
    const Execution e = run(tx(bridge_address(), max_units * kWhole, util::Bytes(32, 1)));
    ASSERT_TRUE(e.bridge_out.has_value());
    EXPECT_EQ(e.bridge_out->amount, ~std::uint64_t{0});
}

TEST_F(ExecuteTest, DryRunLeavesTheBookAsItWas) {
    install(contract, kReadSlot5);
    const evmledger::EvmState before = book;
    const evmledger::Address nobody = address("0x000000000000000000000000000000000000dead");

    // No balance and a value to send: the balance check is off.
    const auto call = dry_run(executor, book, nobody, contract, kWhole, {});
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->outcome, evm::Outcome::success);

    // with_code saves the book after bob gets code, so every later dry run can be checked against
    // it.
    install(bob, kRevertDead);
    const evmledger::EvmState with_code = book;
    const auto reverted = dry_run(executor, book, alice, bob, 0, {});
    ASSERT_TRUE(reverted.has_value());
    EXPECT_EQ(reverted->outcome, evm::Outcome::revert);
    EXPECT_EQ(reverted->output, hex("dead"));

    // A sender with code may dry-run (EIP-3607 off), and a creation works from its nonce.
    const auto created = dry_run(executor, book, bob, std::nullopt, 0, hex(kInitCode));
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->created_address, evm::create_address(to_evm_address(bob), 0));

    EXPECT_EQ(book, with_code);
    EXPECT_FALSE(book.accounts.contains(evmledger::addr_key(nobody)));
    // Removing the account that install added gives back the original book, showing the dry runs
    // added nothing.
    book.accounts.erase(evmledger::addr_key(bob));
    EXPECT_EQ(book, before);
}

TEST_F(ExecuteTest, DryRunRefusalsAreExecutionErrors) {
    // 49,153 bytes of init code are refused with an error instead of giving a result.
    const auto r = dry_run(executor, book, alice, std::nullopt, 0, util::Bytes(49153, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("execution error: init code size 49153")) << r.error();
}

TEST(LogsFrom, WritesEveryPartInItsTextForm) {
    evm::Log bare;
    bare.address = evm::make_address(0xabc);
    evm::Log full;
    full.address = evm::make_address(1);
    for (std::uint64_t t = 1; t <= 4; ++t)
        full.topics.push_back(evm::to_bytes32(evm::shl(evm::Uint256{t}, 248)));
    full.data = {0x00, 0xff};
    const auto logs = logs_from({bare, full});
    ASSERT_EQ(logs.size(), 2u);
    // A log with no topics and no data gives an empty topic list and "0x" as data.
    EXPECT_EQ(logs[0], (evmledger::EvmLog{"0x0000000000000000000000000000000000000abc", {}, "0x"}));
    EXPECT_EQ(logs[1].address, "0x0000000000000000000000000000000000000001");
    ASSERT_EQ(logs[1].topics.size(), 4u);
    EXPECT_EQ(logs[1].topics[3], "0x04" + std::string(62, '0'));
    EXPECT_EQ(logs[1].data, "0x00ff");
}

TEST(BlockEnv, IsTheFixedBlock) {
    // These values match what the env probe stores in ContractsSeeTheFixedBlock.
    const evm::BlockEnv b = block_env();
    EXPECT_EQ(b.number, 0u);
    EXPECT_EQ(b.timestamp, 1u);
    EXPECT_EQ(b.coinbase, evm::Address{});
    EXPECT_EQ(b.gas_limit, evm::Uint256::max());
    EXPECT_EQ(b.base_fee, evm::Uint256{});
    EXPECT_EQ(b.prev_randao, evm::Bytes32{});
    EXPECT_EQ(b.excess_blob_gas, 0u);
}

// ---- apply() end to end, with real signed raw transactions and a default config ----

class ApplyEvmTest : public ::testing::Test {
protected:
    state::ChainConfig config;
    state::WorldState world;
    const evmledger_test::Signer key{0x11};
    const evmledger::Address bob = address("0x0000000000000000000000000000000000000b0b");

    action::Action raw_tx(const evmledger_test::LegacyTx& t) const {
        // The signed bytes are passed as "0x" plus their hex.
        return action::EvmTransaction{"0x" + util::to_hex(key.sign(t))};
    }

    evmledger_test::LegacyTx transfer(std::uint64_t nonce, Uint128 value) const {
        evmledger_test::LegacyTx t;
        t.nonce = nonce;
        t.gas_price = kGwei;
        t.to = bob;
        t.value = value;
        return t;
    }

    // Every action here is applied at block index 4, which appears in the receipts.
    util::Status apply(const action::Action& a) { return state::apply(world, a, 4, config); }
};

TEST_F(ApplyEvmTest, SignedTransferRunsThroughApply) {
    // The transfer later leaves 9 units minus the fee, so the faucet gave this address 10 whole
    // units.
    ASSERT_TRUE(apply(action::EvmFaucet{evmledger::addr_key(key.address())}).has_value());
    const util::Bytes raw = key.sign(transfer(0, kWhole));
    const auto status = apply(action::EvmTransaction{"0x" + util::to_hex(raw)});
    ASSERT_TRUE(status.has_value()) << status.error();

    EXPECT_EQ(evmledger::balance_of(world.evm, bob), kWhole);
    EXPECT_EQ(evmledger::balance_of(world.evm, key.address()), 9 * kWhole - 21000 * kGwei);
    const auto& r = world.evm.receipts.at("0x" + util::to_hex(transaction_hash(raw).bytes));
    EXPECT_EQ(r.block_index, 4u);
    EXPECT_EQ(r.from, evmledger::addr_key(key.address()));
    EXPECT_TRUE(r.success);

    // The same bytes again: the nonce has moved on, and nothing changes.
    const state::WorldState before = world;
    // The same bytes without the "0x" prefix still decode; the refusal comes only from the nonce.
    const auto again = apply(action::EvmTransaction{util::to_hex(raw)});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "bad nonce: expected 1, got 0");
    EXPECT_EQ(world, before);
}

TEST_F(ApplyEvmTest, RefusalTextsPassThroughUnchanged) {
    struct Case {
        std::string raw_tx;
        std::string error;
    };
    const Case cases[] = {
        {"0x02c0", "RlpExpectedToBeList"},
        {"0xc0", "expected a 9-field legacy transaction"},
        {"0x" + util::to_hex(key.sign(transfer(0, 1))),
         "execution error: insufficient funds for gas * price + value: balance 0, cost "
         "21000000000001"},
    };
    for (const auto& c : cases) {
        const state::WorldState before = world;
        const auto status = apply(action::EvmTransaction{c.raw_tx});
        ASSERT_FALSE(status.has_value()) << c.raw_tx;
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(world, before);
    }
}

TEST_F(ApplyEvmTest, BridgePaymentCreditsKoruAndReplaysIdentically) {
    std::vector<action::Action> actions;
    actions.push_back(action::EvmFaucet{evmledger::addr_key(key.address())});
    evmledger_test::LegacyTx pay;
    pay.nonce = 0;
    pay.gas_price = kGwei;
    // 30,000 gas covers the bridge payment that carries 32 bytes of data.
    pay.gas_limit = 30'000;
    pay.to = bridge_address();
    pay.value = kWhole * 5 / 2;
    pay.data = util::Bytes(32, 0xcd);
    actions.push_back(raw_tx(pay));
    actions.push_back(raw_tx(transfer(1, 7)));

    for (const auto& a : actions) {
        const auto status = apply(a);
        ASSERT_TRUE(status.has_value()) << status.error();
    }
    std::string koru_key;
    for (int i = 0; i < 32; ++i)
        koru_key += "cd";
    // The 2.5 units paid to the bridge credit 2 whole units under the 64 hex digits of the data.
    EXPECT_EQ(world.koru.balances.at(koru_key), 2u);
    EXPECT_EQ(world.koru.total_supply, 2u);
    EXPECT_EQ(evmledger::balance_of(world.evm, bridge_address()), 0u);

    // Replaying the same actions on a fresh WorldState must give an equal state.
    state::WorldState replayed;
    for (const auto& a : actions)
        ASSERT_TRUE(state::apply(replayed, a, 4, config).has_value());
    EXPECT_EQ(replayed, world);
}

TEST_F(ApplyEvmTest, BridgeCreditWrapsTheTokenSumsAndTakesRepeatedPrefixes) {
    ASSERT_TRUE(apply(action::EvmFaucet{evmledger::addr_key(key.address())}).has_value());
    evmledger_test::LegacyTx pay;
    pay.gas_price = kGwei;
    pay.gas_limit = 30'000;
    pay.to = bridge_address();
    pay.value = 3 * kWhole;
    pay.data = util::Bytes(32, 0xab);
    const std::string koru_key = util::to_hex(pay.data);
    // Coming back from the EVM book there is no supply check: both sums wrap.
    world.koru.total_supply = ~std::uint64_t{0};
    world.koru.balances[koru_key] = ~std::uint64_t{0} - 1;
    // The doubled "0x0x" prefix is accepted here too.
    const auto status = apply(action::EvmTransaction{"0x0x" + util::to_hex(key.sign(pay))});
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(world.koru.balances.at(koru_key), 1u);
    EXPECT_EQ(world.koru.total_supply, 2u);
}

// A chain store runs its blocks on one runner with a shared decode cache; the outcome is the
// one a fresh runner per transaction gives, whether the cache is cold or already holds them.
TEST_F(ApplyEvmTest, RunnerWithDecodeCacheGivesTheSameStates) {
    std::vector<action::Action> actions;
    actions.push_back(action::EvmFaucet{evmledger::addr_key(key.address())});
    for (std::uint64_t nonce = 0; nonce < 4; ++nonce)
        actions.push_back(raw_tx(transfer(nonce, 100 + nonce)));
    // This transfer is signed correctly but refused for its nonce; the "0xc0" that follows is
    // refused because it does not decode.
    actions.push_back(raw_tx(transfer(9, 1)));  // refused: bad nonce
    actions.push_back(action::EvmTransaction{"0xc0"});

    // A null runner replays through the plain apply, which gives the reference result.
    const auto replay = [&](evmledger::EvmRunner* runner) {
        state::WorldState s;
        std::vector<bool> accepted;
        for (const auto& a : actions)
            accepted.push_back(runner ? state::apply(s, a, 4, config, *runner).has_value()
                                      : state::apply(s, a, 4, config).has_value());
        return std::pair{s, accepted};
    };
    const auto fresh = replay(nullptr);
    // The faucet and the four transfers are accepted, and the last two actions are refused.
    EXPECT_EQ(fresh.second, (std::vector<bool>{true, true, true, true, true, false, false}));
    auto cache = std::make_shared<DecodeCache>(1 << 20);
    evmledger::EvmRunner runner(cache);
    EXPECT_EQ(replay(&runner), fresh);
    // The cache holds five entries after six raw transactions; the second replay then runs against
    // this warm cache.
    EXPECT_EQ(cache->size(), 5u);
    EXPECT_EQ(replay(&runner), fresh);
    // A second runner sharing the same cache must also give the same states.
    evmledger::EvmRunner other(cache);
    EXPECT_EQ(replay(&other), fresh);
}

}  // namespace
}  // namespace evmledger
