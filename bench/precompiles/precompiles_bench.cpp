// Time per call and gas rate of each precompile on the standard vectors of the shared test
// data. Per file: "per_call" is the mean time over its success vectors, "Mgas/s" the gas of
// all vectors over their total time, and "min_Mgas/s" the rate of the slowest vector relative
// to its gas (vectors of at least 100 gas; the figure the gas schedule must cover).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "precompiles/precompiles.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using precompiles::Input;

struct Precompile {
    const char* name;
    std::uint64_t (*gas)(Input) noexcept;
    bool (*run)(Input, util::Bytes&) noexcept;
};

#define VANTOREL_PRECOMPILE(n)                         \
    Precompile {                                       \
#n, precompiles::n##_gas, precompiles::n##_run \
    }

struct BenchFile {
    const char* path;
    Precompile precompile;
};

const BenchFile kFiles[] = {
    {"go-ethereum/bn256Add.json", VANTOREL_PRECOMPILE(bn254_add)},
    {"go-ethereum/bn256ScalarMul.json", VANTOREL_PRECOMPILE(bn254_mul)},
    {"go-ethereum/bn256Pairing.json", VANTOREL_PRECOMPILE(bn254_pairing)},
    {"go-ethereum/blake2F.json", VANTOREL_PRECOMPILE(blake2f)},
    {"derived/pointEvaluation.json", VANTOREL_PRECOMPILE(point_evaluation)},
    {"go-ethereum/blsG1Add.json", VANTOREL_PRECOMPILE(bls12_g1add)},
    {"go-ethereum/blsG1Mul.json", VANTOREL_PRECOMPILE(bls12_g1msm)},
    {"eip-2537/msm_G1_bls.json", VANTOREL_PRECOMPILE(bls12_g1msm)},
    {"go-ethereum/blsG1MultiExp.json", VANTOREL_PRECOMPILE(bls12_g1msm)},
    {"go-ethereum/blsG2Add.json", VANTOREL_PRECOMPILE(bls12_g2add)},
    {"go-ethereum/blsG2Mul.json", VANTOREL_PRECOMPILE(bls12_g2msm)},
    {"go-ethereum/blsG2MultiExp.json", VANTOREL_PRECOMPILE(bls12_g2msm)},
    {"go-ethereum/blsPairing.json", VANTOREL_PRECOMPILE(bls12_pairing_check)},
    {"go-ethereum/blsMapG1.json", VANTOREL_PRECOMPILE(bls12_map_fp_to_g1)},
    {"go-ethereum/blsMapG2.json", VANTOREL_PRECOMPILE(bls12_map_fp2_to_g2)},
};

struct Vector {
    std::string name;
    util::Bytes input;
    std::uint64_t gas;
};

std::vector<Vector> load(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Vector> out;
    const auto doc = util::json::parse(text.str());
    if (!doc || !doc->is_array())
        return out;
    for (const auto& v : doc->items) {
        auto input = util::from_hex(v.find("Input")->text);
        const auto gas = util::json::read_u64(*v.find("Gas"));
        if (input && gas)
            out.push_back({v.find("Name")->text, std::move(*input), *gas});
    }
    return out;
}

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void run_file(benchmark::State& state, const BenchFile* file, const std::vector<Vector>* vectors) {
    util::Bytes out;
    // Slowest vector relative to its gas, timed apart from the main loop.
    double min_rate = 1e300;
    for (const auto& v : *vectors) {
        // Below 100 gas the fixed cost of a call dominates, which the CALL itself prices.
        if (v.gas < 100)
            continue;
        // One untimed call first: it pays any one-time set-up (tables built on first use).
        file->precompile.run(v.input, out);
        // CPU time of this thread, as the main loop reports: the machine is shared. The best
        // of three windows of at least 10 ms, so a burst of load elsewhere does not decide it.
        double best_rate = 0;
        for (int window = 0; window < 3; ++window) {
            int reps = 0;
            const double start = thread_seconds();
            double elapsed = 0;
            while (reps < 3 || elapsed < 0.01) {
                if (!file->precompile.run(v.input, out))
                    state.SkipWithError(("vector failed: " + v.name).c_str());
                ++reps;
                elapsed = thread_seconds() - start;
            }
            best_rate = std::max(best_rate, static_cast<double>(v.gas) * reps / elapsed);
        }
        min_rate = std::min(min_rate, best_rate);
    }
    std::uint64_t gas = 0;
    for (const auto& v : *vectors)
        gas += v.gas;
    for (auto _ : state) {
        for (const auto& v : *vectors) {
            file->precompile.run(v.input, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    const auto calls = iterations * static_cast<double>(vectors->size());
    state.counters["Mgas/s"] = benchmark::Counter(static_cast<double>(gas) * iterations / 1e6,
                                                  benchmark::Counter::kIsRate);
    state.counters["per_call"] =
        benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["min_Mgas/s"] = min_rate / 1e6;
    state.counters["vectors"] = static_cast<double>(vectors->size());
}

const bool kRegistered = [] {
    for (const auto& file : kFiles) {
        const fs::path path = fs::path(VANTOREL_TESTDATA) / "precompiles" / file.path;
        auto* vectors = new std::vector<Vector>(load(path));  // lives for the whole run
        if (vectors->empty())
            continue;
        const std::string name =
            std::string(file.precompile.name) + "/" + fs::path(file.path).stem().string();
        benchmark::RegisterBenchmark(name.c_str(), run_file, &file, vectors)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
