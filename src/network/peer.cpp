#include "network/peer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>

#include "network/line_framer.hpp"
#include "network/listener.hpp"
#include "network/node.hpp"
#include "network/runtime.hpp"
#include "util/utf8.hpp"

namespace network {

namespace {

using asio::ip::tcp;

void log(std::string_view line) {
    blockchain::log_to_stdout(line);
}

/// The line bound: VANTOREL_PEER_MAX_LINE_BYTES when set to a positive number (tests use a small
/// one), otherwise kDefaultMaxLineBytes. Read once.
std::size_t max_line_bytes() {
    static const std::size_t limit = [] {
        const char* setting = std::getenv("VANTOREL_PEER_MAX_LINE_BYTES");
        return max_line_bytes_from(setting ? std::optional<std::string_view>(setting)
                                           : std::nullopt);
    }();
    return limit;
}

/// Whether this node speaks block sync: on unless VANTOREL_PEER_BLOCK_SYNC is "0" or "off" (for
/// running a node that speaks only NewBlock, RequestChain and ChainResponse). Read once.
bool block_sync_enabled() {
    static const bool enabled = [] {
        const char* setting = std::getenv("VANTOREL_PEER_BLOCK_SYNC");
        const std::string_view text = setting ? setting : "";
        return text != "0" && text != "off";
    }();
    return enabled;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

/// Sends waiting on one connection beyond which the peer is taken to be flooding us.
constexpr std::size_t kMaxPendingSends = 1024;

/// What the tasks of one connection share. Everything here is used on the connection's strand.
struct Connection {
    Connection(std::shared_ptr<SharedState> s, std::uint64_t number, asio::any_io_executor ex)
        : state(std::move(s)), peer(number), strand(std::move(ex)) {}

    std::shared_ptr<SharedState> state;
    const std::uint64_t peer;
    const asio::any_io_executor strand;
    /// Held by the one task that is sending this connection's replies and relays; the others
    /// wait for it in the order they were queued.
    AsyncMutex send_slot;
    /// Send tasks queued and not yet finished.
    std::size_t pending = 0;
    /// False once the connection has ended.
    bool open = true;
    /// The peer has sent a block-sync message, so it gets those rather than chain requests.
    bool speaks_sync = false;
    SyncSession session;
};

/// One queued send task: our chain to the peer (copied only when its turn comes, so queued
/// answers hold no copies), or messages decided when their line was handled.
asio::awaitable<void> run_sends(std::shared_ptr<Connection> c, std::vector<Outgoing> sends,
                                bool answer_chain) {
    auto slot = co_await c->send_slot.lock();
    if (answer_chain) {
        Reaction r;
        {
            auto chain = co_await c->state->chain.lock();
            r = answer_chain_request(chain->store, c->peer);
        }
        for (const auto& line : r.log)
            log(line);
        sends = std::move(r.sends);
    }
    co_await deliver(*c->state, c->peer, std::move(sends));
    --c->pending;
}

/// Queues a send task and returns at once: the connection goes on reading while its replies
/// and relays are written. A reader that waited for its own writes could wait for ever: nodes
/// writing to each other (a ring of them, say) would each wait for the other to read. The
/// tasks run one at a time, in order. False when the peer has let too many pile up.
bool queue_sends(const std::shared_ptr<Connection>& c, std::vector<Outgoing> sends,
                 bool answer_chain = false) {
    if (sends.empty() && !answer_chain)
        return true;
    if (c->pending >= kMaxPendingSends) {
        log("[net] peer " + std::to_string(c->peer) + " has " + std::to_string(c->pending) +
            " sends waiting, dropping the connection\n");
        return false;
    }
    ++c->pending;
    auto task = run_sends(c, std::move(sends), answer_chain);
    asio::co_spawn(c->strand, std::move(task), LogFailure{"peer send"});
    return true;
}

/// Opens the conversation: our Status, and when the peer has not spoken block sync within
/// kSyncFallbackWait, the chain request every peer understands.
asio::awaitable<void> greet(std::shared_ptr<Connection> c) {
    Status status;
    {
        auto chain = co_await c->state->chain.lock();
        status = status_of(chain->store);
    }
    log("[net] sending Status to new peer " + std::to_string(c->peer) + "\n");
    std::vector<Outgoing> first;
    first.push_back({Audience::sender, std::move(status)});
    queue_sends(c, std::move(first));

    asio::steady_timer timer(c->strand);
    timer.expires_after(kSyncFallbackWait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!c->open || c->speaks_sync)
        co_return;
    log("[net] sending initial RequestChain to new peer " + std::to_string(c->peer) + "\n");
    std::vector<Outgoing> request;
    request.push_back({Audience::sender, RequestChain{}});
    queue_sends(c, std::move(request));
}

/// Handles one received line. False when the line ends the connection (it is not UTF-8, or the
/// peer does not read what we send).
asio::awaitable<bool> take_line(const std::shared_ptr<Connection>& c, std::string line) {
    if (!util::is_valid_utf8(line))
        co_return false;
    auto message = decode_line(line, block_sync_enabled() ? Dialect::block_sync : Dialect::basic);
    if (!message) {
        log("[net] malformed message from peer " + std::to_string(c->peer) + ": " +
            message.error() + "\n");
        co_return true;
    }
    if (!*message)
        co_return true;
    if (is_sync_message(**message))
        c->speaks_sync = true;
    // A peer that speaks block sync asks for our whole chain only because our Status reached
    // it after its wait ran out (a busy node reads and answers late). Our Status lets it fetch
    // what it lacks in batches instead: the same outcome without moving the whole chain.
    if (std::holds_alternative<RequestChain>(**message) && c->speaks_sync) {
        Status status;
        {
            auto chain = co_await c->state->chain.lock();
            status = status_of(chain->store);
        }
        log("[chain] peer " + std::to_string(c->peer) +
            " speaks block sync and requested our chain, sending our Status instead (height " +
            std::to_string(status.height) + ")\n");
        std::vector<Outgoing> reply;
        reply.push_back({Audience::sender, std::move(status)});
        co_return queue_sends(c, std::move(reply));
    }
    // A chain request is answered with the chain as it is when the answer goes out.
    if (std::holds_alternative<RequestChain>(**message)) {
        std::vector<Outgoing> none;
        co_return queue_sends(c, std::move(none), true);
    }
    auto sends = co_await handle_message(*c->state, c->peer, std::move(**message),
                                         c->speaks_sync ? &c->session : nullptr);
    co_return queue_sends(c, std::move(sends));
}

/// Lines at least this long are followed by handing freed memory back to the system.
constexpr std::size_t kTrimAfterLineBytes = std::size_t{1} << 20;

/// Reads and handles lines until the stream ends, fails, carries bytes that are not UTF-8 or a
/// line past the bound.
asio::awaitable<void> read_lines(const std::shared_ptr<Connection>& c, tcp::socket& socket) {
    LineFramer framer(max_line_bytes());
    std::array<char, 8192> buffer{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A last line without a line feed still counts when the peer closes cleanly.
            if (ec == asio::error::eof) {
                std::string rest = framer.take_rest();
                co_await take_line(c, std::move(rest));
            }
            co_return;
        }
        framer.push(std::string_view(buffer.data(), n));
        for (;;) {
            auto line = framer.next_line();
            if (!line) {
                log("[net] peer " + std::to_string(c->peer) + " sent a " + line.error() +
                    ", dropping the connection\n");
                co_return;
            }
            if (!*line)
                break;
            std::string text = std::move(**line);
            const bool long_line = text.size() >= kTrimAfterLineBytes;
            const bool open = co_await take_line(c, std::move(text));
            // A long line's freed buffers and parsed values go back to the system, so the next
            // long line starts from where this one did instead of on top of it.
            if (long_line)
                ::malloc_trim(0);
            if (!open)
                co_return;
        }
    }
}

/// Connects `socket` to "host:port", trying every resolved address in turn.
asio::awaitable<util::Status> connect_to(tcp::socket& socket, const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        co_return util::fail("invalid socket address");
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(socket.get_executor());
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error)
        co_return util::fail(resolve_error.message());
    if (endpoints.empty())
        co_return util::fail("could not resolve to any address");
    auto [connect_error, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error)
        co_return util::fail(connect_error.message());
    co_return util::Status{};
}

}  // namespace

