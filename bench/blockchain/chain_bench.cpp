// Finalize throughput, state-read latency and the cost of adopting a fork as the chain grows,
// in memory and with a data directory. The chain is grown in memory first; the persisted variant
// then writes it once and measures finalizes that each rewrite the whole chain.json.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <map>

#include "blockchain/blockchain.hpp"
#include "common/heap.hpp"
#include "state/document.hpp"

namespace {

namespace fs = std::filesystem;
using bench::heap_in_use;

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

/// A chain whose state has the size of a busy one: 20,000 native accounts and 20,000 EVM
/// accounts (so 20,000 leaves in the balance tree), the last blocks plain transfers.
const blockchain::BlockList& busy_chain(std::int64_t height) {
    static std::map<std::int64_t, blockchain::BlockList> cache;
    auto it = cache.find(height);
    if (it == cache.end()) {
        blockchain::Blockchain chain(std::nullopt, {}, nullptr, [] { return 1u; });
        chain.set_fork_history(0, 0);
        char address[43];
        for (std::int64_t i = 0; i < height; ++i) {
            const auto n = static_cast<std::uint64_t>(i);
            if (i % 2 == 0 && i + 1000 < height) {
                std::snprintf(address, sizeof address, "0x%040llx",
                              static_cast<unsigned long long>(n / 2 % 20000 + 1));
                (void)chain.finalize(action::ActionEnvelope::make(action::EvmFaucet{address}, 0));
            } else {
                (void)chain.finalize(action::ActionEnvelope::make(
                    action::Transfer{"acct" + std::to_string(n % 20000),
                                     "acct" + std::to_string(n * 7 % 20000), n % 1000 + 1},
                    0));
            }
        }
        it = cache.emplace(height, chain.blocks()).first;
    }
    return it->second;
}

/// A rival chain that shares all but our last `depth` blocks and is one block longer; `salt`
/// makes each rival's blocks new.
blockchain::BlockList fork_below_tip(blockchain::Blockchain& chain, std::size_t depth,
                                     std::uint64_t& salt) {
    const std::size_t fork = chain.blocks().size() - 1 - depth;
    blockchain::BlockList candidate = chain.blocks().prefix(fork + 1);
    const std::string root = chain.state_commitment().root_hex();
    block::Block prev = candidate.back();
    for (std::size_t k = 0; k <= depth; ++k) {
        ++salt;
        block::Block b = block::Block::make(
            prev.index + 1, prev.hash,
            {action::ActionEnvelope::make(
                action::Transfer{"fork" + std::to_string(salt % 97), "acct1", salt}, 0)},
            root, 3);
        candidate.push_back(b);
        prev = std::move(b);
    }
    return candidate;
}

/// Adopting a candidate that differs from our chain in its last `depth` blocks (it forks
/// `depth` blocks below our tip and is one block longer), with the recent history kept (the
/// default) or without it, which is the full strict replay of the whole candidate. The branch
/// holds transfers, which leave the balance tree alone, so each block declares our tip's root.
/// Each iteration adopts a new branch, so the chain grows by one block per iteration.
void BM_AdoptFork(benchmark::State& state) {
    const auto height = state.range(0);
    const auto depth = static_cast<std::size_t>(state.range(1));
    const bool history = state.range(2) != 0;
    const blockchain::BlockList& base = busy_chain(height);

    blockchain::Blockchain chain(std::nullopt, {}, nullptr, [] { return 2u; });
    if (!history)
        chain.set_fork_history(0, 0);
    const std::size_t before = heap_in_use();
    if (!chain.replace_chain(base))
        state.SkipWithError("base chain refused");
    (void)chain.world_state();
    const std::size_t with_chain = heap_in_use();
    std::uint64_t salt = 0;
    std::size_t replayed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        blockchain::BlockList candidate = fork_below_tip(chain, depth, salt);
        state.ResumeTiming();
        if (!chain.replace_chain(std::move(candidate)))
            state.SkipWithError("candidate refused");
        replayed += chain.blocks_replayed_by_last_adoption();
    }
    state.counters["height"] = static_cast<double>(height);
    state.counters["depth"] = static_cast<double>(depth);
    state.counters["replayed/adoption"] =
        static_cast<double>(replayed) / static_cast<double>(state.iterations());
    state.counters["MB_state+history"] =
        static_cast<double>(with_chain - std::min(before, with_chain)) / 1e6;
}
BENCHMARK(BM_AdoptFork)
    ->ArgNames({"height", "depth", "history"})
    ->ArgsProduct({{100000}, {1, 10, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdoptFork)
    ->Name("BM_AdoptFork/million")
    ->ArgNames({"height", "depth", "history"})
    ->ArgsProduct({{1000000}, {1, 10, 100}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

/// The same adoption with a data directory: what bringing chain.json up to date with the adopted
/// chain adds. Each iteration forks `depth` blocks below the tip.
void BM_AdoptForkPersisted(benchmark::State& state) {
    const auto height = state.range(0);
    const auto depth = static_cast<std::size_t>(state.range(1));
    const blockchain::BlockList& base = busy_chain(height);
    TempDir dir;
    blockchain::Blockchain chain(dir.path, {}, nullptr, [] { return 2u; });
    chain.set_snapshot_interval(0);
    if (!chain.replace_chain(base))
        state.SkipWithError("base chain refused");
    (void)chain.world_state();
    std::uint64_t salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        blockchain::BlockList candidate = fork_below_tip(chain, depth, salt);
        state.ResumeTiming();
        if (!chain.replace_chain(std::move(candidate)))
            state.SkipWithError("candidate refused");
    }
    state.counters["height"] = static_cast<double>(height);
    state.counters["depth"] = static_cast<double>(depth);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(dir.path / "chain.json")) / 1e6;
}
BENCHMARK(BM_AdoptForkPersisted)
    ->ArgNames({"height", "depth"})
    ->ArgsProduct({{100000}, {1, 100}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdoptForkPersisted)
    ->Name("BM_AdoptForkPersisted/million")
    ->ArgNames({"height", "depth"})
    ->ArgsProduct({{1000000}, {1, 100}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

/// Finalize on the busy chain, keeping a state every `every` blocks (two of them; 0: none): the
/// copies are what keeping recent states costs our own blocks.
void BM_FinalizeBusy(benchmark::State& state) {
    const auto every = static_cast<std::size_t>(state.range(1));
    blockchain::Blockchain chain(std::nullopt, {}, nullptr, [] { return 2u; });
    chain.set_fork_history(every, every == 0 ? 0 : 2);
    (void)chain.replace_chain(busy_chain(state.range(0)));
    std::uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        auto b = chain.finalize(action::ActionEnvelope::make(
            action::Transfer{"acct" + std::to_string(i % 20000), "acct1", i}, 0));
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FinalizeBusy)
    ->ArgNames({"height", "every"})
    ->ArgsProduct({{100000}, {0, 128, 512, 1024}})
    ->Unit(benchmark::kMicrosecond);

/// A peer's block on the busy chain: applied in place (a recent state kept to rebuild from if
/// it were refused) or, with no history kept, on a copy of the whole state.
void BM_TryAppend(benchmark::State& state) {
    const bool history = state.range(1) != 0;
    blockchain::Blockchain chain(std::nullopt, {}, nullptr, [] { return 2u; });
    if (!history)
        chain.set_fork_history(0, 0);
    (void)chain.replace_chain(busy_chain(state.range(0)));
    std::uint64_t salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++salt;
        block::Block b = block::Block::make(
            chain.tip().index + 1, chain.tip().hash,
            {action::ActionEnvelope::make(
                action::Transfer{"peer" + std::to_string(salt % 97), "acct1", salt}, 0)},
            chain.state_commitment().root_hex(), 3);
        state.ResumeTiming();
        if (!chain.try_append(std::move(b)))
            state.SkipWithError("block refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryAppend)
    ->ArgNames({"height", "history"})
    ->ArgsProduct({{100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

/// What one kept state costs: the copy a checkpoint makes of the busy chain's tip state.
void BM_CheckpointCopy(benchmark::State& state) {
    blockchain::Blockchain chain(std::nullopt, {}, nullptr);
    (void)chain.replace_chain(busy_chain(state.range(0)));
    const state::WorldState& tip = chain.world_state();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        state::WorldState copy = tip;
        bytes = heap_in_use() - before;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["MB_per_copy"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_CheckpointCopy)->ArgName("height")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
