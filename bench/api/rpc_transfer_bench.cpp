// Confirmed EVM transfers over JSON-RPC against a real node, from a client that costs as little
// as it can (run by hand, not part of CI). The same phases and figures as bench/rpc_bench.mjs:
// for each chain height and each number K of concurrent senders, K senders each on its own
// keep-alive connection send a pre-signed legacy transfer (eth_sendRawTransaction) and then ask
// its receipt (eth_getTransactionReceipt), one after the other. Per phase it prints transfers/s,
// the p50/p99/max latency of one transfer (send to receipt), the longest stall (a stretch in
// which no request of any sender completed), the node's CPU per transfer (with its busiest
// threads), the client's own CPU per transfer, and per height the p50 latency of eth_getBalance
// and eth_call.
//
//   build/bench/rpc_transfer_bench [--heights 0,100000] [--senders 1,8,16] [--transfers 20000]
//       [--soak SECONDS] [--reads 300] [--stall-ms 10] [--nice 0] [--bin build/vantorel-chain]
//
// --soak runs K = 8 for that many seconds after the last height and lists every stall above
// --stall-ms: when it began in CLOCK_MONOTONIC seconds (the clock of `perf record -k
// CLOCK_MONOTONIC`, so a stall can be found in a profile of the node), how long it was, which
// requests were outstanding, and how much of it the client spent in epoll_wait (all of it: the
// client had nothing to read, or was woken and not yet given a core; less: the client itself
// was busy). --nice N lowers the client's priority. bench/api/stall_samples.py matches the
// stalls with a system-wide `perf record -k CLOCK_MONOTONIC` taken during the run.
//
// All K senders run on one thread over non-blocking sockets and epoll; replies are framed by
// Content-Length and only searched for what is checked. Transfers are signed before a phase's
// clock starts, on every core.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_node.hpp"
#include "evmledger/evm_state.hpp"
#include "signer.hpp"
#include "util/hex.hpp"

namespace {

using evmledger_test::LegacyTx;
using evmledger_test::Signer;

constexpr std::uint64_t kGasPrice = 1'000'000'000;

struct Options {
    std::vector<std::uint64_t> heights{0, 100000};
    std::vector<std::size_t> senders{1, 8, 16};
    std::size_t transfers = 20000;
    std::size_t soak = 0;
    std::size_t reads = 300;
    double stall_ms = 10;
    int nice = 0;
    std::string bin;
};

/// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

/// User and system CPU time of the whole client process, in microseconds.
struct ClientCpu {
    double user = 0, system = 0;
    static ClientCpu now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto us = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
        };
        return {us(usage.ru_utime), us(usage.ru_stime)};
    }
};

double ms(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

std::string request(std::string_view body) {
    std::string out = "POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

/// The length of the reply at the start of `bytes` (head and body) once it is all there, or 0.
/// Throws on a head without Content-Length: every reply of the node carries one.
std::size_t reply_length(std::string_view bytes, std::size_t& body_at) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;
    constexpr std::string_view key = "content-length:";
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + key.size() <= end; ++i) {
        std::size_t j = 0;
        while (j < key.size() && std::tolower(static_cast<unsigned char>(bytes[i + j])) == key[j])
            ++j;
        if (j == key.size()) {
            at = i + key.size();
            break;
        }
    }
    if (at == std::string_view::npos)
        throw std::runtime_error("reply without Content-Length: " +
                                 std::string(bytes.substr(0, end)));
    while (at < end && bytes[at] == ' ')
        ++at;
    std::size_t length = 0;
    while (at < end && bytes[at] >= '0' && bytes[at] <= '9')
        length = length * 10 + static_cast<std::size_t>(bytes[at++] - '0');
    body_at = end + 4;
    return bytes.size() >= body_at + length ? body_at + length : 0;
}

/// A loopback TCP connection with TCP_NODELAY; blocking unless asked otherwise.
int connect_to(unsigned short port, bool non_blocking) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (non_blocking)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

/// One blocking keep-alive connection for the set-up steps and the read latencies.
class BlockingRpc {
public:
    explicit BlockingRpc(unsigned short port) : m_fd(connect_to(port, false)) {}
    ~BlockingRpc() { ::close(m_fd); }
    BlockingRpc(const BlockingRpc&) = delete;
    BlockingRpc& operator=(const BlockingRpc&) = delete;

