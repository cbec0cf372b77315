// A node that lives for years: what a persisted finalize, a start-up and the resident memory
// cost as the chain grows. For each height the chain is built in memory from a mix of native
// transfers, signed token transfers and EVM transfers and written as a plain chain.json. Then
// a fresh process (this program again, so memory figures are its own) starts from it by a full
// replay, which leaves a state snapshot behind, and a second fresh process starts from that
// snapshot and finalizes more actions with the data directory.
//
//   build/bench/store_bench [height ...]        default: 0 100000
//   nice build/bench/store_bench 0 100000 1000000   # the million-block run takes a while
//
//   build/bench/store_bench --make DIR HEIGHT  # keeps the chain and its snapshot in DIR, then
//                                                # build/bench/store_bench --start DIR HEIGHT 0
//                                                # (under perf record) profiles a start-up
//
// Finalize at 1,000 and 1,000,000 token accounts: build/bench/state_bench.
//
// Prints one line per height; compare the figures within one run (the machine is shared).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blockchain/blockchain.hpp"
#include "crypto/ed25519.hpp"
#include "evmledger/execute.hpp"
#include "signer.hpp"
#include "state/apply.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

/// Resident set size in bytes (VmRSS of /proc/self/status).
std::uint64_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

struct Key {
    std::string secret;
    std::string pub;
};

Key key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(seed);
    auto [priv, pub] = crypto::keypair_from_secret(secret);
    return {priv, pub};
}

template <typename T>
action::Action signed_by(T a, const Key& key) {
    a.pubkey = key.pub;
    a.sig = crypto::sign(key.secret, *state::signing_message(action::Action{a})).value();
    return a;
}

/// The actions of one chain: block 1 mints tokens to two holders, block 2 funds the EVM
/// sender, then native transfers, token transfers back and forth (the signed texts carry no
/// nonce, so two signatures serve every one) and EVM payments (each signed with its nonce).
class Workload {
public:
    Workload() : m_treasury(key_of(1)), m_a(key_of(2)), m_b(key_of(3)), m_sender(4) {
        m_config.treasury_public_key = m_treasury.pub;
        m_a_to_b = signed_by(action::Erc20Transfer{m_a.pub, m_b.pub, 1, {}, {}}, m_a);
        m_b_to_a = signed_by(action::Erc20Transfer{m_b.pub, m_a.pub, 1, {}, {}}, m_b);
    }
    const state::ChainConfig& config() const { return m_config; }

    /// The action of block `index` (1-based).
    action::Action action(std::uint64_t index) {
        if (index == 1)
            return signed_by(action::Erc20Mint{m_treasury.pub, m_a.pub, 1'000'000, {}, {}},
                             m_treasury);
        if (index == 2)
            return action::EvmFaucet{evmledger::addr_key(m_sender.address())};
        switch (index % 3) {
            case 0:
                return action::Transfer{"alice", "bob" + std::to_string(index % 100), 1};
            case 1:
                return (index / 3) % 2 == 1 ? m_a_to_b : m_b_to_a;
            default: {
                evmledger_test::LegacyTx tx;
                tx.nonce = m_nonce++;
                tx.to = evmledger::parse_address("0x" + std::string(38, '0') + "0a").value();
                tx.value = 1;
                return action::EvmTransaction{"0x" + util::to_hex(m_sender.sign(tx))};
            }
        }
    }
    /// Continues the EVM sender's nonces after a chain of `height` blocks.
    void skip_to(std::uint64_t height) {
        m_nonce = 0;
        for (std::uint64_t i = 3; i <= height; ++i)
            m_nonce += i % 3 == 2;
    }

private:
    state::ChainConfig m_config;
    Key m_treasury, m_a, m_b;
    evmledger_test::Signer m_sender;
    action::Action m_a_to_b, m_b_to_a;
    std::uint64_t m_nonce = 0;
};

action::ActionEnvelope envelope(action::Action a, std::uint64_t index) {
    return action::ActionEnvelope::make(std::move(a), static_cast<std::uint32_t>(index));
}

