// The /api/ read routes and GET /state as the chain grows: 10,000 and 200,000 blocks, every
// 100th an EVM payment from one sender (so its history grows with the chain too), the rest
// native transfers. The chains are finalized directly (no HTTP); each request goes through the
// route handler with the chain lock, as a request's turn runs it. The first (untimed) request
// brings the index level and fills the per-tip caches, so the timed ones show a steady node; a
// ratio near 1 between the two sizes is what "independent of the chain's length" means.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "api/read_routes.hpp"
#include "evmledger/execute.hpp"
#include "network/runtime.hpp"
#include "signer.hpp"

namespace {

using evmledger_test::LegacyTx;
using evmledger_test::Signer;

struct Fixture {
    network::Runtime runtime{1};
    std::shared_ptr<network::SharedState> state;
    api::JsonRpcNode node;
    std::shared_ptr<api::ReadCache> cache = std::make_shared<api::ReadCache>();
    std::string sender;
    std::string last_tx;
    std::uint64_t tip = 0;
};

template <typename T>
T run(network::Runtime& runtime, network::asio::awaitable<T> job) {
    return network::run_to_completion(runtime.executor(), std::move(job));
}

Fixture& fixture(std::int64_t blocks) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> cache;
    auto& slot = cache[blocks];
    if (slot)
        return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    state::ChainConfig config;
    f.state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt, config);
    const Signer key(0x42);
    f.sender = evmledger::addr_key(key.address());
    const auto recipient = *evmledger::parse_address("0x00000000000000000000000000000000000000b7");
    auto build = [&]() -> network::asio::awaitable<void> {
        auto chain = co_await f.state->chain.lock();
        std::uint32_t nanos = 0;
        const auto add = [&](action::Action a) {
            auto block = chain->store.finalize(action::ActionEnvelope::make(std::move(a), ++nanos));
            if (!block)
                throw std::runtime_error(block.error());
        };
        add(action::EvmFaucet{f.sender});
        const char* names[] = {"alice", "bob", "carol", "dave"};
        std::uint64_t nonce = 0;
        for (std::int64_t i = 2; i <= blocks; ++i) {
            const auto n = static_cast<std::uint64_t>(i);
            if (n % 100 != 0) {
                add(action::Transfer{names[n % 4], names[(n + 1) % 4], n});
                continue;
            }
            LegacyTx t;
            t.nonce = nonce++;
            t.gas_price = 1;
            t.to = recipient;
            t.value = 1;
            const util::Bytes raw = key.sign(t);
            add(action::EvmTransaction{"0x" + util::to_hex(raw)});
            f.last_tx = "0x" + util::to_hex(evmledger::transaction_hash(raw).bytes);
        }
        f.tip = chain->store.tip().index;
    };
    const auto start = std::chrono::steady_clock::now();
    run(f.runtime, build());
    std::fprintf(stderr, "built a chain of %lld blocks in %.1f s\n", static_cast<long long>(blocks),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return f;
}

api::Reply get(Fixture& f, const std::string& target) {
    const api::Route route = api::choose_route("GET", target);
    if (route == api::Route::state) {
        // Sent in pieces by the connection: made whole here, as an HTTP/1.0 reply would be.
        api::Reply reply = run(f.runtime, api::cached_state_reply(*f.state, f.cache));
        api::make_whole(reply);
        return reply;
    }
    return run(f.runtime, api::read_route_reply(*f.state, f.node, route, target));
}

void read(benchmark::State& s, const std::string& target) {
    Fixture& f = fixture(s.range(0));
    api::Reply reply = get(f, target);
    if (reply.status != 200)
        s.SkipWithError(("status " + std::to_string(reply.status) + ": " + reply.body).c_str());
    for (auto _ : s)
        benchmark::DoNotOptimize(reply = get(f, target));
    s.counters["reply_bytes"] = static_cast<double>(reply.body.size());
}

void BM_Summary(benchmark::State& s) {
    read(s, "/api/summary");
}
void BM_LatestBlocks(benchmark::State& s) {
    read(s, "/api/blocks?order=newest&limit=30");
}
void BM_OneBlock(benchmark::State& s) {
    read(s, "/api/blocks/" + std::to_string(fixture(s.range(0)).tip / 2));
}
void BM_Transaction(benchmark::State& s) {
    read(s, "/api/tx/" + fixture(s.range(0)).last_tx);
}
void BM_AddressNewestPage(benchmark::State& s) {
    read(s, "/api/address/" + fixture(s.range(0)).sender + "?limit=25");
}
void BM_KoruBalance(benchmark::State& s) {
    read(s, "/api/koru/alice");
}
void BM_StateUnchangedTip(benchmark::State& s) {
    read(s, "/state");
}

}  // namespace

BENCHMARK(BM_Summary)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatestBlocks)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneBlock)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transaction)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressNewestPage)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KoruBalance)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateUnchangedTip)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
