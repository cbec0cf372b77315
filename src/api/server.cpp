#include "api/server.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/strand.hpp>

#include <unistd.h>

#include "api/beast.hpp"
#include "api/notification_log.hpp"
#include "api/turn.hpp"
#include "api/websocket.hpp"
#include "network/listener.hpp"
#include "network/runtime.hpp"
#include "util/utf8.hpp"

namespace api {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

/// How long a refused connection is drained before it is closed, so that the client reads the
/// refusal instead of a reset caused by its unread upload.
constexpr auto kLingerTime = 1s;

/// How far below the runtime's priority the WebSocket thread runs: a request's answer goes
/// before notifications when the cores are busy.
constexpr int kWebSocketNiceness = 5;

/// The status line and headers of `reply`, with a plain-text content type when it sets none.
template <typename Body>
void set_head(http::response<Body>& response, const Reply& reply, unsigned version,
              bool keep_alive) {
    response.version(version);
    response.result(reply.status);
    response.set(http::field::server, "vantorel-chain");
    bool has_type = false;
    for (const auto& [name, value] : reply.headers) {
        response.set(name, value);
        has_type = has_type || beast::iequals(name, "Content-Type");
    }
    if (!has_type)
        response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(keep_alive);
}

/// A reply body on its way out in chunked framing: the framed bytes of the current piece and how
/// many of them have been sent.
struct ChunkedSender {
    BodyPieces pieces;
    std::string framed;
    std::size_t sent = 0;
    /// The last (empty) chunk is framed: once `framed` is sent, the body is complete.
    bool finished = false;

