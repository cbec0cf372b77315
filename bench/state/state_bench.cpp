// Throughput of apply() per action family and the cost of the state commitment, on states
// with many accounts. Account names are 64 hex characters, the shape of real public keys.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/heap.hpp"
#include "crypto/ed25519.hpp"
#include "state/apply.hpp"
#include "state/commitment.hpp"
#include "state/document.hpp"
#include "util/sha256.hpp"

namespace {

using bench::heap_in_use;
using state::WorldState;

std::string account_name(std::size_t i) {
    return util::sha256_hex("account-" + std::to_string(i));
}

std::pair<std::string, std::string> key_pair(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(seed);
    return crypto::keypair_from_secret(secret);
}

const auto& treasury() {
    static const auto k = key_pair(1);
    return k;
}

const state::ChainConfig& config() {
    static const state::ChainConfig c{treasury().second};
    return c;
}

/// A state holding `n` native balances, `n` token balances and `n` EVM accounts.
WorldState populated(std::size_t n) {
    WorldState s;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = account_name(i);
        s.balances[name] = static_cast<std::int64_t>(i);
        s.koru.balances[name] = 1000 + i;
        s.evm.accounts["0x" + name.substr(0, 40)].balance = i;
    }
    return s;
}

template <typename T>
T signed_by(T a, const std::pair<std::string, std::string>& key) {
    a.pubkey = key.second;
    a.sig = crypto::sign(key.first, *state::signing_message(action::Action{a})).value();
    return a;
}

void run(benchmark::State& bench, WorldState& s, const std::vector<action::Action>& cycle) {
    std::size_t i = 0;
    for (auto _ : bench) {
        auto status = state::apply(s, cycle[i], 1, config());
        benchmark::DoNotOptimize(status);
        if (++i == cycle.size())
            i = 0;
    }
    bench.SetItemsProcessed(bench.iterations());
}

void BM_Transfer(benchmark::State& bench) {
    const auto n = static_cast<std::size_t>(bench.range(0));
    WorldState s = populated(n);
    std::vector<action::Action> cycle;
    for (std::size_t i = 0; i < 1024; ++i)
        cycle.push_back(
            action::Transfer{account_name(i * 7919 % n), account_name(i * 104729 % n), 5});
    run(bench, s, cycle);
}
BENCHMARK(BM_Transfer)->Arg(1000)->Arg(100000);

void BM_Pool(benchmark::State& bench) {
    WorldState s = populated(static_cast<std::size_t>(bench.range(0)));
    const std::string p = account_name(1);
    const std::vector<action::Action> cycle = {
        action::AmmAddLiquidity{p, 1000000, 2000000},
        action::AmmSwap{p, 1000, true, 0},
        action::AmmSwap{p, 1000, false, 0},
        action::AmmRemoveLiquidity{p, 1000},
    };
    run(bench, s, cycle);
}
BENCHMARK(BM_Pool)->Arg(1000)->Arg(100000);

void BM_Perps(benchmark::State& bench) {
    WorldState s = populated(static_cast<std::size_t>(bench.range(0)));
    const std::string t = account_name(2);
    const std::vector<action::Action> cycle = {
        action::PerpSetMarkPrice{100},
        action::PerpOpen{t, action::PositionSide::Long, 1000, 50},
        action::PerpSetMarkPrice{95},
        action::PerpLiquidate{t, account_name(3)},
    };
    run(bench, s, cycle);
}
BENCHMARK(BM_Perps)->Arg(1000)->Arg(100000);

// Signed token actions: dominated by the Ed25519 verification inside apply.
void BM_TokenTransfer(benchmark::State& bench) {
    WorldState s = populated(static_cast<std::size_t>(bench.range(0)));
    const auto a = key_pair(2);
    const auto b = key_pair(3);
    s.koru.balances[a.second] = 1000000;
    s.koru.balances[b.second] = 1000000;
    const std::vector<action::Action> cycle = {
        signed_by(action::Erc20Transfer{a.second, b.second, 5, {}, {}}, a),
        signed_by(action::Erc20Transfer{b.second, a.second, 5, {}, {}}, b),
    };
    run(bench, s, cycle);
}
BENCHMARK(BM_TokenTransfer)->Arg(1000)->Arg(100000);