std::chrono::seconds next_redial_delay(std::chrono::seconds current) {
    return std::min(current * 2, kMaxRedialDelay);
}

asio::awaitable<void> deliver(SharedState& state, std::uint64_t peer, std::vector<Outgoing> sends) {
    for (auto& send : sends) {
        std::string line = encode_line(send.message);
        switch (send.to) {
            case Audience::sender:
                co_await send_line(state, peer, std::move(line));
                break;
            case Audience::all_but_sender: {
                const std::optional<std::uint64_t> except = peer;
                co_await broadcast_line(state, std::move(line), except);
                break;
            }
            case Audience::everyone: {
                const std::optional<std::uint64_t> nobody;
                co_await broadcast_line(state, std::move(line), nobody);
                break;
            }
        }
    }
}

asio::awaitable<void> handle_connection(std::shared_ptr<SharedState> state,
                                        std::shared_ptr<tcp::socket> socket) {
    const auto strand = co_await asio::this_coro::executor;
    auto c = std::make_shared<Connection>(state, state->next_peer_id.fetch_add(1), strand);
    const std::string number = std::to_string(c->peer);
    {
        auto handle = std::make_shared<PeerHandle>(socket);
        auto peers = co_await state->peers.lock();
        peers->emplace(c->peer, std::move(handle));
    }
    if (block_sync_enabled()) {
        asio::co_spawn(strand, greet(c), LogFailure{"peer greeting"});
    } else {
        log("[net] sending initial RequestChain to new peer " + number + "\n");
        std::vector<Outgoing> first;
        first.push_back({Audience::sender, RequestChain{}});
        queue_sends(c, std::move(first));
    }

    co_await read_lines(c, *socket);
    c->open = false;

    {
        // Writes to a peer happen only under `peers` while it is listed, so once it is removed
        // nothing writes to the socket any more and it can be closed here.
        auto peers = co_await state->peers.lock();
        peers->erase(c->peer);
    }
    log("[net] peer " + number + " disconnected\n");
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

asio::awaitable<void> start_listener(std::shared_ptr<SharedState> state, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    auto listening = listen_on(executor, port);
    if (!listening) {
        std::fprintf(stderr, "failed to bind listen port %u (P2P): %s\n", unsigned{port},
                     listening.error().c_str());
        co_return;
    }
    tcp::acceptor acceptor = std::move(*listening);
    log("[net] listening on 0.0.0.0:" + std::to_string(port) + "\n");

    asio::steady_timer pause(executor);
    for (;;) {
        // Every connection gets a strand of its own: its reads and the writes other tasks start
        // on it never run on two threads at once.
        const asio::any_io_executor strand = asio::make_strand(executor);
        auto [accept_error, socket] =
            co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (accept_error) {
            // Out of file descriptors, for instance: pause rather than spin.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code remote_error;
        const auto remote = socket.remote_endpoint(remote_error);
        log("[net] inbound connection from " +
            (remote_error ? std::string("an unknown address") : endpoint_text(remote)) + "\n");
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        auto task = handle_connection(state, shared);
        asio::co_spawn(shared->get_executor(), std::move(task), LogFailure{"peer connection"});
    }
}

asio::awaitable<void> maintain_peer_connection(std::shared_ptr<SharedState> state,
                                               std::string address) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto delay = kFirstRedialDelay;
    for (;;) {
        const asio::any_io_executor strand = asio::make_strand(executor);
        auto socket = std::make_shared<tcp::socket>(strand);
        const auto connected = co_await connect_to(*socket, address);
        if (!connected) {
            log("[net] could not connect to " + address + ": " + connected.error() +
                " (retrying in " + std::to_string(delay.count()) + "s)\n");
        } else {
            log("[net] connected out to " + address + "\n");
            delay = kFirstRedialDelay;
            auto task = handle_connection(state, socket);
            auto running =
                asio::co_spawn(strand, std::move(task), asio::as_tuple(asio::use_awaitable));
            auto [failure] = co_await std::move(running);
            LogFailure{"peer connection"}(failure);
            log("[net] connection to " + address + " lost, will redial in " +
                std::to_string(delay.count()) + "s\n");
        }
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
        delay = next_redial_delay(delay);
    }
}

}  // namespace network