    /// The body of the reply to one call; `params` is JSON text.
    std::string call(std::string_view method, std::string_view params) {
        const std::string out =
            request(R"({"jsonrpc":"2.0","id":)" + std::to_string(++m_id) + R"(,"method":")" +
                    std::string(method) + R"(","params":)" + std::string(params) + "}");
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
            if (n <= 0)
                throw std::runtime_error("write to the node failed");
            done += static_cast<std::size_t>(n);
        }
        std::size_t body_at = 0;
        for (;;) {
            if (const std::size_t length = reply_length(m_in, body_at)) {
                std::string body = m_in.substr(body_at, length - body_at);
                m_in.erase(0, length);
                return body;
            }
            char chunk[65536];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("the node closed the connection");
            m_in.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::uint64_t block_number() {
        const std::string reply = call("eth_blockNumber", "[]");
        const auto at = reply.find("\"result\":\"0x");
        if (at == std::string::npos)
            throw std::runtime_error("eth_blockNumber: " + reply);
        return std::stoull(reply.substr(at + 12), nullptr, 16);
    }

private:
    int m_fd;
    std::string m_in;
    std::uint64_t m_id = 0;
};

/// One sender's signed transfers in nonce order, as the raw hex of each, back to back.
struct SignedPool {
    std::string hex;
    std::vector<std::uint32_t> ends;
    std::size_t next = 0;

    std::size_t left() const { return ends.size() - next; }
    std::string_view take() {
        const std::size_t begin = next == 0 ? 0 : ends[next - 1];
        const std::string_view raw(hex.data() + begin, ends[next] - begin);
        ++next;
        return raw;
    }
    void clear() {
        hex.clear();
        ends.clear();
        next = 0;
    }
};

/// The senders' keys, their next nonces and their signed transfers.
struct Wallets {
    explicit Wallets(std::size_t count) : nonces(count, 0), pools(count) {
        for (std::size_t i = 0; i < count; ++i) {
            keys.emplace_back(static_cast<std::uint8_t>(0x41 + i));
            addresses.push_back(keys.back().address());
        }
    }

    /// Signs `count` more transfers for each of the first `k` senders (each to the next sender),
    /// on every core. Returns the seconds it took.
    double sign(std::size_t k, std::size_t count) {
        const std::int64_t started = now_ns();
        const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
        // Each sender's transfers are cut into one slice per thread, signed into their own
        // buffers and joined in nonce order.
        std::vector<std::vector<std::string>> slices(k, std::vector<std::string>(threads));
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (std::size_t i = 0; i < k; ++i) {
                    const std::size_t from = count * t / threads;
                    const std::size_t to = count * (t + 1) / threads;
                    std::string& out = slices[i][t];
                    for (std::size_t n = from; n < to; ++n) {
                        LegacyTx tx;
                        tx.nonce = nonces[i] + n;
                        tx.gas_price = kGasPrice;
                        tx.to = addresses[(i + 1) % addresses.size()];
                        tx.value = 1;
                        out += "0x" + util::to_hex(keys[i].sign(tx)) + ',';
                    }
                }
            });
        for (auto& w : workers)
            w.join();
        for (std::size_t i = 0; i < k; ++i) {
            nonces[i] += count;
            SignedPool& pool = pools[i];
            for (const std::string& slice : slices[i]) {
                std::size_t at = 0;
                for (std::size_t comma; (comma = slice.find(',', at)) != std::string::npos;
                     at = comma + 1) {
                    pool.hex.append(slice, at, comma - at);
                    pool.ends.push_back(static_cast<std::uint32_t>(pool.hex.size()));
                }
            }
        }
        return static_cast<double>(now_ns() - started) / 1e9;
    }

    std::vector<Signer> keys;
    std::vector<evmledger::Address> addresses;
    std::vector<std::uint64_t> nonces;
    std::vector<SignedPool> pools;
};

/// A stretch in which no request of any sender completed.
struct Stall {
    std::int64_t start_ns = 0;  ///< CLOCK_MONOTONIC
    std::int64_t length_ns = 0;
    std::size_t sends = 0;       ///< eth_sendRawTransaction calls outstanding during it
    std::size_t receipts = 0;    ///< eth_getTransactionReceipt calls outstanding during it
    std::int64_t waited_ns = 0;  ///< of it, time the client spent in epoll_wait
};