/// Builds the chain in memory and writes it as one plain chain.json.
double build(std::uint64_t height, const fs::path& dir) {
    Workload work;
    const auto t = Clock::now();
    blockchain::Blockchain chain(std::nullopt, work.config(), nullptr);
    for (std::uint64_t i = 1; i <= height; ++i)
        if (!chain.finalize(envelope(work.action(i), i)))
            std::fprintf(stderr, "block %llu refused\n", static_cast<unsigned long long>(i));
    const double built = seconds_since(t);
    std::ofstream out(dir / "chain.json", std::ios::binary | std::ios::trunc);
    out << '[';
    for (std::size_t i = 0; i < chain.blocks().size(); ++i)
        out << (i ? "," : "") << chain.blocks().json(i);
    out << ']';
    return built;
}

/// Runs in a fresh process: start-up from `dir`, then `finalizes` persisted finalizes. The
/// first start of a chain replays it whole and writes the state snapshot the second one uses.
int start_and_finalize(const fs::path& dir, std::uint64_t height, int finalizes) {
    Workload work;
    work.skip_to(height);
    const bool has_snapshot = fs::exists(dir / blockchain::kSnapshotFile);
    const std::uint64_t rss_before = resident_bytes();
    auto t = Clock::now();
    auto chain = blockchain::Blockchain::load_or_new(dir, work.config(), nullptr);
    const double load = seconds_since(t);
    t = Clock::now();
    (void)chain.world_state();
    const double replay = seconds_since(t);
    const std::uint64_t rss = resident_bytes();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    chain.set_snapshot_interval(100'000'000);
    chain.wait_for_snapshot();

    std::vector<double> us;
    for (int n = 0; n < finalizes; ++n) {
        const std::uint64_t index = chain.tip().index + 1;
        auto a = work.action(index);
        t = Clock::now();
        if (!chain.finalize(envelope(std::move(a), index)))
            std::fprintf(stderr, "finalize %llu refused\n", static_cast<unsigned long long>(index));
        us.push_back(seconds_since(t) * 1e6);
    }
    std::sort(us.begin(), us.end());
    const auto pct = [&](double p) {
        if (us.empty())
            return 0.0;
        return us[std::min(us.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(us.size())))];
    };
    const double blocks = static_cast<double>(height + 1);
    std::printf(
        "height %8llu  file %8.1f MB  start-up %-16s %7.3f s (load %.3f + replay %.3f; %.3f s "
        "CPU)  resident %7.1f MB (%6.0f B/block over an empty process)",
        static_cast<unsigned long long>(height),
        static_cast<double>(fs::file_size(dir / "chain.json")) / 1e6,
        has_snapshot ? "from snapshot" : "by full replay", load + replay, load, replay, cpu,
        static_cast<double>(rss) / 1e6,
        (static_cast<double>(rss) - static_cast<double>(rss_before)) / blocks);
    if (finalizes > 0)
        std::printf("  persisted finalize p50 %7.0f us  p99 %7.0f us", pct(0.5), pct(0.99));
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Keeps a chain (and, after one full start, its snapshot) for profiling start-up by hand:
    //   store_bench --make DIR HEIGHT; perf record -g store_bench --start DIR HEIGHT 0
    if (argc == 4 && std::strcmp(argv[1], "--make") == 0) {
        const fs::path dir = argv[2];
        fs::create_directories(dir);
        std::printf("built in memory in %.1f s\n", build(std::stoull(argv[3]), dir));
        return start_and_finalize(dir, std::stoull(argv[3]), 0);
    }
    if (argc == 5 && std::strcmp(argv[1], "--start") == 0)
        return start_and_finalize(argv[2], std::stoull(argv[3]), std::stoi(argv[4]));

    std::vector<std::uint64_t> heights;
    for (int i = 1; i < argc; ++i)
        heights.push_back(std::stoull(argv[i]));
    if (heights.empty())
        heights = {0, 100000};
    for (std::uint64_t h : heights) {
        char tmpl[] = "/tmp/vantorel-store-bench-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        const double built = build(h, dir);
        // The builder's chain is gone; hand its memory back before the measured process runs.
        ::malloc_trim(0);
        std::printf("height %8llu  built in memory in %.1f s\n", static_cast<unsigned long long>(h),
                    built);
        std::fflush(stdout);
        const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --start '" +
                                dir.string() + "' " + std::to_string(h) + " ";
        // Heights below the snapshot interval get no snapshot: both starts replay in full.
        int status = std::system((cmd + "0").c_str());
        if (status == 0)
            status = std::system((cmd + "300").c_str());
        fs::remove_all(dir);
        if (status != 0)
            return 1;
    }
    return 0;
}
