// WebSocket subscriptions under load against a real node (run by hand, not part of CI).
//
// Starts the node on free loopback ports, then:
//   1. finalizes pre-signed EVM transfers (eth_sendRawTransaction over a few keep-alive HTTP
//      connections, each sender its own account) at --rate per second for --seconds, once to warm
//      up and once with no subscriber;
//   2. opens --conns WebSocket connections subscribed to newHeads (every --logs-every-th also to
//      logs of one address), plus one slow consumer: a connection with a tiny receive buffer
//      that never reads after subscribing;
//   3. finalizes the same load again and prints, per notification, the latency from the submit's
//      reply (and from its send) to the arrival on each connection: p50/p99/max; the transfers/s
//      achieved; the node's CPU per transfer and per notification (/proc/<pid>/stat), per node
//      thread; the readers' own CPU, reads and bytes read (each read about one write of the
//      node's: the node's socket writes do not show in /proc/<pid>/io); the ratios with/without
//      subscribers; whether every connection saw every block exactly once and in order; and when
//      and how the slow consumer was dropped.
//
//   build/bench/ws_subscriptions_bench [--conns 1000] [--rate 1000] [--seconds 5] [--senders 8]
//       [--logs-every 10] [--slow 1] [--readers 2] [--nice 0] [--bin build/vantorel-chain]
//
// The readers run on --readers threads (one io_context each, the connections dealt out among
// them) and read each notification only as far as its block number: they share the machine's
// cores with the node, so their CPU is printed next to the node's. The senders have a thread of
// their own, so that reading never delays a submit or its timing; --nice N lowers the readers'
// priority. The node's output is kept in a file whose path is printed.
#include "network/asio.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_node.hpp"
#include "evm/keccak.hpp"
#include "signer.hpp"
#include "util/hex.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bench::NodeProcess;
using bench::percentile;
using bench::post;
using evmledger_test::LegacyTx;
using evmledger_test::Signer;

struct Options {
    std::size_t conns = 1000;
    std::size_t rate = 1000;
    std::size_t seconds = 5;
    std::size_t senders = 8;
    std::size_t logs_every = 10;
    bool slow = true;
    std::size_t readers = 2;
    int nice = 0;
    std::string bin;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

/// A transfer signed before the clock starts.
struct SignedTx {
    std::string body;
    std::string hash;
};

struct PhaseResult {
    std::string label;
    std::size_t transfers = 0;
    std::size_t refused = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    double rtt_p50 = 0, rtt_p99 = 0;
    Clock::time_point start;
    std::unordered_map<std::string, std::pair<Clock::time_point, Clock::time_point>> sent;
};

/// A thread that reads the notifications of its share of the connections.
struct ReaderThread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    /// What each block's transaction was (read from the first of its connections that reports
    /// the block).
    std::unordered_map<std::uint64_t, std::string> block_tx;
    std::size_t reads = 0;
    std::size_t bytes = 0;
    std::thread thread{[this] { io.run(); }};

    /// CPU seconds the thread has used.
    double cpu_seconds() {
        clockid_t clock{};
        timespec ts{};
        if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0)
            return 0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    void stop() {
        work.reset();
        io.stop();
        if (thread.joinable())
            thread.join();
    }
    ~ReaderThread() { stop(); }
};

/// A newHeads subscriber: records the block number of each notification and when it came.
/// `seen` and `closed` belong to its reader's thread until that thread has stopped; the atomics
/// are what others look at meanwhile.
struct Subscriber {
    explicit Subscriber(ReaderThread& r) : reader(r), ws(r.io) {}
    ReaderThread& reader;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> seen;
    std::size_t replies = 0;
    std::size_t other = 0;
    std::optional<std::string> closed;
    std::atomic<std::uint64_t> last_block{0};
    std::atomic<bool> ended{false};
};

std::optional<std::uint64_t> read_hex_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = at + key.size(); i < text.size(); ++i) {
        const int d = util::hex_digit_value(text[i]);
        if (d < 0)
            break;
        n = n * 16 + static_cast<std::uint64_t>(d);
    }
    return n;
}

