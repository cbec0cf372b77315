// Replay throughput of signed legacy transfers through apply(), split into its two halves
// (decoding with sender recovery, and execution with write-back), and the cost of a dry run
// as the EVM book grows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "evmledger/execute.hpp"
#include "signer.hpp"
#include "state/apply.hpp"

namespace {

using util::Uint128;

constexpr Uint128 kGwei = 1'000'000'000;
constexpr std::size_t kSenders = 20;
constexpr std::size_t kTransfers = 2000;

evmledger::Address numbered(std::uint64_t n) {
    evmledger::Address a{};
    for (std::size_t i = 0; i < 8; ++i)
        a[19 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    a[0] = 0x42;
    return a;
}

const state::ChainConfig& config() {
    static const state::ChainConfig c;
    return c;
}

/// Faucet credits for the senders, then transfers round-robin over them, each to a fresh
/// recipient, as a chain would carry them.
struct Chain {
    std::vector<action::Action> funding;
    std::vector<action::Action> transfers;
    std::vector<util::Bytes> raw;
};

const Chain& chain() {
    static const Chain c = [] {
        Chain out;
        std::vector<evmledger_test::Signer> senders;
        for (std::size_t i = 0; i < kSenders; ++i) {
            senders.emplace_back(static_cast<std::uint8_t>(i + 1));
            out.funding.push_back(action::EvmFaucet{evmledger::addr_key(senders.back().address())});
        }
        for (std::size_t i = 0; i < kTransfers; ++i) {
            evmledger_test::LegacyTx t;
            t.nonce = i / kSenders;
            t.gas_price = kGwei;
            t.to = numbered(i);
            t.value = 1000 + i;
            out.raw.push_back(senders[i % kSenders].sign(t));
            out.transfers.push_back(action::EvmTransaction{"0x" + util::to_hex(out.raw.back())});
        }
        return out;
    }();
    return c;
}

void apply_all(state::WorldState& world, const std::vector<action::Action>& actions,
               evmledger::EvmRunner& runner) {
    for (const auto& a : actions)
        if (!state::apply(world, a, 1, config(), runner))
            std::abort();
}

/// Replay from the empty state: the faucet credits, then every transfer through apply(), on
/// one runner as a chain store does.
/// Warm: the runner's decode cache has seen the chain before, as on every replay after a
/// node's first. Cold: a fresh runner and cache each time, so every sender is recovered.
void replay(benchmark::State& bench, bool warm) {
    const Chain& c = chain();
    evmledger::EvmRunner runner(
        std::make_shared<evmledger::DecodeCache>(evmledger::kDecodeCacheBytes));
    for (auto _ : bench) {
        if (!warm)
            runner = evmledger::EvmRunner(
                std::make_shared<evmledger::DecodeCache>(evmledger::kDecodeCacheBytes));
        state::WorldState world;
        apply_all(world, c.funding, runner);
        apply_all(world, c.transfers, runner);
        benchmark::DoNotOptimize(world.evm.receipts.size());
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kTransfers));
}

void BM_ReplayTransfersWarm(benchmark::State& bench) {
    replay(bench, true);
}
BENCHMARK(BM_ReplayTransfersWarm)->Unit(benchmark::kMillisecond);

void BM_ReplayTransfersCold(benchmark::State& bench) {
    replay(bench, false);
}
BENCHMARK(BM_ReplayTransfersCold)->Unit(benchmark::kMillisecond);

void BM_DecodeAndRecover(benchmark::State& bench) {
    const Chain& c = chain();
    std::size_t i = 0;
    for (auto _ : bench) {
        auto tx = evmledger::decode_and_recover(c.raw[i++ % c.raw.size()]);
        benchmark::DoNotOptimize(tx);
    }
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
}
BENCHMARK(BM_DecodeAndRecover);

/// Fills a decode cache of the node's budget with distinct transactions, one decode at a time,
/// as a node does while its chain grows: the median and the longest single decode. A decode
/// that has to grow the cache's index rehashes every entry held, so the longest one shows it.
void BM_DecodeCacheFill(benchmark::State& bench) {
    const std::size_t entries =
        evmledger::kDecodeCacheBytes / evmledger::DecodeCache::entry_cost(evmledger::DecodedTx{});
    static const std::vector<util::Bytes> raw = [entries] {
        std::vector<util::Bytes> out;
        const evmledger_test::Signer sender(7);
        for (std::size_t i = 0; i < entries; ++i) {
            evmledger_test::LegacyTx t;
            t.nonce = i;
            t.gas_price = kGwei;
            t.to = numbered(i);
            t.value = 1;
            out.push_back(sender.sign(t));
        }
        return out;
    }();
    std::vector<double> times;
    times.reserve(raw.size());
    for (auto _ : bench) {
        evmledger::DecodeCache cache(evmledger::kDecodeCacheBytes);
        times.clear();
        for (const auto& r : raw) {
            const auto started = std::chrono::steady_clock::now();
            auto tx = cache.decode(r);
            times.push_back(std::chrono::duration<double, std::micro>(
                                std::chrono::steady_clock::now() - started)
                                .count());
            benchmark::DoNotOptimize(tx);
        }
    }
    std::sort(times.begin(), times.end());
    bench.counters["entries"] = static_cast<double>(raw.size());
    bench.counters["p50_us"] = times[times.size() / 2];
    bench.counters["longest_us"] = times.back();
}
BENCHMARK(BM_DecodeCacheFill)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Execution alone, on transactions decoded beforehand.
void BM_ExecuteTransfers(benchmark::State& bench) {
    const Chain& c = chain();
    std::vector<evmledger::DecodedTx> decoded;
    for (const auto& raw : c.raw)
        decoded.push_back(evmledger::decode_and_recover(raw).value());
    evmledger::EvmRunner runner;
    for (auto _ : bench) {
        state::WorldState world;
        apply_all(world, c.funding, runner);
        for (const auto& tx : decoded)
            if (!evmledger::execute(runner.executor(), world.evm, tx, 1))
                std::abort();
        benchmark::DoNotOptimize(world.evm.receipts.size());
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kTransfers));
}
BENCHMARK(BM_ExecuteTransfers)->Unit(benchmark::kMillisecond);

