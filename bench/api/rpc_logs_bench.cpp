// eth_getLogs latency for a filtered 1,000-block range as the chain grows: 10,000 and 100,000
// EVM transactions, each in a block of its own and each emitting one log from one of 16
// contracts. The chains are finalized directly (no HTTP); each query goes through the endpoint
// handler with the chain lock, as a request would. The index catches up during the first
// (untimed) query, so the timed ones show the steady state; "catch_up" times that first pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "api/json_rpc.hpp"
#include "evmledger/execute.hpp"
#include "network/runtime.hpp"
#include "signer.hpp"

namespace {

using evmledger_test::LegacyTx;
using evmledger_test::Signer;

constexpr std::size_t kContracts = 16;
// Runtime: LOG2 with topic 0 = call-data word 0, topic 1 = call-data word 1, 32 bytes of data.
constexpr std::string_view kLoggerInit = "600c80600b6000396000f360203560003560206000a200";

std::string word(std::uint64_t n) {
    const std::string q = api::quantity(n).substr(2);
    return std::string(64 - q.size(), '0') + q;
}

struct Fixture {
    network::Runtime runtime{1};
    std::shared_ptr<network::SharedState> state;
    api::JsonRpcNode node;
    std::vector<std::string> contracts;
    std::uint64_t tip = 0;
};

template <typename T>
T run(network::Runtime& runtime, network::asio::awaitable<T> job) {
    return network::run_to_completion(runtime.executor(), std::move(job));
}

/// A chain with `txs` EVM transactions, built once per size.
Fixture& fixture(std::int64_t txs) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> cache;
    auto& slot = cache[txs];
    if (slot)
        return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    state::ChainConfig config;
    f.state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt, config);
    const Signer key(0x42);
    auto build = [&]() -> network::asio::awaitable<void> {
        auto chain = co_await f.state->chain.lock();
        std::uint32_t nanos = 0;
        const auto add = [&](action::Action a) {
            auto block = chain->store.finalize(action::ActionEnvelope::make(std::move(a), ++nanos));
            if (!block)
                throw std::runtime_error(block.error());
        };
        add(action::EvmFaucet{evmledger::addr_key(key.address())});
        std::uint64_t nonce = 0;
        const auto send = [&](LegacyTx t) {
            t.nonce = nonce++;
            t.gas_price = 1;
            t.gas_limit = 100'000;
            const util::Bytes raw = key.sign(t);
            add(action::EvmTransaction{"0x" + util::to_hex(raw)});
            return "0x" + util::to_hex(evmledger::transaction_hash(raw).bytes);
        };
        for (std::size_t c = 0; c < kContracts; ++c) {
            LegacyTx t;
            t.data = evmledger_test::hex(kLoggerInit);
            const std::string hash = send(t);
            f.contracts.push_back(
                *chain->store.world_state().evm.receipts.at(hash).contract_address);
        }
        for (std::int64_t i = static_cast<std::int64_t>(kContracts); i < txs; ++i) {
            LegacyTx t;
            const auto n = static_cast<std::uint64_t>(i);
            t.to = evmledger::parse_address(f.contracts[n % kContracts]);
            // topic 0: one of two event kinds; topic 1: one of 256 senders.
            t.data = evmledger_test::hex(word(1 + n % 2) + word(n % 256));
            send(t);
        }
        f.tip = chain->store.tip().index;
    };
    const auto start = std::chrono::steady_clock::now();
    run(f.runtime, build());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "built a chain of %lld EVM transactions in %.1f s\n",
                 static_cast<long long>(txs), seconds);
    return f;
}

api::JsonRpcRequest logs_request(const Fixture& f, std::string filter) {
    auto read =
        api::read_json_rpc_request(R"({"id":1,"method":"eth_getLogs","params":[)" + filter + "]}");
    if (!read)
        throw std::runtime_error(read.error());
    (void)f;
    return *read;
}

std::string answer(Fixture& f, const api::JsonRpcRequest& request) {
    return run(f.runtime, api::handle_json_rpc(*f.state, f.node, request));
}

/// One contract's logs of one kind over the last 1,000 blocks (about 31 logs).
void BM_GetLogsAddressAndTopic(benchmark::State& s) {
    Fixture& f = fixture(s.range(0));
    const auto request =
        logs_request(f, R"({"fromBlock":")" + api::quantity(f.tip - 999) + R"(","toBlock":")" +
                            api::quantity(f.tip) + R"(","address":")" + f.contracts[3] +
                            R"(","topics":["0x)" + word(2) + R"("]})");
    std::size_t bytes = answer(f, request).size();
    for (auto _ : s)
        benchmark::DoNotOptimize(bytes = answer(f, request).size());
    s.counters["reply_bytes"] = static_cast<double>(bytes);
}

/// One sender's logs (topic 1) from every contract over the last 1,000 blocks (about 4).
void BM_GetLogsTopicOnly(benchmark::State& s) {
    Fixture& f = fixture(s.range(0));
    const auto request =
        logs_request(f, R"({"fromBlock":")" + api::quantity(f.tip - 999) +
                            R"(","toBlock":"latest","topics":[null,"0x)" + word(7) + R"("]})");
    std::size_t bytes = answer(f, request).size();
    for (auto _ : s)
        benchmark::DoNotOptimize(bytes = answer(f, request).size());
    s.counters["reply_bytes"] = static_cast<double>(bytes);
}

/// Every log of the last 1,000 blocks (1,000 logs): the cost of writing the answer.
void BM_GetLogsWholeRange(benchmark::State& s) {
    Fixture& f = fixture(s.range(0));
    const auto request = logs_request(
        f, R"({"fromBlock":")" + api::quantity(f.tip - 999) + R"(","toBlock":"latest"})");
    std::size_t bytes = answer(f, request).size();
    for (auto _ : s)
        benchmark::DoNotOptimize(bytes = answer(f, request).size());
    s.counters["reply_bytes"] = static_cast<double>(bytes);
}

/// Indexing the whole chain from scratch (what the first query after start-up pays).
void BM_IndexCatchUp(benchmark::State& s) {
    Fixture& f = fixture(s.range(0));
    for (auto _ : s) {
        api::JsonRpcNode fresh;
        benchmark::DoNotOptimize(
            run(f.runtime, api::handle_json_rpc(*f.state, fresh, logs_request(f, "{}"))));
    }
}

}  // namespace

BENCHMARK(BM_GetLogsAddressAndTopic)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLogsTopicOnly)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLogsWholeRange)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexCatchUp)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