void note_message(Subscriber& s, std::string_view text) {
    if (text.find("\"eth_subscription\"") == std::string_view::npos) {
        ++s.replies;
        return;
    }
    const auto number = read_hex_after(text, "\"number\":\"0x");
    if (!number) {
        ++s.other;
        return;
    }
    s.seen.emplace_back(*number, Clock::now());
    s.last_block.store(*number, std::memory_order_relaxed);
    if (!s.reader.block_tx.contains(*number)) {
        constexpr std::string_view key = "\"transactions\":[\"";
        const auto at = text.find(key);
        if (at != std::string_view::npos && at + key.size() + 66 <= text.size())
            s.reader.block_tx.emplace(*number, std::string(text.substr(at + key.size(), 66)));
    }
}

/// One unmasked frame from the server.
struct Frame {
    unsigned opcode = 0;
    std::string_view payload;
    unsigned close_code = 0;
};

/// The frame starting at `at` in `bytes`, if it is all there; moves `at` past it.
std::optional<Frame> next_frame(std::string_view bytes, std::size_t& at) {
    if (at + 2 > bytes.size())
        return std::nullopt;
    Frame frame;
    frame.opcode = static_cast<unsigned char>(bytes[at]) & 0x0fu;
    std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7fu;
    std::size_t head = 2;
    if (length >= 126) {
        const std::size_t width = length == 126 ? 2 : 8;
        if (at + 2 + width > bytes.size())
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < width; ++i)
            length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
        head += width;
    }
    if (at + head + length > bytes.size())
        return std::nullopt;
    frame.payload = bytes.substr(at + head, length);
    if (frame.opcode == 8 && length >= 2)
        frame.close_code = static_cast<unsigned>(static_cast<unsigned char>(frame.payload[0]) << 8 |
                                                 static_cast<unsigned char>(frame.payload[1]));
    at += head + length;
    return frame;
}

/// The answer to a ping (a client's frames are masked; a zero mask leaves the payload as it is).
std::string pong_frame(std::string_view payload) {
    std::string frame{'\x8a', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    return frame.append(payload);
}

asio::awaitable<void> subscribe(std::shared_ptr<Subscriber> s, unsigned short port, bool logs,
                                std::atomic<std::size_t>& ready) {
    co_await beast::get_lowest_layer(s->ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true));
    co_await s->ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    s->ws.text(true);
    const std::string heads =
        R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})";
    co_await s->ws.async_write(asio::buffer(heads), asio::use_awaitable);
    std::size_t wanted = 1;
    if (logs) {
        const std::string log_sub =
            R"({"jsonrpc":"2.0","id":2,"method":"eth_subscribe","params":["logs",{"address":"0x00000000000000000000000000000000000000aa"}]})";
        co_await s->ws.async_write(asio::buffer(log_sub), asio::use_awaitable);
        ++wanted;
    }
    // From here on the frames are read straight off the socket, many per read: the server's
    // frames are unmasked and a stream's per-message read costs the client more than the node
    // spends sending.
    auto& socket = beast::get_lowest_layer(s->ws).socket();
    std::string bytes;
    std::vector<char> chunk(256 * 1024);
    std::string pongs;
    bool counted = false;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            s->closed = s->closed.value_or(ec.message());
            break;
        }
        ++s->reader.reads;
        s->reader.bytes += n;
        bytes.append(chunk.data(), n);
        std::size_t at = 0;
        for (;;) {
            const auto frame = next_frame(bytes, at);
            if (!frame)
                break;
            if (frame->opcode == 8)
                s->closed = "close frame " + std::to_string(frame->close_code) + " \"" +
                            std::string(frame->payload.substr(
                                std::min<std::size_t>(2, frame->payload.size()))) +
                            "\"";
            else if (frame->opcode == 1)
                note_message(*s, frame->payload);
            else if (frame->opcode == 9)
                pongs += pong_frame(frame->payload);
        }
        bytes.erase(0, at);
        if (!pongs.empty()) {
            co_await asio::async_write(socket, asio::buffer(pongs),
                                       asio::as_tuple(asio::use_awaitable));
            pongs.clear();
        }
        if (!counted && s->replies >= wanted) {
            counted = true;
            ++ready;
        }
    }
    s->ended = true;
    if (!counted)
        ++ready;
}