void BM_Mint(benchmark::State& bench) {
    WorldState s = populated(static_cast<std::size_t>(bench.range(0)));
    const std::vector<action::Action> cycle = {
        signed_by(action::Erc20Mint{treasury().second, account_name(5), 1, {}, {}}, treasury()),
    };
    run(bench, s, cycle);
}
BENCHMARK(BM_Mint)->Arg(1000)->Arg(100000);

void BM_EvmFaucet(benchmark::State& bench) {
    WorldState s = populated(static_cast<std::size_t>(bench.range(0)));
    std::vector<action::Action> cycle;
    for (std::size_t i = 0; i < 256; ++i)
        cycle.push_back(action::EvmFaucet{"0x" + account_name(i * 7919).substr(0, 40)});
    run(bench, s, cycle);
}
BENCHMARK(BM_EvmFaucet)->Arg(1000)->Arg(100000);

// The commitment over n token accounts only (no EVM accounts), rebuilt from scratch each time.
void BM_StateRoot(benchmark::State& bench) {
    const auto n = static_cast<std::size_t>(bench.range(0));
    WorldState s;
    for (std::size_t i = 0; i < n; ++i)
        s.koru.balances[account_name(i)] = i;
    for (auto _ : bench) {
        auto root = state::compute_state_root(s);
        benchmark::DoNotOptimize(root);
    }
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_StateRoot)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ProveKoruBalance(benchmark::State& bench) {
    const auto n = static_cast<std::size_t>(bench.range(0));
    WorldState s;
    for (std::size_t i = 0; i < n; ++i)
        s.koru.balances[account_name(i)] = i;
    const std::string who = account_name(n / 3);
    for (auto _ : bench) {
        auto proof = state::prove_koru_balance(s, who);
        benchmark::DoNotOptimize(proof);
    }
}
BENCHMARK(BM_ProveKoruBalance)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

