// Finalize throughput and state-read latency as the chain grows, in memory and with a data
// directory. The chain is grown in memory first; the persisted variant then writes it once
// and measures finalizes that each rewrite the whole chain.json.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "blockchain/blockchain.hpp"
#include "state/document.hpp"

namespace {

namespace fs = std::filesystem;

action::ActionEnvelope next_transfer(std::uint64_t i) {
    // 64 accounts: the state (and so the root) stays small while the chain grows.
    return action::ActionEnvelope::make(
        action::Transfer{"acct" + std::to_string(i % 64), "acct" + std::to_string((i + 1) % 64),
                         i % 1000},
        static_cast<std::uint32_t>(i));
}

/// Chains of the given height, built once per process and shared by the benchmarks.
const std::vector<block::Block>& chain_of_height(std::int64_t height) {
    static std::map<std::int64_t, std::vector<block::Block>> cache;
    auto it = cache.find(height);
    if (it == cache.end()) {
        blockchain::Blockchain chain(std::nullopt, {}, nullptr);
        for (std::int64_t i = 0; i < height; ++i)
            (void)chain.finalize(next_transfer(static_cast<std::uint64_t>(i)));
        it = cache.emplace(height, chain.blocks().to_vector()).first;
    }
    return it->second;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vantorel-chain-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

blockchain::Blockchain make_chain(std::int64_t height, std::optional<fs::path> dir) {
    blockchain::Blockchain chain(std::move(dir), {}, nullptr);
    if (height > 0)
        (void)chain.replace_chain(chain_of_height(height));
    (void)chain.world_state();
    return chain;
}

void BM_Finalize(benchmark::State& state) {
    const bool persisted = state.range(1) != 0;
    TempDir dir;
    auto chain = make_chain(state.range(0), persisted ? std::optional(dir.path) : std::nullopt);
    std::uint64_t i = 1000000;
    for (auto _ : state) {
        auto b = chain.finalize(next_transfer(i++));
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["height"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Finalize)
    ->ArgNames({"height", "persisted"})
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({0, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMicrosecond);

/// What GET /state does under the lock: the state (cached) and its document.
void BM_StateRead(benchmark::State& state) {
    auto chain = make_chain(state.range(0), std::nullopt);
    for (auto _ : state) {
        auto doc = state::state_document(chain.world_state());
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateRead)
    ->ArgName("height")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

/// Start-up of a node with a data directory: read and parse chain.json, check its structure,
/// then the first state read replays every block.
void BM_LoadAndFirstRead(benchmark::State& state) {
    TempDir dir;
    {
        auto chain = make_chain(state.range(0), dir.path);
        chain.persist();
    }
    for (auto _ : state) {
        auto chain = blockchain::Blockchain::load_or_new(dir.path, {}, nullptr);
        benchmark::DoNotOptimize(&chain.world_state());
    }
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * (state.range(0) + 1)),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadAndFirstRead)
    ->ArgName("height")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