/// A consumer that subscribes and then never reads, with a receive buffer as small as the
/// kernel allows: the node must drop it and not let it slow anyone else.
class SlowConsumer {
public:
    explicit SlowConsumer(unsigned short port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 1024;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("slow consumer cannot connect");
        send_all(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::read(m_fd, &c, 1) == 1)
            head += c;
        if (!head.starts_with("HTTP/1.1 101"))
            throw std::runtime_error("slow consumer not upgraded: " + head);
        // A masked text frame (mask 0: the payload goes as it is).
        const std::string sub =
            R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})";
        std::string frame{'\x81', static_cast<char>(0x80 | sub.size()), 0, 0, 0, 0};
        send_all(frame + sub);
    }
    ~SlowConsumer() { ::close(m_fd); }
    SlowConsumer(const SlowConsumer&) = delete;
    SlowConsumer& operator=(const SlowConsumer&) = delete;

    /// Reads what the node left for it until the connection ends (or a second of silence) and
    /// describes it: how many notifications, and the close frame if any.
    std::string drain() {
        timeval wait{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string bytes;
        char chunk[65536];
        bool ended = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0) {
                ended = n == 0 || errno == ECONNRESET;
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t frames = 0;
        std::string close = "no close frame";
        std::size_t at = 0;
        while (const auto frame = next_frame(bytes, at)) {
            if (frame->opcode == 1)
                ++frames;
            if (frame->opcode == 8)
                close = "close frame " + std::to_string(frame->close_code) + " \"" +
                        std::string(frame->payload.substr(
                            std::min<std::size_t>(2, frame->payload.size()))) +
                        "\"";
        }
        return std::to_string(frames) + " messages left readable, " + close +
               (ended ? ", connection closed by the node" : ", connection still open");
    }

private:
    void send_all(const std::string& data) {
        if (::write(m_fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("slow consumer write failed");
    }
    int m_fd = -1;
};

/// Waits until `done()` or the deadline (the work is on other threads).
template <class Done>
void wait_until(Done done, Clock::time_point deadline) {
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

asio::awaitable<void> sender(PhaseResult& result, const std::vector<SignedTx>& txs,
                             std::size_t first, std::size_t step, std::size_t rate,
                             unsigned short port, std::vector<double>& rtts,
                             std::atomic<std::size_t>& running) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
    asio::steady_timer timer(executor);
    beast::flat_buffer buffer;
    for (std::size_t i = first; i < txs.size(); i += step) {
        const auto due = result.start + std::chrono::microseconds(i * 1'000'000 / rate);
        if (due > Clock::now()) {
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
        }
        http::request<http::string_body> request{http::verb::post, "/", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        request.body() = txs[i].body;
        request.prepare_payload();
        const auto sent = Clock::now();
        co_await http::async_write(stream, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(stream, buffer, response, asio::use_awaitable);
        const auto replied = Clock::now();
        rtts.push_back(ms_between(sent, replied));
        if (response.body().find("\"result\"") == std::string::npos) {
            if (++result.refused <= 3)
                std::printf("  refused: %s\n", response.body().c_str());
        } else {
            result.sent.emplace(txs[i].hash, std::make_pair(sent, replied));
        }
    }
    --running;
}

/// Where the transfers are sent from: a thread of its own at normal priority, so that reading
/// notifications (on the main thread, at a lower one) never delays a submit or its timing.
struct SendThread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~SendThread() {
        work.reset();
        thread.join();
    }
};

PhaseResult drive(SendThread& send, NodeProcess& node, const Options& options,
                  const std::vector<SignedTx>& txs, const std::string& label,
                  const std::function<bool()>& settled = {}) {
    PhaseResult result;
    result.label = label;
    result.transfers = txs.size();
    std::vector<double> rtts;
    std::atomic<std::size_t> running = options.senders;
    const double cpu_before = node.cpu_seconds();
    result.start = Clock::now() + std::chrono::milliseconds(10);
    for (std::size_t s = 0; s < options.senders; ++s)
        asio::co_spawn(
            send.io,
            sender(result, txs, s, options.senders, options.rate, node.rpc_port, rtts, running),
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
    wait_until([&] { return running.load() == 0; }, Clock::time_point::max());
    result.seconds = ms_between(result.start, Clock::now()) / 1000;
    // With subscribers the cost of a transfer includes bringing it to every one of them.
    if (settled)
        wait_until(settled, Clock::now() + std::chrono::seconds(60));
    result.cpu_seconds = node.cpu_seconds() - cpu_before;
    std::sort(rtts.begin(), rtts.end());
    result.rtt_p50 = percentile(rtts, 50);
    result.rtt_p99 = percentile(rtts, 99);
    std::printf(
        "%s: %zu transfers at %.0f/s (offered %zu/s), %zu refused; submit round trip p50 "
        "%.2f ms p99 %.2f ms; node CPU %.1f us per transfer\n",
        label.c_str(), result.transfers, static_cast<double>(result.transfers) / result.seconds,
        options.rate, result.refused, result.rtt_p50, result.rtt_p99,
        result.cpu_seconds * 1e6 / static_cast<double>(result.transfers));
    std::fflush(stdout);
    return result;
}

Options parse(int argc, char** argv) {
    Options o;
    o.bin = bench::default_node_bin();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        const auto number = [&] { return static_cast<std::size_t>(std::stoull(value)); };
        if (key == "--conns")
            o.conns = number();
        else if (key == "--rate")
            o.rate = number();
        else if (key == "--seconds")
            o.seconds = number();
        else if (key == "--senders")
            o.senders = std::max<std::size_t>(1, number());
        else if (key == "--logs-every")
            o.logs_every = number();
        else if (key == "--nice")
            o.nice = std::stoi(value);
        else if (key == "--readers")
            o.readers = std::max<std::size_t>(1, number());
        else if (key == "--slow")
            o.slow = value != "0";
        else if (key == "--bin")
            o.bin = value;
        else
            throw std::invalid_argument("unknown option " + key);
    }
    return o;
}

int run(const Options& options) {
    char log_template[] = "/tmp/ws_subscriptions_bench_XXXXXX";
    const int log_fd = mkstemp(log_template);
    ::close(log_fd);
    const std::string log = log_template;
    NodeProcess node(options.bin, log);
    std::printf(
        "ws_subscriptions_bench: node pid %d on port %u; %zu connections (every %zuth also "
        "subscribed to logs), %zu transfers/s for %zu s over %zu senders, %zu reader threads, "
        "slow consumer %s; node output in %s\n",
        node.pid, node.rpc_port, options.conns, options.logs_every, options.rate, options.seconds,
        options.senders, options.readers, options.slow ? "on" : "off", log.c_str());

    // Each sender its own account, so that its nonces follow one another whatever order the
    // senders' requests are finalized in.
    std::vector<Signer> keys;
    std::vector<std::uint64_t> nonces(options.senders, 0);
    for (std::size_t s = 0; s < options.senders; ++s) {
        keys.emplace_back(static_cast<std::uint8_t>(0x21 + s));
        const std::string reply =
            post(node.rpc_port, "/evm/faucet",
                 R"({"to":")" + evmledger::addr_key(keys.back().address()) + R"("})");
        if (reply.find("\"success\":true") == std::string::npos)
            throw std::runtime_error("faucet refused: " + reply);
    }
    const auto recipient = evmledger_test::address("0x00000000000000000000000000000000000000bb");
    const std::size_t per_phase = options.rate * options.seconds;
    std::size_t next_id = 1;
    const auto sign_phase = [&] {
        std::vector<SignedTx> txs;
        txs.reserve(per_phase);
        for (std::size_t i = 0; i < per_phase; ++i) {
            const std::size_t s = i % options.senders;
            LegacyTx tx;
            tx.nonce = nonces[s]++;
            tx.gas_price = 1;
            tx.to = recipient;
            tx.value = 1;
            const util::Bytes raw = keys[s].sign(tx);
            const evm::Bytes32 hash = evm::keccak256(raw);
            txs.push_back({R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
                               R"(,"method":"eth_sendRawTransaction","params":["0x)" +
                               util::to_hex(raw) + "\"]}",
                           "0x" + util::to_hex(hash.bytes)});
        }
        return txs;
    };
    const auto warm_txs = sign_phase();
    const auto without_txs = sign_phase();
    const auto with_txs = sign_phase();

    SendThread send;
    // The readers may yield to the node (and to the senders); on a machine busy with other
    // work they then fall so far behind that the node drops them, so it is a choice.
    // (Threads made from here on, the readers', start with it.)
    if (options.nice != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), options.nice);
    std::vector<std::unique_ptr<ReaderThread>> readers;
    for (std::size_t r = 0; r < options.readers; ++r)
        readers.push_back(std::make_unique<ReaderThread>());
    drive(send, node, options, warm_txs, "warm-up");
    const PhaseResult without = drive(send, node, options, without_txs, "without subscribers");

    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::atomic<std::size_t> ready = 0;
    for (std::size_t i = 0; i < options.conns; ++i) {
        ReaderThread& reader = *readers[i % readers.size()];
        auto s = std::make_shared<Subscriber>(reader);
        subscribers.push_back(s);
        const bool logs = options.logs_every != 0 && i % options.logs_every == 0;
        asio::co_spawn(reader.io, subscribe(s, node.rpc_port, logs, ready),
                       [](std::exception_ptr e) {
                           if (e)
                               std::rethrow_exception(e);
                       });
        // A few at a time: the node's accept backlog is finite.
        if (i % 100 == 99)
            wait_until([&] { return ready > i; }, Clock::now() + std::chrono::seconds(30));
    }
    wait_until([&] { return ready == options.conns; }, Clock::now() + std::chrono::seconds(30));
    const std::size_t open = static_cast<std::size_t>(std::count_if(
        subscribers.begin(), subscribers.end(), [](const auto& s) { return !s->ended; }));
    std::optional<SlowConsumer> slow;
    if (options.slow)
        slow.emplace(node.rpc_port);
    std::printf("%zu of %zu connections subscribed%s\n", open, options.conns,
                options.slow ? ", plus one that never reads" : "");

    // The blocks of the loaded phase: from the next one to the last transfer's.
    const std::string before =
        post(node.rpc_port, "/", R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})");
    const std::uint64_t first = read_hex_after(before, "\"result\":\"0x").value_or(0) + 1;
    const std::uint64_t last = first + per_phase - 1;
    const auto all_seen = [&] {
        return std::all_of(subscribers.begin(), subscribers.end(), [&](const auto& s) {
            return s->ended || s->last_block.load(std::memory_order_relaxed) >= last;
        });
    };
    const auto reader_cpu = [&] {
        double sum = 0;
        for (auto& r : readers)
            sum += r->cpu_seconds();
        return sum;
    };
    const double readers_before = reader_cpu();
    const auto threads_before = node.thread_cpu();
    const PhaseResult with = drive(send, node, options, with_txs, "with subscribers", all_seen);
    const double readers_used = reader_cpu() - readers_before;
    const auto threads_after = node.thread_cpu();
    // The readers' threads stop here: what they recorded is read below.
    std::size_t reads = 0, bytes_read = 0;
    std::unordered_map<std::uint64_t, std::string> block_tx;
    for (auto& r : readers) {
        r->stop();
        reads += r->reads;
        bytes_read += r->bytes;
        block_tx.insert(r->block_tx.begin(), r->block_tx.end());
    }
    const double with_seconds = ms_between(with.start, Clock::now()) / 1000;

    std::vector<double> from_reply, from_send;
    std::size_t complete = 0, notifications = 0;
    for (const auto& s : subscribers) {
        bool in_order = !s->closed;
        std::uint64_t expect = first;
        for (const auto& [block, at] : s->seen) {
            if (block < first)
                continue;
            ++notifications;
            in_order = in_order && block == expect++;
            const auto tx = block_tx.find(block);
            if (tx == block_tx.end())
                continue;
            const auto sent = with.sent.find(tx->second);
            if (sent == with.sent.end())
                continue;
            from_send.push_back(ms_between(sent->second.first, at));
            from_reply.push_back(ms_between(sent->second.second, at));
        }
        if (in_order && expect == last + 1)
            ++complete;
    }
    std::sort(from_reply.begin(), from_reply.end());
    std::sort(from_send.begin(), from_send.end());
    std::printf(
        "notification latency over %zu notifications, from the submit's reply: p50 %.2f "
        "ms p99 %.2f ms max %.2f ms (goal p99 < 50 ms); from its send: p50 %.2f ms p99 "
        "%.2f ms\n",
        from_reply.size(), percentile(from_reply, 50), percentile(from_reply, 99),
        from_reply.empty() ? 0.0 : from_reply.back(), percentile(from_send, 50),
        percentile(from_send, 99));
    std::printf("connections that saw every block %llu..%llu exactly once, in order: %zu of %zu\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                complete, subscribers.size());
    const double tx_without = without.cpu_seconds / static_cast<double>(without.transfers);
    const double tx_with = with.cpu_seconds / static_cast<double>(with.transfers);
    std::printf(
        "finalize cost with/without subscribers: transfers/s %.2fx, submit p50 %.2fx, p99 "
        "%.2fx, node CPU per transfer %.2fx (goal within 1.2x)\n",
        without.seconds / with.seconds, with.rtt_p50 / without.rtt_p50,
        with.rtt_p99 / without.rtt_p99, tx_with / tx_without);
    if (notifications > 0)
        std::printf(
            "node CPU per notification: %.2f us (extra CPU over %zu notifications)\n",
            (with.cpu_seconds - without.cpu_seconds) * 1e6 / static_cast<double>(notifications),
            notifications);
    std::printf(
        "node CPU with subscribers by thread (%.1f s until every connection had the last "
        "block):",
        with_seconds);
    for (const auto& [name, after] : threads_after) {
        const auto before_it = threads_before.find(name);
        const double used = after - (before_it == threads_before.end() ? 0 : before_it->second);
        if (used >= 0.005)
            std::printf(" %s %.2f s (%.0f%% of a core)", name.c_str(), used,
                        100 * used / with_seconds);
    }
    std::printf("\n");
    std::printf(
        "readers (%zu threads): CPU %.2f s (%.0f%% of a core), %.0f reads/s, %.1f MB/s, %.0f "
        "notifications/s, %.2f us CPU per notification\n",
        readers.size(), readers_used, 100 * readers_used / with_seconds,
        static_cast<double>(reads) / with_seconds,
        static_cast<double>(bytes_read) / with_seconds / 1e6,
        static_cast<double>(notifications) / with_seconds,
        notifications == 0 ? 0.0 : readers_used * 1e6 / static_cast<double>(notifications));
    std::map<std::string, std::size_t> closes;
    for (const auto& s : subscribers)
        if (s->closed)
            ++closes[*s->closed];
    for (const auto& [why, count] : closes)
        std::printf("closed by the node: %zu connections: %s\n", count, why.c_str());
    if (slow) {
        const std::string output = node.output();
        const auto line = output.find("fell behind");
        std::printf(
            "slow consumer: %s; %s; others still open: %zu of %zu\n",
            line == std::string::npos ? "NOT dropped by the node" : "dropped by the node",
            slow->drain().c_str(),
            static_cast<std::size_t>(std::count_if(subscribers.begin(), subscribers.end(),
                                                   [](const auto& s) { return !s->closed; })),
            subscribers.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_main("ws_subscriptions_bench", [&] { return run(parse(argc, argv)); });
}
