// Interpreter throughput on small compute-heavy programs, reported as Mgas/s. Each program
// is a loop in one contract called by one transaction; the figure is the gas the
// transaction used divided by the time it took.
#include <benchmark/benchmark.h>

#include "evm/executor.hpp"
#include "evm/opcodes.hpp"
#include "evm/testing/memory_state.hpp"

namespace evm {
namespace {

util::Bytes operator+(util::Bytes a, const util::Bytes& b) {
    a.reserve(a.size() + b.size());
    for (std::uint8_t x : b)
        a.push_back(x);
    return a;
}

util::Bytes op(int code) {
    return {static_cast<std::uint8_t>(code)};
}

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

/// `setup`, then `body` repeated `iterations` times. The counter sits at the bottom of the
/// stack below whatever the body keeps there: the body must leave the stack as it found it,
/// with the counter `depth` items down (DUP/SWAP positions are 1-based).
util::Bytes loop(const util::Bytes& setup, const util::Bytes& body, std::uint64_t iterations,
                 int depth) {
    // setup; PUSH n; JUMPDEST(loop); body; SWAPdepth? -- counter handling below.
    util::Bytes code = push(iterations) + setup;
    const std::size_t loop_start = code.size();
    code = code + op(OP_JUMPDEST) + body;
    // Bring the counter up, decrement, put it back, and jump while non-zero.
    const auto up = static_cast<std::uint8_t>(OP_SWAP1 + depth - 1);
    if (depth > 0)
        code = code + op(up);
    code = code + push(1) + op(OP_SWAP1) + op(OP_SUB);
    if (depth > 0)
        code = code + op(up);
    const auto dup = static_cast<std::uint8_t>(OP_DUP1 + depth);
    code = code + op(dup) + push(loop_start) + op(OP_JUMPI) + op(OP_STOP);
    return code;
}

const Address kSender = make_address(0xa11ce);
const Address kContract = make_address(0xc0de);
const Address kCallee = make_address(0xca11ee);

void run(benchmark::State& bench, const util::Bytes& code, const util::Bytes& callee = {}) {
    MemoryState state;
    state.set_account(kSender, Uint256{});
    state.set_account(kContract, Uint256{}, code);
    if (!callee.empty())
        state.set_account(kCallee, Uint256{}, callee);
    BlockEnv block;
    block.number = 1;
    Config config{Revision::cancun, 1, {}};
    Transaction tx;
    tx.caller = kSender;
    tx.to = kContract;
    tx.gas_limit = 1'000'000'000;
    Executor executor;
    std::uint64_t gas = 0;
    for (auto _ : bench) {
        auto r = executor.execute(state, config, block, tx);
        if (!r || r->outcome != Outcome::success) {
            bench.SkipWithError(r ? halt_reason_text(r->halt_reason) : r.error().c_str());
            return;
        }
        gas += r->gas_used;
    }
    bench.counters["Mgas/s"] =
        benchmark::Counter(static_cast<double>(gas) / 1e6, benchmark::Counter::kIsRate);
    bench.counters["gas/iter"] =
        benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kAvgIterations);
}

// 256-bit arithmetic: a running value mixed with a constant through MUL, ADD, XOR, SUB, SHR,
// AND, OR, EQ, LT and NOT. Stack: [counter, k, x].
void arithmetic(benchmark::State& bench) {
    const Uint256 k =
        *parse_hex("0x9e3779b97f4a7c15f39cc0605cedc8341082276bf3a27251f86c6a11d0c18e95");
    const util::Bytes setup = push(k) + push(*parse_hex("0x1234567890abcdef1234567890abcdef"));
    const util::Bytes body = op(OP_DUP1 + 1) + op(OP_MUL) + op(OP_DUP1 + 1) + op(OP_ADD) +
                             op(OP_DUP1 + 1) + op(OP_XOR) + op(OP_DUP1 + 1) + op(OP_SWAP1) +
                             op(OP_SUB) + push(7) + op(OP_SHR) + op(OP_DUP1 + 1) + op(OP_OR) +
                             op(OP_DUP1 + 1) + op(OP_AND) + op(OP_NOT) + op(OP_DUP1) +
                             op(OP_DUP1 + 2) + op(OP_LT) + op(OP_ADD) + op(OP_DUP1 + 1) +
                             op(OP_MUL) + op(OP_DUP1) + op(OP_DUP1) + op(OP_EQ) + op(OP_ADD);
    run(bench, loop(setup, body, 100'000, 2));
}

// Keccak-256 of a 256-byte buffer, each result written back into the buffer.
void keccak(benchmark::State& bench) {
    const util::Bytes body = push(256) + push(0) + op(OP_KECCAK256) + push(0) + op(OP_MSTORE);
    run(bench, loop({}, body, 20'000, 0));
}

// MCOPY of 1 KiB within memory, back and forth.
void memory_copy(benchmark::State& bench) {
    const util::Bytes setup = push(1) + push(2047) + op(OP_MSTORE8);
    const util::Bytes body = push(1024) + push(0) + push(1024) + op(OP_MCOPY) + push(1024) +
                             push(1024) + push(0) + op(OP_MCOPY);
    run(bench, loop(setup, body, 20'000, 0));
}

// SSTORE then SLOAD over 16 slots (slot = counter mod 16): after the first round every
// access is warm, so this measures the storage bookkeeping, not the 20000-gas first writes.
void storage(benchmark::State& bench) {
    const util::Bytes slot = op(OP_DUP1) + push(15) + op(OP_AND);
    const util::Bytes body =
        slot + op(OP_DUP1 + 1) + op(OP_SWAP1) + op(OP_SSTORE) + slot + op(OP_SLOAD) + op(OP_POP);
    run(bench, loop({}, body, 20'000, 0));
}

// STATICCALL of a contract that adds two numbers and returns one word.
void calls(benchmark::State& bench) {
    const util::Bytes callee = push(2) + push(3) + op(OP_ADD) + push(0) + op(OP_MSTORE) + push(32) +
                               push(0) + op(OP_RETURN);
    const util::Bytes body = push(32) + push(0) + push(0) + push(0) + push(kCallee) + push(100000) +
                             op(OP_STATICCALL) + op(OP_POP);
    run(bench, loop({}, body, 20'000, 0), callee);
}

BENCHMARK(arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(keccak)->Unit(benchmark::kMillisecond);
BENCHMARK(memory_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(storage)->Unit(benchmark::kMillisecond);
BENCHMARK(calls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace evm

BENCHMARK_MAIN();
