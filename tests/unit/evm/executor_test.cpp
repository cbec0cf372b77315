// Gas and state rules the state-test fixtures pin only loosely: memory expansion at its
// limits, the refund cap, warm/cold access after a revert, SELFDESTRUCT of a contract created
// in the same transaction, the transaction checks and their switches, and what the result
// reports back.
#include "evm/executor.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "evm/opcodes.hpp"
#include "evm/testing/memory_state.hpp"

namespace evm {
namespace {

util::Bytes operator+(util::Bytes a, const util::Bytes& b) {
    // Byte by byte: g++ 12 warns falsely on range insertion of one-byte vectors.
    a.reserve(a.size() + b.size());
    for (std::uint8_t x : b)
        a.push_back(x);
    return a;
}

util::Bytes op(std::uint8_t code) {
    return {code};
}

/// PUSHn of the value with the fewest bytes (PUSH1 for zero).
util::Bytes push(const Uint256& v) {
    const unsigned n = std::max(1u, byte_length(v));
    std::uint8_t buf[32];
    store_be32(buf, v);
    util::Bytes out{static_cast<std::uint8_t>(OP_PUSH1 + n - 1)};
    for (unsigned i = 32 - n; i < 32; ++i)
        out.push_back(buf[i]);
    return out;
}

util::Bytes push(const Address& a) {
    util::Bytes out{static_cast<std::uint8_t>(OP_PUSH1 + 19)};
    for (std::uint8_t b : a.bytes)
        out.push_back(b);
    return out;
}

/// CALL-family call with no value and empty input and output.
util::Bytes call(std::uint8_t kind, const Address& to, std::uint64_t gas) {
    util::Bytes c = push(0) + push(0) + push(0) + push(0);
    if (kind == OP_CALL || kind == OP_CALLCODE)
        c = c + push(0);
    return c + push(to) + push(gas) + op(kind);
}

class ExecutorTest : public ::testing::Test {
protected:
    MemoryState state;
    Config config{Revision::cancun, 1, {}};
    BlockEnv block;
    const Address sender = make_address(0xa11ce);
    const Address contract = make_address(0xc0de);
    const Address other = make_address(0xb0b);

    ExecutorTest() {
        block.number = 1;
        block.gas_limit = Uint256{30'000'000};
        state.set_account(sender, Uint256{1'000'000'000'000'000'000ULL});
    }

    Transaction tx_to(const Address& to, std::uint64_t gas = 1'000'000) const {
        Transaction tx;
        tx.caller = sender;
        tx.to = to;
        tx.gas_limit = gas;
        return tx;
    }

    util::Result<ExecutionResult> run(const Transaction& tx) {
        return execute(state, config, block, tx);
    }

    /// Installs the code at `contract` and calls it.
    ExecutionResult run_code(const util::Bytes& code, std::uint64_t gas = 1'000'000) {
        state.set_account(contract, Uint256{}, code);
        auto r = run(tx_to(contract, gas));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : ExecutionResult{};
    }

    static const AccountState* find(const ExecutionResult& r, const Address& a) {
        for (const AccountState& s : r.accounts)
            if (s.address == a)
                return &s;
        return nullptr;
    }