    /// Makes the next piece and frames it as a chunk ("<hex size>\r\n<piece>\r\n"), followed by
    /// the last chunk ("0\r\n\r\n") when it is the final one. The piece is made in place after
    /// room for its size line, so its bytes are never copied.
    void frame_next() {
        static constexpr std::size_t kSizeRoom = 2 * sizeof(std::size_t) + 2;
        framed.assign(kSizeRoom, '\0');
        const bool more = pieces(framed);
        const std::size_t size = framed.size() - kSizeRoom;
        sent = kSizeRoom;
        if (size > 0) {
            char line[kSizeRoom + 1];
            const int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
            sent = kSizeRoom - static_cast<std::size_t>(length);
            std::memcpy(framed.data() + sent, line, static_cast<std::size_t>(length));
            framed += "\r\n";
        }
        if (!more) {
            framed += "0\r\n\r\n";
            finished = true;
        }
    }
};

/// Runs on the background thread: makes pieces and sends them through `fd` without blocking
/// until the body is out (no error), the socket's buffer is full (would_block) or the send
/// fails. Between pieces it lets the other long replies have the thread.
asio::awaitable<error_code> send_pieces_now(int fd, ChunkedSender& sender) {
    const auto background = co_await asio::this_coro::executor;
    for (;;) {
        if (sender.sent == sender.framed.size()) {
            if (sender.finished)
                co_return error_code{};
            sender.frame_next();
            continue;
        }
        const ssize_t n = ::send(fd, sender.framed.data() + sender.sent,
                                 sender.framed.size() - sender.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                co_return error_code(asio::error::would_block);
            co_return error_code(errno, boost::system::system_category());
        }
        sender.sent += static_cast<std::size_t>(n);
        if (sender.sent == sender.framed.size() && !sender.finished)
            co_await asio::post(background, asio::use_awaitable);
    }
}

/// Writes a reply made in pieces with chunked framing. The pieces are made and sent by the
/// background thread, one at a time, so the connection holds one piece at a time and the
/// processor goes to requests first; this task (on the connection's strand) only waits for
/// room in the socket's buffer when the client reads more slowly than the pieces are made.
asio::awaitable<error_code> write_pieces(tcp::socket& socket, Reply reply, unsigned version,
                                         bool keep_alive, const asio::any_io_executor& background) {
    http::response<http::empty_body> response;
    set_head(response, reply, version, keep_alive);
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer(response);
    if (auto [ec, n] = co_await http::async_write_header(socket, serializer,
                                                         asio::as_tuple(asio::use_awaitable));
        ec)
        co_return ec;
    ChunkedSender sender;
    sender.pieces = std::move(reply.pieces);
    for (;;) {
        // Named, not a temporary of the co_await expression: GCC 12 can destroy those twice.
        auto job = asio::co_spawn(background, send_pieces_now(socket.native_handle(), sender),
                                  asio::use_awaitable);
        const error_code sent = co_await std::move(job);
        if (sent != asio::error::would_block)
            co_return sent;
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return ec;
    }
}

asio::awaitable<void> make_whole_now(Reply& reply) {
    make_whole(reply);
    co_return;
}

/// The whole body of `reply`, its pieces made on the background thread.
asio::awaitable<void> make_whole_in_background(Reply& reply,
                                               const asio::any_io_executor& background) {
    if (!reply.pieces)
        co_return;
    auto job = asio::co_spawn(background, make_whole_now(reply), asio::use_awaitable);
    co_await std::move(job);
}

/// Writes `reply`. With `head_only` only the status line and headers go out (a HEAD request).
asio::awaitable<error_code> write_reply(tcp::socket& socket, Reply reply, unsigned version,
                                        bool keep_alive, bool head_only,
                                        const asio::any_io_executor& background) {
    if (reply.pieces && version >= 11 && !head_only) {
        // Named, not a temporary of the co_await expression: GCC 12 can destroy those twice.
        auto job = write_pieces(socket, std::move(reply), version, keep_alive, background);
        co_return co_await std::move(job);
    }
    // An HTTP/1.0 client cannot read chunked framing: it gets the whole body with its length.
    {
        auto job = make_whole_in_background(reply, background);
        co_await std::move(job);
    }
    http::response<http::string_body> response;
    set_head(response, reply, version, keep_alive);
    response.body() = std::move(reply.body);
    response.prepare_payload();

    if (head_only) {
        http::response_serializer<http::string_body> serializer(response);
        auto [ec, n] = co_await http::async_write_header(socket, serializer,
                                                         asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    auto [ec, n] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

/// Answers a request the server will not read to its end, then closes the connection after
/// draining what the client still sends (bounded by kLingerTime).
asio::awaitable<void> refuse(tcp::socket& socket, Reply reply, unsigned version) {
    // An error reply: never made in pieces.
    co_await write_reply(socket, std::move(reply), version, false, false, socket.get_executor());
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // The socket's executor is the connection's strand, so the timer handler never runs at the
    // same time as the reads below. `finished` keeps a handler that fires after the last read
    // from touching the socket once this frame (and the socket with it) may be gone.
    auto finished = std::make_shared<bool>(false);
    asio::steady_timer deadline(socket.get_executor(), kLingerTime);
    deadline.async_wait([&socket, finished](error_code ec) {
        if (!ec && !*finished) {
            error_code cancel_error;
            socket.cancel(cancel_error);
        }
    });
    std::array<char, 16384> sink{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
    }
    *finished = true;
    deadline.cancel();
}

Reply too_large_body() {
    return json_error(413,
                      "request body too large (limit " + std::to_string(kMaxBodyBytes) + " bytes)");
}

bool expects_continue(const http::request<http::string_body>& header) {
    const auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

/// Reads requests from one connection one after another, has each answered in its turn and
/// writes the reply, until the client closes, breaks the exchange or upgrades to a WebSocket.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<WebSocketHost> host) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxBodyBytes);

        auto [read_error, header_bytes] = co_await http::async_read_header(
            socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_error == http::error::header_limit) {
            co_await refuse(socket,
                            json_error(431, "request header too large (limit " +
                                                std::to_string(kMaxHeaderBytes) + " bytes)"),
                            11);
            co_return;
        }
        if (read_error == http::error::body_limit) {
            co_await refuse(socket, too_large_body(), parser.get().version());
            co_return;
        }
        if (read_error == http::error::end_of_stream || read_error == http::error::partial_message)
            co_return;
        if (read_error) {
            // Malformed HTTP gets a reply; a broken socket does not.
            if (read_error.category() == http::make_error_code(http::error::bad_target).category())
                co_await refuse(socket, json_error(400, "bad request: " + read_error.message()),
                                11);
            co_return;
        }

        const unsigned version = parser.get().version();
        if (!parser.is_done()) {
            if (expects_continue(parser.get()) && version >= 11) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
            }
            auto [body_error, body_bytes] = co_await http::async_read(
                socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (body_error == http::error::body_limit) {
                co_await refuse(socket, too_large_body(), version);
                co_return;
            }
            if (body_error)
                co_return;
        }

        http::request<http::string_body> message = parser.release();
        if (is_websocket_upgrade(message)) {
            // The connection moves to the WebSocket thread, with a strand of its own there.
            error_code moved;
            const auto protocol = socket.local_endpoint(moved).protocol();
            const auto handle = socket.release(moved);
            if (moved)
                co_return;
            ConnectionStrand ws_strand = asio::make_strand(host->executor);
            tcp::socket ws_socket(ws_strand);
            ws_socket.assign(protocol, handle, moved);
            if (moved) {
                ::close(handle);
                co_return;
            }
            serve_websocket(std::move(ws_socket), std::move(ws_strand), std::move(message), host);
            co_return;
        }
        const bool keep_alive = message.keep_alive();
        const bool head_only = message.method_string() == "HEAD";
        Request request{std::string(message.method_string()), std::string(message.target()),
                        std::move(message.body())};
        if (!util::is_valid_utf8(request.body))
            request.body.clear();

        Reply reply = co_await answer_in_turn(*host->turns, std::move(request));
        const error_code write_error =
            co_await write_reply(socket, std::move(reply), version, keep_alive, head_only,
                                 host->turns->context.background);
        if (write_error || !keep_alive)
            break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_connections(tcp::acceptor acceptor,
                                         std::shared_ptr<WebSocketHost> host) {
    const auto executor = acceptor.get_executor();
    for (;;) {
        // Each connection gets its own strand: its task and its timers never run in parallel.
        ConnectionStrand strand = asio::make_strand(executor);
        auto [ec, socket] =
            co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            // Out of descriptors or similar: pause instead of spinning on the error.
            asio::steady_timer pause(executor, 50ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(socket), host),
                       network::LogFailure{"HTTP connection"});
    }
}

}  // namespace

ApiServer::ApiServer(std::shared_ptr<NotificationLog> log,
                     std::unique_ptr<network::Runtime> websockets)
    : m_log(std::move(log)), m_websockets(std::move(websockets)) {}

ApiServer::~ApiServer() {
    stop();
}

void ApiServer::stop() {
    m_log->close();
    m_websockets->stop_and_join();
}

std::unique_ptr<ApiServer> start_api(std::uint16_t port,
                                     std::shared_ptr<network::SharedState> state,
                                     network::Runtime& runtime, WebSocketLimits limits,
                                     std::shared_ptr<evmledger::DecodeCache> decode_cache) {
    auto listening = network::listen_on(runtime.executor(), port);
    if (!listening) {
        std::fprintf(stderr, "failed to bind RPC port: %s\n", listening.error().c_str());
        return nullptr;
    }
    tcp::acceptor acceptor = std::move(*listening);
    const std::string announce = "[api] RPC listening on 0.0.0.0:" + std::to_string(port) + "\n";
    std::fputs(announce.c_str(), stdout);
    std::fflush(stdout);

    auto json_rpc = std::make_shared<JsonRpcNode>();
    json_rpc->decode_cache = std::move(decode_cache);
    auto host = std::make_shared<WebSocketHost>();
    host->limits = limits;
    host->turns = std::make_shared<RequestTurns>();
    host->turns->context = ApiContext{std::move(state), runtime.executor(),
                                      runtime.background_executor(), std::move(json_rpc)};
    const ApiContext& context = host->turns->context;
    // One thread is plenty for the WebSocket connections: a notification is a shared frame plus
    // its subscription's tail, and each connection makes one gather write per delivery tick.
    auto websockets = std::make_unique<network::Runtime>(1, "websocket", kWebSocketNiceness,
                                                         network::Runtime::Background::none);
    host->executor = websockets->executor();
    auto log = std::make_shared<NotificationLog>(host->executor, limits.max_queued_bytes,
                                                 limits.delivery_tick);
    host->hub =
        std::make_shared<SubscriptionHub>(context.state, context.json_rpc, context.runtime, log);
    host->hub->start();
    asio::co_spawn(context.runtime, accept_connections(std::move(acceptor), std::move(host)),
                   network::LogFailure{"HTTP listener"});
    return std::make_unique<ApiServer>(std::move(log), std::move(websockets));
}

}  // namespace api