struct ThreadCost {
    std::string name;
    double us = 0;
};

struct PhaseResult {
    std::size_t count = 0;
    double rate = 0;
    double p50 = 0, p99 = 0, max = 0;
    double longest_stall = 0;
    double server_us = 0;
    double client_us = 0;
    double client_system_us = 0;
    std::vector<ThreadCost> threads;
    std::vector<Stall> stalls;
};

/// One sender's connection: a transfer is a send and then its receipt.
struct Sender {
    enum class Waiting { nothing, send, receipt };
    int fd = -1;
    SignedPool* pool = nullptr;
    std::size_t left = 0;
    Waiting waiting = Waiting::nothing;
    std::string out;
    std::size_t out_at = 0;
    std::string in;
    std::int64_t t0 = 0;
    std::uint64_t id = 0;
};

/// The node's CPU per transfer over a phase, in total and for its busiest threads.
void node_cpu(const std::map<std::string, bench::ThreadTicks>& before,
              const std::map<std::string, bench::ThreadTicks>& after, std::size_t count,
              PhaseResult& result) {
    const double per_tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, std::uint64_t> by_name;
    std::uint64_t total = 0;
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        const std::uint64_t d = a.ticks - (b == before.end() ? 0 : b->second.ticks);
        total += d;
        by_name[a.name] += d;
    }
    const double n = static_cast<double>(std::max<std::size_t>(1, count));
    result.server_us = static_cast<double>(total) * per_tick_us / n;
    std::vector<std::pair<std::string, std::uint64_t>> sorted(by_name.begin(), by_name.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < sorted.size() && i < 4 && sorted[i].second > 0; ++i)
        result.threads.push_back(
            {sorted[i].first, static_cast<double>(sorted[i].second) * per_tick_us / n});
}