    static std::optional<Uint256> slot(const ExecutionResult& r, const Address& a,
                                       const Uint256& key) {
        if (const AccountState* s = find(r, a))
            for (const SlotState& sl : s->storage)
                if (sl.key == key)
                    return sl.value;
        return std::nullopt;
    }
};

TEST_F(ExecutorTest, MemoryExpansionCostsAndLimits) {
    const Uint256 two_pow_255 = shl(Uint256{1}, 255);
    struct Case {
        const char* name;
        util::Bytes code;
        Outcome outcome;
        std::uint64_t gas_used;  // with a limit of 1,000,000
    };
    // 2048 words cost 3 * 2048 + 2048^2 / 512 = 14336.
    const Case cases[] = {
        {"mstore ending at 64 KiB", push(1) + push(0xffe0) + op(OP_MSTORE), Outcome::success,
         21000 + 9 + 14336},
        {"mstore8 ending at 64 KiB", push(1) + push(0xffff) + op(OP_MSTORE8), Outcome::success,
         21000 + 9 + 14336},
        {"growth charged once",
         push(1) + push(0xffe0) + op(OP_MSTORE) + push(1) + push(0) + op(OP_MSTORE),
         Outcome::success, 21000 + 18 + 14336},
        {"mstore ending at 4 GiB", push(1) + push(0xffffffe0) + op(OP_MSTORE), Outcome::halt,
         1'000'000},
        {"mload at 2^64", push(Uint256{0, 1, 0, 0}) + op(OP_MLOAD), Outcome::halt, 1'000'000},
        {"keccak of 4 GiB + 1", push(0x100000001) + push(0) + op(OP_KECCAK256), Outcome::halt,
         1'000'000},
        {"mcopy from far away", push(32) + push(0xffffffff) + push(0) + op(OP_MCOPY), Outcome::halt,
         1'000'000},
        {"empty return at 2^255 is free", push(0) + push(two_pow_255) + op(OP_RETURN),
         Outcome::success, 21000 + 6},
        {"empty copy to 2^255 is free", push(0) + push(0) + push(two_pow_255) + op(OP_CALLDATACOPY),
         Outcome::success, 21000 + 12},
    };
    for (const Case& c : cases) {
        const ExecutionResult r = run_code(c.code);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.gas_used, c.gas_used) << c.name;
    }
}

TEST_F(ExecutorTest, RefundIsCappedAtOneFifthOfGasUsed) {
    struct Case {
        const char* name;
        util::Bytes code;
        std::uint64_t refund;
        std::uint64_t gas_used;
    };
    auto sstore = [](std::uint64_t key, std::uint64_t value) {
        return push(value) + push(key) + op(OP_SSTORE);
    };
    // Clearing a slot: 2100 cold + 2900, refund 4800 (EIP-3529).
    const Case cases[] = {
        {"one clear, under the cap", sstore(1, 0), 4800, 21000 + 5006 - 4800},
        {"three clears, capped", sstore(1, 0) + sstore(2, 0) + sstore(3, 0), 36018 / 5,
         36018 - 36018 / 5},
        // 1 -> 0 -> 1: +4800, then -4800 and +2800 for restoring the original.
        {"clear and restore", sstore(1, 0) + sstore(1, 1), 2800, 21000 + 12 + 5000 + 100 - 2800},
    };
    for (const Case& c : cases) {
        MemoryAccount& acc = state.set_account(contract, Uint256{}, c.code);
        for (std::uint64_t k = 1; k <= 3; ++k)
            acc.storage[Uint256{k}] = Uint256{1};
        auto r = run(tx_to(contract));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->outcome, Outcome::success) << c.name;
        EXPECT_EQ(r->gas_refunded, c.refund) << c.name;
        EXPECT_EQ(r->gas_used, c.gas_used) << c.name;
    }
}

TEST_F(ExecutorTest, AccessIsColdAgainAfterTheWarmingFrameReverts) {
    // The callee reads other's balance (warming it), then ends with REVERT or STOP. The caller
    // then measures the cost of PUSH20 + BALANCE + POP + GAS between two GAS readings.
    const Address callee = make_address(0xca11ee);
    const Address probe = make_address(0x9999);
    const util::Bytes caller_code = call(OP_CALL, callee, 100000) + op(OP_POP) + op(OP_GAS) +
                                    push(probe) + op(OP_BALANCE) + op(OP_POP) + op(OP_GAS) +
                                    op(OP_SWAP1) + op(OP_SUB) + push(0) + op(OP_SSTORE);
    struct Case {
        std::uint8_t callee_end;
        std::uint64_t measured;
    };
    for (const Case c : {Case{OP_REVERT, 3 + 2600 + 2 + 2}, Case{OP_STOP, 3 + 100 + 2 + 2}}) {
        state.set_account(
            callee, Uint256{},
            push(probe) + op(OP_BALANCE) + op(OP_POP) + push(0) + push(0) + op(c.callee_end));
        const ExecutionResult r = run_code(caller_code);
        EXPECT_EQ(r.outcome, Outcome::success);
        EXPECT_EQ(slot(r, contract, Uint256{0}), Uint256{c.measured}) << int{c.callee_end};
    }
}