/// A book of `n` funded accounts and `n` receipts, plus a contract that reads a slot and
/// returns the word 42.
evmledger::EvmState book_of(std::size_t n) {
    evmledger::EvmState book;
    for (std::size_t i = 0; i < n; ++i) {
        evmledger::faucet_credit(book, numbered(i), 1'000'000 + i);
        evmledger::EvmReceipt r;
        r.from = evmledger::addr_key(numbered(i));
        r.to = evmledger::addr_key(numbered(i + 1));
        r.success = true;
        r.gas_used = 21000;
        r.output = "0x";
        book.receipts.insert_or_assign(
            "0x" + std::string(40, '0') + evmledger::addr_key(numbered(i)).substr(18), r);
    }
    auto& contract = book.accounts[evmledger::addr_key(numbered(~std::uint64_t{0}))];
    contract.code = evmledger_test::hex("60055450602a60005260206000f3");
    contract.storage["0x5"] = "0x7";
    return book;
}

void BM_DryRun(benchmark::State& bench) {
    const evmledger::EvmState book = book_of(static_cast<std::size_t>(bench.range(0)));
    const evmledger::Address contract = numbered(~std::uint64_t{0});
    std::size_t i = 0;
    // One executor for every call, as JSON-RPC keeps one.
    evm::Executor executor;
    for (auto _ : bench) {
        auto r = evmledger::dry_run(executor, book, numbered(i++ % 1000), contract, 0, {});
        if (!r || r->outcome != evm::Outcome::success)
            std::abort();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DryRun)->Arg(1000)->Arg(10000);

/// What a dry run would add if it copied the whole book first.
void BM_BookCopy(benchmark::State& bench) {
    const evmledger::EvmState book = book_of(static_cast<std::size_t>(bench.range(0)));
    for (auto _ : bench) {
        evmledger::EvmState copy = book;
        benchmark::DoNotOptimize(copy.accounts.size());
    }
}
BENCHMARK(BM_BookCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