/// K senders on this thread, each sending `each` transfers from its pool (send, then receipt)
/// on its own connection; stops early after `seconds` when given. Stalls above `stall_ms` are
/// kept.
PhaseResult run_phase(bench::NodeProcess& node, Wallets& wallets, std::size_t k, std::size_t each,
                      double stall_ms, double seconds = 0) {
    std::vector<Sender> senders(k);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < k; ++i) {
        senders[i].fd = connect_to(node.rpc_port, true);
        senders[i].pool = &wallets.pools[i];
        senders[i].left = std::min(each, wallets.pools[i].left());
        senders[i].in.reserve(4096);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, senders[i].fd, &event);
    }
    std::vector<double> latencies;
    latencies.reserve(k * each);
    std::vector<Stall> stalls;
    std::size_t sends = 0, receipts = 0;  // outstanding now
    std::int64_t longest = 0;
    const auto stall_ns = static_cast<std::int64_t>(stall_ms * 1e6);

    const auto flush = [&](Sender& s, std::size_t index) {
        while (s.out_at < s.out.size()) {
            const ssize_t n = ::write(s.fd, s.out.data() + s.out_at, s.out.size() - s.out_at);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLOUT;
                event.data.u64 = index;
                epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
                return;
            }
            if (n < 0)
                throw std::runtime_error("write to the node: " + std::string(std::strerror(errno)));
            s.out_at += static_cast<std::size_t>(n);
        }
    };
    const auto issue = [&](Sender& s, std::size_t index, Sender::Waiting what,
                           std::string_view method, std::string_view param) {
        std::string body = R"({"jsonrpc":"2.0","id":)";
        body += std::to_string(++s.id);
        body += R"(,"method":")";
        body += method;
        body += R"(","params":[")";
        body += param;
        body += "\"]}";
        s.out = request(body);
        s.out_at = 0;
        s.waiting = what;
        (what == Sender::Waiting::send ? sends : receipts) += 1;
        flush(s, index);
    };
    const auto next_transfer = [&](Sender& s, std::size_t index, std::int64_t now) {
        if (s.left == 0) {
            s.waiting = Sender::Waiting::nothing;
            return;
        }
        --s.left;
        s.t0 = now;
        issue(s, index, Sender::Waiting::send, "eth_sendRawTransaction", s.pool->take());
    };

    const auto before = node.thread_ticks();
    const ClientCpu cpu_before = ClientCpu::now();
    const std::int64_t started = now_ns();
    const std::int64_t deadline =
        seconds > 0 ? started + static_cast<std::int64_t>(seconds * 1e9) : INT64_MAX;
    std::int64_t last_completion = started;
    std::size_t last_sends = 0, last_receipts = 0;  // outstanding after the last completion
    std::int64_t waited_since_completion = 0;
    std::size_t active = 0;
    for (std::size_t i = 0; i < k; ++i) {
        next_transfer(senders[i], i, started);
        if (senders[i].waiting != Sender::Waiting::nothing)
            ++active;
    }
    last_sends = sends;
    last_receipts = receipts;

    epoll_event events[64];
    char chunk[65536];
    while (active > 0) {
        const std::int64_t wait_from = now_ns();
        const int ready = epoll_wait(epoll, events, 64, 1000);
        const std::int64_t wait_to = now_ns();
        waited_since_completion += wait_to - wait_from;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("epoll_wait: " + std::string(std::strerror(errno)));
        }
        if (ready == 0 && wait_to - last_completion > 30'000'000'000)
            throw std::runtime_error("no reply from the node for 30 s");
        for (int e = 0; e < ready; ++e) {
            const std::size_t index = events[e].data.u64;
            Sender& s = senders[index];
            if (events[e].events & EPOLLOUT) {
                flush(s, index);
                if (s.out_at == s.out.size()) {
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.u64 = index;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
                }
            }
            if (!(events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                continue;
            const ssize_t n = ::read(s.fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                throw std::runtime_error("the node closed a sender's connection");
            s.in.append(chunk, static_cast<std::size_t>(n));
            std::size_t body_at = 0;
            const std::size_t length = reply_length(s.in, body_at);
            if (length == 0)
                continue;
            if (length != s.in.size())
                throw std::runtime_error("the node sent more than one reply");
            const std::string_view body = std::string_view(s.in).substr(body_at);

            const std::int64_t now = now_ns();
            const std::int64_t gap = now - last_completion;
            longest = std::max(longest, gap);
            if (gap > stall_ns)
                stalls.push_back({last_completion, gap, last_sends, last_receipts,
                                  std::min(gap, waited_since_completion)});
            last_completion = now;
            waited_since_completion = 0;

            if (s.waiting == Sender::Waiting::send) {
                --sends;
                constexpr std::string_view key = "\"result\":\"";
                const auto at = body.find(key);
                if (at == std::string_view::npos || body.size() < at + key.size() + 66)
                    throw std::runtime_error("send refused: " + std::string(body));
                const std::string hash(body.substr(at + key.size(), 66));
                s.in.clear();
                issue(s, index, Sender::Waiting::receipt, "eth_getTransactionReceipt", hash);
            } else {
                --receipts;
                if (body.find("\"status\":\"0x1\"") == std::string_view::npos)
                    throw std::runtime_error("transfer not confirmed: " + std::string(body));
                latencies.push_back(ms(now - s.t0));
                s.in.clear();
                if (now < deadline)
                    next_transfer(s, index, now);
                else
                    s.waiting = Sender::Waiting::nothing;
                if (s.waiting == Sender::Waiting::nothing)
                    --active;
            }
            last_sends = sends;
            last_receipts = receipts;
        }
    }
    const std::int64_t ended = now_ns();
    const ClientCpu cpu_after = ClientCpu::now();
    const auto after = node.thread_ticks();
    for (Sender& s : senders)
        ::close(s.fd);
    ::close(epoll);
    // Senders that stopped early keep their unsent transfers; drop them so nonces stay in order.
    for (std::size_t i = 0; i < k; ++i)
        wallets.pools[i].clear();

    PhaseResult result;
    result.count = latencies.size();
    std::sort(latencies.begin(), latencies.end());
    result.rate = static_cast<double>(result.count) / (static_cast<double>(ended - started) / 1e9);
    result.p50 = bench::percentile(latencies, 50);
    result.p99 = bench::percentile(latencies, 99);
    result.max = latencies.empty() ? 0 : latencies.back();
    result.longest_stall = ms(longest);
    const double n = static_cast<double>(std::max<std::size_t>(1, result.count));
    result.client_system_us = (cpu_after.system - cpu_before.system) / n;
    result.client_us = (cpu_after.user - cpu_before.user) / n + result.client_system_us;
    node_cpu(before, after, result.count, result);
    result.stalls = std::move(stalls);
    return result;
}

struct Reads {
    double balance = 0;
    double call = 0;
};

Reads read_latencies(BlockingRpc& rpc, std::size_t count) {
    // Creation code of a call that loops 64 times adding to a counter and returns it.
    const std::string call =
        R"([{"from":"0x000000000000000000000000000000000000beef","data":"0x600060405b906003019060019003806004575060005260206000f3"},"latest"])";
    const std::string balance = R"(["0x000000000000000000000000000000000000beef","latest"])";
    const auto measure = [&](std::string_view method, const std::string& params) {
        std::vector<double> times;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t t0 = now_ns();
            rpc.call(method, params);
            times.push_back(ms(now_ns() - t0));
        }
        std::sort(times.begin(), times.end());
        return bench::percentile(times, 50);
    };
    return {measure("eth_getBalance", balance), measure("eth_call", call)};
}

void print_phase(const std::string& label, std::size_t k, const PhaseResult& r) {
    std::string threads;
    for (const auto& t : r.threads) {
        char part[128];
        std::snprintf(part, sizeof part, "%s%s %.0f", threads.empty() ? "" : ", ", t.name.c_str(),
                      t.us);
        threads += part;
    }
    std::printf(
        "%s, K=%zu: %zu transfers, %.0f/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, longest stall "
        "%.1f ms, server CPU %.0f us/transfer (%s), client CPU %.1f us/transfer (%.1f in the "
        "kernel)\n",
        label.c_str(), k, r.count, r.rate, r.p50, r.p99, r.max, r.longest_stall, r.server_us,
        threads.c_str(), r.client_us, r.client_system_us);
    std::fflush(stdout);
}

template <class T>
std::vector<T> list(const std::string& text) {
    std::vector<T> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = std::min(text.find(',', at), text.size());
        out.push_back(static_cast<T>(std::stoull(text.substr(at, comma - at))));
        at = comma + 1;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    o.bin = bench::default_node_bin();
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument("option " + key + " needs a value");
        const std::string value = argv[i + 1];
        const auto number = [&] { return static_cast<std::size_t>(std::stoull(value)); };
        if (key == "--heights")
            o.heights = list<std::uint64_t>(value);
        else if (key == "--senders")
            o.senders = list<std::size_t>(value);
        else if (key == "--transfers")
            o.transfers = number();
        else if (key == "--soak")
            o.soak = number();
        else if (key == "--reads")
            o.reads = number();
        else if (key == "--stall-ms")
            o.stall_ms = std::stod(value);
        else if (key == "--nice")
            o.nice = std::stoi(value);
        else if (key == "--bin")
            o.bin = value;
        else
            throw std::invalid_argument("unknown option " + key);
    }
    for (const std::size_t k : o.senders)
        if (k == 0 || k > 64)
            throw std::invalid_argument("--senders takes counts from 1 to 64");
    if (o.heights.empty() || o.senders.empty())
        throw std::invalid_argument("--heights and --senders need at least one value");
    return o;
}