TEST_F(ExecutorTest, SelfdestructRemovesOnlyAContractCreatedInTheSameTransaction) {
    const util::Bytes destruct = push(other) + op(OP_SELFDESTRUCT);

    // Created and destroyed by one creation transaction: gone, its value moved.
    Transaction create = tx_to(contract);
    create.to.reset();
    create.data = destruct;
    create.value = Uint256{1000};
    auto r = run(create);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, Outcome::success);
    const Address created = create_address(sender, 0);
    ASSERT_NE(find(*r, created), nullptr);
    EXPECT_FALSE(find(*r, created)->exists);
    ASSERT_NE(find(*r, other), nullptr);
    EXPECT_EQ(find(*r, other)->balance, Uint256{1000});

    // A contract from before the transaction keeps its code; only the balance moves.
    state.set_account(contract, Uint256{500}, destruct);
    r = run(tx_to(contract));
    ASSERT_TRUE(r) << r.error();
    const AccountState* self = find(*r, contract);
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->exists);
    EXPECT_EQ(self->balance, Uint256{0});
    EXPECT_EQ(self->code, destruct);
    EXPECT_EQ(find(*r, other)->balance, Uint256{500});
}

TEST_F(ExecutorTest, TransactionChecksAndTheirSwitches) {
    state.set_account(other, Uint256{1'000'000}, util::Bytes{OP_STOP});
    struct Case {
        const char* name;
        std::function<void(Transaction&, Config&)> change;
        std::string error;  // empty: the transaction runs
    };
    const Case cases[] = {
        {"plain transfer", [](Transaction&, Config&) {}, ""},
        {"nonce ahead", [](Transaction& tx, Config&) { tx.nonce = 1; },
         "nonce mismatch: account has 0, transaction has 1"},
        {"gas below intrinsic", [](Transaction& tx, Config&) { tx.gas_limit = 20999; },
         "intrinsic gas too low: have 20999, want 21000"},
        {"unaffordable",
         [](Transaction& tx, Config&) {
             tx.gas_price = Uint256{1};
             tx.value = Uint256::max();
         },
         "insufficient funds for gas * price + value: balance 1000000000000000000, cost over "
         "2^256"},
        {"unaffordable, balance check off",
         [](Transaction& tx, Config& c) {
             tx.gas_price = Uint256{1'000'000'000'000ULL};
             c.checks.balance = false;
         },
         ""},
        {"over the block gas limit", [](Transaction& tx, Config&) { tx.gas_limit = 30'000'001; },
         "gas limit 30000001 exceeds the block gas limit 30000000"},
        {"over the block gas limit, check off",
         [](Transaction& tx, Config& c) {
             tx.gas_limit = 30'000'001;
             c.checks.block_gas_limit = false;
         },
         ""},
        {"sender with code", [](Transaction& tx, Config&) { tx.caller = make_address(0xb0b); },
         "sender has code (EIP-3607)"},
        {"sender with code, check off",
         [](Transaction& tx, Config& c) {
             tx.caller = make_address(0xb0b);
             c.checks.eip3607 = false;
         },
         ""},
        {"init code too large",
         [](Transaction& tx, Config&) {
             tx.to.reset();
             tx.data.assign(49153, 0);
             tx.gas_limit = 10'000'000;
         },
         "init code size 49153 exceeds the limit 49152 (EIP-3860)"},
    };
    for (const Case& c : cases) {
        Transaction tx = tx_to(contract, 100'000);
        Config cfg = config;
        c.change(tx, cfg);
        const auto r = execute(state, cfg, block, tx);
        if (c.error.empty())
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r ? std::string("ran") : r.error(), c.error) << c.name;
    }
}