/// What a finalize of one signed token action costs as the number of token accounts grows:
/// apply, then the kept tree rehashes the touched leaves and yields the root. Argument 1 picks
/// the recipient: 0 an existing account (two leaves change), 1 a new one each time (a leaf is
/// added, so the nodes after it are rehashed), 2 an existing one with the whole tree rebuilt
/// from scratch as before (for comparison).
void BM_FinalizeWithTokenAccounts(benchmark::State& bench) {
    const auto n = static_cast<std::size_t>(bench.range(0));
    const auto mode = bench.range(1);
    WorldState s;
    for (std::size_t i = 0; i < n; ++i)
        s.koru.balances[account_name(i)] = 1000;
    const auto a = key_pair(2);
    const auto b = key_pair(3);
    s.koru.balances[a.second] = 1'000'000'000;
    s.koru.balances[b.second] = 1'000'000'000;
    state::StateCommitment commitment(s);
    state::StateCommitment::track(s);
    const std::vector<action::Action> cycle = {
        signed_by(action::Erc20Transfer{a.second, b.second, 5, {}, {}}, a),
        signed_by(action::Erc20Transfer{b.second, a.second, 5, {}, {}}, b),
    };
    std::size_t i = 0;
    for (auto _ : bench) {
        action::Action act = cycle[i % 2];
        if (mode == 1) {
            bench.PauseTiming();
            act = signed_by(action::Erc20Transfer{a.second, account_name(n + i), 1, {}, {}}, a);
            bench.ResumeTiming();
        }
        if (!state::apply(s, act, 1, config()))
            bench.SkipWithError("refused");
        std::string root;
        if (mode == 2) {
            (void)state::StateCommitment::take_changes(s);
            root = state::compute_state_root(s);
        } else {
            commitment.follow(s);
            root = commitment.root_hex();
        }
        benchmark::DoNotOptimize(root);
        ++i;
    }
    bench.counters["accounts"] = static_cast<double>(s.koru.balances.size());
}
BENCHMARK(BM_FinalizeWithTokenAccounts)
    ->ArgNames({"accounts", "new_recipient"})
    ->Args({1000, 0})
    ->Args({1000000, 0})
    ->Args({1000, 2})
    ->Args({1000000, 2})
    // CPU of every thread: a long rehash is split over two.
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// A fixed number of new accounts: the first insertion into a freshly built tree also grows its
// vectors, which a single timed iteration would show as the whole cost.
BENCHMARK(BM_FinalizeWithTokenAccounts)
    ->ArgNames({"accounts", "new_recipient"})
    ->Args({1000, 1})
    ->Args({1000000, 1})
    ->Iterations(40)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_StateDocument(benchmark::State& bench) {
    const WorldState s = populated(static_cast<std::size_t>(bench.range(0)));
    for (auto _ : bench) {
        auto doc = state::state_document(s);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_StateDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

/// Heap bytes per account that the kept commitment of a state with this many EVM accounts
/// holds (its tree: keys, leaf values and every level). For comparison, "old_sums_map" is what
/// a map from leaf key to last balance, which the supply sums once kept beside the tree,
/// costs for the same accounts.
void BM_CommitmentMemory(benchmark::State& bench) {
    const auto n = static_cast<std::size_t>(bench.range(0));
    WorldState s;
    for (std::size_t i = 0; i < n; ++i)
        s.evm.accounts["0x" + account_name(i).substr(0, 40)].balance = 1000 + i;
    double per_account = 0;
    double map_per_account = 0;
    for (auto _ : bench) {
        const std::size_t before = heap_in_use();
        auto commitment = std::make_unique<state::StateCommitment>(s);
        per_account = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
        const std::size_t map_before = heap_in_use();
        std::unordered_map<std::string, state::Uint128> balances;
        for (const auto& [key, account] : s.evm.accounts)
            balances.emplace(std::string(state::kEvmLeafPrefix) + key, account.balance);
        map_per_account = static_cast<double>(heap_in_use() - map_before) / static_cast<double>(n);
        benchmark::DoNotOptimize(commitment);
        benchmark::DoNotOptimize(balances);
    }
    bench.counters["bytes_per_account"] = per_account;
    bench.counters["old_sums_map"] = map_per_account;
}
BENCHMARK(BM_CommitmentMemory)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

/// The console output, plus the time per iteration of each run by name, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                                 run.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }
    /// Wall and CPU time per iteration.
    std::optional<std::pair<double, double>> time(const std::string& name) const {
        // Run names carry the measuring options after the arguments ("/process_time/...").
        for (const auto& [run, times] : m_times)
            if (run == name || run.starts_with(name + "/"))
                return times;
        return std::nullopt;
    }

private:
    std::map<std::string, std::pair<double, double>> m_times;
};

}  // namespace

// Finalize with a million token accounts against a thousand, as ratios within this run (the
// machine is shared, so only ratios compare across runs).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string base = "BM_FinalizeWithTokenAccounts/accounts:";
    for (const auto& [mode, what] :
         {std::pair{"0", "existing recipient"}, std::pair{"1", "new recipient"},
          std::pair{"2", "existing recipient, tree rebuilt whole"}}) {
        const auto small = reporter.time(base + "1000/new_recipient:" + mode);
        const auto big = reporter.time(base + "1000000/new_recipient:" + mode);
        if (small && big && small->first > 0 && small->second > 0)
            std::printf(
                "finalize, %s: 1,000,000 vs 1,000 token accounts: wall %.1fx (%.1f vs "
                "%.1f us), CPU %.1fx (%.1f vs %.1f us)\n",
                what, big->first / small->first, big->first, small->first,
                big->second / small->second, big->second, small->second);
    }
    benchmark::Shutdown();
    return 0;
}