struct Row {
    std::uint64_t height = 0;
    std::size_t k = 0;
    PhaseResult result;
};

int run(const Options& options) {
    char log_template[] = "/tmp/rpc_transfer_bench_XXXXXX";
    const int log_fd = mkstemp(log_template);
    ::close(log_fd);
    const std::string log = log_template;
    bench::NodeProcess node(options.bin, log);
    // Only the client: the node was started before and keeps its own priority.
    if (options.nice != 0)
        setpriority(PRIO_PROCESS, 0, options.nice);

    const std::size_t max_k =
        std::max(*std::max_element(options.senders.begin(), options.senders.end()),
                 options.soak > 0 ? std::size_t{8} : std::size_t{0});
    Wallets wallets(max_k);
    for (const auto& address : wallets.addresses) {
        const std::string reply = bench::post(node.rpc_port, "/evm/faucet",
                                              R"({"to":")" + evmledger::addr_key(address) + "\"}");
        if (reply.find("\"success\":true") == std::string::npos)
            throw std::runtime_error("faucet: " + reply);
    }
    BlockingRpc rpc(node.rpc_port);
    std::uint64_t height = rpc.block_number();
    std::printf("node pid %d; %u cores; %zu transfers per phase\n", node.pid,
                std::thread::hardware_concurrency(), options.transfers);
    std::fflush(stdout);

    std::vector<Row> rows;
    for (const std::uint64_t target : options.heights) {
        if (target > height) {
            const std::size_t k = std::min<std::size_t>(8, max_k);
            const std::size_t need = (target - height + k - 1) / k;
            const double signing = wallets.sign(k, need);
            std::printf("filling to height %llu: signed %zu transfers in %.1f s\n",
                        static_cast<unsigned long long>(target), need * k, signing);
            std::fflush(stdout);
            const PhaseResult fill = run_phase(node, wallets, k, need, options.stall_ms);
            height = rpc.block_number();
            std::printf("  filled at %.0f transfers/s; height now %llu\n", fill.rate,
                        static_cast<unsigned long long>(height));
        }
        const Reads reads = read_latencies(rpc, options.reads);
        for (const std::size_t k : options.senders) {
            const std::size_t each = (options.transfers + k - 1) / k;
            wallets.sign(k, each);
            PhaseResult result = run_phase(node, wallets, k, each, options.stall_ms);
            height = rpc.block_number();
            print_phase("height " + std::to_string(target), k, result);
            rows.push_back({target, k, std::move(result)});
        }
        std::printf("  reads at height %llu: eth_getBalance p50 %.3f ms, eth_call p50 %.3f ms\n",
                    static_cast<unsigned long long>(target), reads.balance, reads.call);
        std::fflush(stdout);
    }

    if (options.soak > 0) {
        const std::size_t k = 8;
        // Enough for 1.5 times the best rate seen so far, so the soak is bounded by time.
        double best = 5000;
        for (const Row& r : rows)
            best = std::max(best, r.result.rate);
        const auto each = static_cast<std::size_t>(best * static_cast<double>(options.soak) * 1.5 /
                                                   static_cast<double>(k)) +
                          1;
        std::printf("soak: signing %zu transfers ...\n", each * k);
        std::fflush(stdout);
        wallets.sign(k, each);
        const PhaseResult result =
            run_phase(node, wallets, k, each, options.stall_ms, static_cast<double>(options.soak));
        print_phase("soak " + std::to_string(options.soak) + " s", k, result);
        std::printf(
            "  stalls above %.0f ms: %zu (start in CLOCK_MONOTONIC s, length; requests "
            "outstanding; time the client waited in epoll_wait)\n",
            options.stall_ms, result.stalls.size());
        for (const Stall& s : result.stalls)
            std::printf("    at %.6f: %.1f ms; %zu sends, %zu receipts; client waited %.1f ms\n",
                        static_cast<double>(s.start_ns) / 1e9, ms(s.length_ns), s.sends, s.receipts,
                        ms(s.waited_ns));
    }

    std::printf(
        "\nheight   K   transfers/s   p50 ms   p99 ms   max ms   stall ms   server CPU "
        "us/transfer   client CPU us/transfer\n");
    for (const Row& r : rows)
        std::printf("%6llu %3zu %13.0f %8.2f %8.2f %8.2f %10.1f %12.0f %24.1f\n",
                    static_cast<unsigned long long>(r.height), r.k, r.result.rate, r.result.p50,
                    r.result.p99, r.result.max, r.result.longest_stall, r.result.server_us,
                    r.result.client_us);
    if (options.heights.size() > 1)
        for (const Row& first : rows)
            for (const Row& last : rows)
                if (first.height == options.heights.front() &&
                    last.height == options.heights.back() && first.k == last.k)
                    std::printf("K=%zu: rate at height %llu / height %llu = x%.2f\n", first.k,
                                static_cast<unsigned long long>(last.height),
                                static_cast<unsigned long long>(first.height),
                                last.result.rate / first.result.rate);
    std::remove(log.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_main("rpc_transfer_bench", [&] { return run(parse(argc, argv)); });
}