TEST_F(ExecutorTest, BalanceCheckOffRaisesTheBalanceToExactlyTheCost) {
    Config cfg = config;
    cfg.checks.balance = false;
    const Address poor = make_address(0x9000);
    Transaction tx = tx_to(other, 50'000);
    tx.caller = poor;
    tx.gas_price = Uint256{1000};
    tx.value = Uint256{7};
    const auto r = execute(state, cfg, block, tx);
    ASSERT_TRUE(r) << r.error();
    // Raised to 50000 * 1000 + 7; 21000 gas spent and 7 sent leave the unused gas.
    EXPECT_EQ(find(*r, poor)->balance, Uint256{(50'000 - 21'000) * 1000});
    EXPECT_EQ(find(*r, other)->balance, Uint256{7});
}

TEST_F(ExecutorTest, StaticCallRefusesStateChanges) {
    const Address callee = make_address(0xca11ee);
    const util::Bytes writers[] = {
        push(1) + push(0) + op(OP_SSTORE),
        push(1) + push(0) + op(OP_TSTORE),
        push(0) + push(0) + op(OP_LOG0),
        push(other) + op(OP_SELFDESTRUCT),
        push(0) + push(0) + push(0) + op(OP_CREATE),
        // A nested CALL with value is refused; without value it is fine (checked below).
        push(0) + push(0) + push(0) + push(0) + push(1) + push(other) + push(5000) + op(OP_CALL),
    };
    for (const util::Bytes& w : writers) {
        state.set_account(callee, Uint256{100}, w);
        const ExecutionResult r = run_code(call(OP_STATICCALL, callee, 100000) + push(0) +
                                           op(OP_SSTORE) + push(1) + push(1) + op(OP_SSTORE));
        EXPECT_EQ(r.outcome, Outcome::success);
        EXPECT_EQ(slot(r, contract, Uint256{0}), Uint256{0}) << util::to_hex(w);
        EXPECT_EQ(slot(r, contract, Uint256{1}), Uint256{1});
    }
    state.set_account(callee, Uint256{}, push(5) + op(OP_SLOAD));
    const ExecutionResult r =
        run_code(call(OP_STATICCALL, callee, 100000) + push(0) + op(OP_SSTORE));
    EXPECT_EQ(slot(r, contract, Uint256{0}), Uint256{1});
}

TEST_F(ExecutorTest, ResultReportsTouchedAccountsAndEveryLoadedSlot) {
    // Reads unset slot 5 and writes slot 6; the coinbase earns nothing at gas price 0.
    const ExecutionResult r =
        run_code(push(5) + op(OP_SLOAD) + push(6) + op(OP_SSTORE) + push(0x10) + op(OP_BALANCE));
    ASSERT_EQ(r.outcome, Outcome::success);
    const AccountState* self = find(r, contract);
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->touched);
    EXPECT_EQ(slot(r, contract, Uint256{5}), Uint256{0});
    EXPECT_EQ(slot(r, contract, Uint256{6}), Uint256{0});
    EXPECT_TRUE(find(r, sender)->touched);
    EXPECT_EQ(find(r, sender)->nonce, 1u);
    // The coinbase is touched by the fee payment; empty, it does not exist afterwards.
    const AccountState* coinbase = find(r, block.coinbase);
    ASSERT_NE(coinbase, nullptr);
    EXPECT_TRUE(coinbase->touched);
    EXPECT_FALSE(coinbase->exists);
    // Only looked at: loaded but neither touched nor created.
    const AccountState* looked_at = find(r, make_address(0x10));
    ASSERT_NE(looked_at, nullptr);
    EXPECT_FALSE(looked_at->touched);
    EXPECT_FALSE(looked_at->exists);
}

TEST_F(ExecutorTest, FeesGoToTheCoinbaseAboveTheBaseFee) {
    block.base_fee = Uint256{10};
    block.coinbase = make_address(0xfee);
    Transaction tx = tx_to(other, 21000);
    tx.gas_price = Uint256{100};  // max fee
    tx.max_priority_fee_per_gas = Uint256{3};
    const auto r = run(tx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(find(*r, block.coinbase)->balance, Uint256{21000 * 3});
    EXPECT_EQ(find(*r, sender)->balance,
              Uint256{1'000'000'000'000'000'000ULL} - Uint256{21000 * 13});
}

TEST_F(ExecutorTest, CallDepthIsLimited) {
    // The contract calls itself with all the gas it may pass on and counts the depth in
    // storage slot 0 on the way back: the 1024th nested call fails, so 1025 frames ran.
    const util::Bytes code = call(OP_CALL, contract, 0xffffffff) + op(OP_POP) + push(0) +
                             op(OP_SLOAD) + push(1) + op(OP_ADD) + push(0) + op(OP_SSTORE);
    const ExecutionResult r = run_code(code, 30'000'000);
    EXPECT_EQ(r.outcome, Outcome::success);
    // With 63/64 forwarded per level, gas runs out long before depth 1024.
    const auto depth = slot(r, contract, Uint256{0});
    ASSERT_TRUE(depth);
    EXPECT_GT(depth->low(), 100u);
    EXPECT_LT(depth->low(), 1025u);
}

}  // namespace
}  // namespace evm
