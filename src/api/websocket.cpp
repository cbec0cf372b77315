#include "api/websocket.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/beast/websocket.hpp>

#include "network/runtime.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace api {

namespace {

namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

/// The most a WebSocket connection's kernel send buffer holds.
constexpr std::size_t kMaxSocketSendBuffer = 256 * 1024;

/// While set, the kernel gathers what is written into full segments instead of sending each
/// message on its own: a burst of notifications costs the client one wake-up, not one each.
using TcpCork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

std::string json_text(std::string_view text) {
    std::string out;
    util::json::append_string(out, text);
    return out;
}

/// One accepted WebSocket connection: reads messages one at a time and has each answered in its
/// turn, writes replies and notifications in order, and keeps the queue of what waits
/// to be written within its limit.
class Session final : public NotificationSink,
                      public JsonRpcSession,
                      public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ConnectionStrand strand, std::shared_ptr<WebSocketHost> host)
        : m_ws(std::move(socket)), m_strand(std::move(strand)), m_host(std::move(host)) {}

    asio::awaitable<void> run(http::request<http::string_body> upgrade);

    void deliver(std::vector<Notification> messages) override;

    asio::awaitable<std::optional<std::string>> answer(network::SharedState& state,
                                                       const JsonRpcRequest& request) override;

private:
    /// A reply (its text) or a notification (its shared pieces).
    struct Outgoing {
        std::string text;
        Notification notification;
        bool is_notification() const { return notification.result != nullptr; }
        std::size_t size() const { return is_notification() ? notification.size() : text.size(); }
    };
    /// On the strand: queues one text for writing (a notification goes behind a reply still
    /// being worked out).
    void enqueue(Outgoing message);
    void flush_held();
    asio::awaitable<void> write_queued();
    /// On the strand: gives up on a client that does not read fast enough.
    void drop_lagging();

    websocket::stream<beast::tcp_stream> m_ws;
    ConnectionStrand m_strand;
    std::shared_ptr<WebSocketHost> m_host;

    // Strand only.
    std::deque<Outgoing> m_outbox;
    /// Notifications that came while a request was being answered: they go out after its reply,
    /// so that a subscription's id always reaches the client before its first notification.
    std::vector<Outgoing> m_held;
    /// Wakes the reader when the replies waiting to be written fall back within the limit.
    asio::steady_timer m_drained{m_strand};
    std::size_t m_reply_bytes = 0;
    bool m_writing = false;
    bool m_in_request = false;
    bool m_closing = false;

    /// Bytes of notifications not yet written. Replies are not counted: a client that does
    /// not read them only stops being read from (see run()).
    std::atomic<std::size_t> m_queued{0};
    std::atomic<bool> m_lagging{false};

    std::mutex m_subscriptions_mutex;
    std::size_t m_subscriptions = 0;
};

asio::awaitable<void> Session::run(http::request<http::string_body> upgrade) {
    auto self = shared_from_this();
    const WebSocketLimits& limits = m_host->limits;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.close_timeout;
    timeouts.idle_timeout = limits.idle_timeout;
    timeouts.keep_alive_pings = true;
    m_ws.set_option(timeouts);
    m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "vantorel-chain");
    }));
    m_ws.read_message_max(limits.max_message_bytes);
    // The kernel's send buffer would otherwise grow to megabytes for a client that reads
    // slowly, hiding it from the queue limit and holding that much memory per connection.
    error_code ignored;
    beast::get_lowest_layer(m_ws).socket().set_option(
        asio::socket_base::send_buffer_size(
            static_cast<int>(std::min<std::size_t>(limits.max_queued_bytes, kMaxSocketSendBuffer))),
        ignored);

    auto [accept_error] = co_await m_ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (!accept_error) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [read_error, n] =
                co_await m_ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (read_error || m_closing)
                break;
            std::string body = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (!util::is_valid_utf8(body))
                body.clear();
            m_in_request = true;
            // Named, not temporaries of the co_await expression: GCC 12 can destroy those twice.
            Request request{"POST", "/", std::move(body)};
            auto answered = answer_in_turn(*m_host->turns, std::move(request), this);
            Reply reply = co_await std::move(answered);
            m_in_request = false;
            if (m_closing)
                break;
            m_reply_bytes += reply.body.size();
            enqueue(Outgoing{std::move(reply.body), {}});
            flush_held();
            // The next request waits until the client has taken its replies.
            while (m_reply_bytes > limits.max_queued_bytes && !m_closing) {
                m_drained.expires_at(asio::steady_timer::time_point::max());
                co_await m_drained.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
    }
    m_host->hub->remove_all(this);
    m_host->connections.fetch_sub(1);
    m_closing = true;
    // Whatever is still queued is never written: a closing handshake may still be under way
    // (drop_lagging), and its timer closes the socket in the end.
    m_outbox.clear();
    m_held.clear();
    if (!m_lagging) {
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }
}

void Session::deliver(std::vector<Notification> messages) {
    if (m_lagging.load())
        return;
    std::size_t bytes = 0;
    for (const auto& m : messages)
        bytes += m.size();
    const std::size_t queued = m_queued.fetch_add(bytes) + bytes;
    auto self = shared_from_this();
    if (queued > m_host->limits.max_queued_bytes) {
        asio::post(m_strand, [self] { self->drop_lagging(); });
        return;
    }
    asio::post(m_strand, [self, messages = std::move(messages)]() mutable {
        for (auto& m : messages)
            self->enqueue(Outgoing{{}, std::move(m)});
    });
}

void Session::enqueue(Outgoing message) {
    if (m_closing)
        return;
    if (m_in_request && message.is_notification()) {
        m_held.push_back(std::move(message));
        return;
    }
    m_outbox.push_back(std::move(message));
    if (!m_writing) {
        m_writing = true;
        asio::co_spawn(m_strand, write_queued(), network::LogFailure{"WebSocket write"});
    }
}

void Session::flush_held() {
    std::vector<Outgoing> held = std::move(m_held);
    m_held.clear();
    for (auto& m : held)
        enqueue(std::move(m));
}

asio::awaitable<void> Session::write_queued() {
    auto self = shared_from_this();
    auto& socket = beast::get_lowest_layer(m_ws).socket();
    error_code ignored;
    bool corked = false;
    while (!m_outbox.empty() && !m_closing) {
        if (!corked && m_outbox.size() > 1) {
            socket.set_option(TcpCork(true), ignored);
            corked = true;
        }
        Outgoing message = std::move(m_outbox.front());
        m_outbox.pop_front();
        m_ws.text(true);
        error_code ec;
        if (message.is_notification()) {
            auto [write_error, n] = co_await m_ws.async_write(message.notification.buffers(),
                                                              asio::as_tuple(asio::use_awaitable));
            ec = write_error;
            m_queued -= message.size();
        } else {
            auto [write_error, n] = co_await m_ws.async_write(asio::buffer(message.text),
                                                              asio::as_tuple(asio::use_awaitable));
            ec = write_error;
            m_reply_bytes -= message.size();
            if (m_reply_bytes <= m_host->limits.max_queued_bytes)
                m_drained.cancel();
        }
        if (ec)
            break;
    }
    // Uncorking sends whatever the kernel still gathers.
    if (corked)
        socket.set_option(TcpCork(false), ignored);
    m_writing = false;
    m_drained.cancel();
}

void Session::drop_lagging() {
    if (m_closing)
        return;
    m_closing = true;
    m_lagging = true;
    m_host->hub->remove_all(this);
    const std::string reason = "too slow: more than " +
                               std::to_string(m_host->limits.max_queued_bytes) +
                               " bytes of notifications waiting";
    std::fputs(("[api] closing a WebSocket client that fell behind (" +
                std::to_string(m_queued.load()) + " bytes waiting)\n")
                   .c_str(),
               stdout);
    std::fflush(stdout);
    m_outbox.clear();
    m_held.clear();
    m_drained.cancel();
    auto self = shared_from_this();
    // A client that reads nothing at all never takes the close frame either.
    auto deadline = std::make_shared<asio::steady_timer>(m_strand, m_host->limits.close_timeout);
    deadline->async_wait([self, deadline](error_code ec) {
        if (ec)
            return;
        error_code ignored;
        beast::get_lowest_layer(self->m_ws).socket().close(ignored);
    });
    m_ws.async_close(websocket::close_reason(websocket::close_code::policy_error, reason),
                     [self, deadline](error_code) {
                         deadline->cancel();
                         error_code ignored;
                         beast::get_lowest_layer(self->m_ws).socket().close(ignored);
                     });
}

asio::awaitable<std::optional<std::string>> Session::answer(network::SharedState& state,
                                                            const JsonRpcRequest& request) {
    if (request.method == "eth_unsubscribe") {
        const auto& params = request.params;
        const bool removed =
            !params.empty() && params[0].is_string() && m_host->hub->remove(params[0].text, this);
        if (removed) {
            const std::lock_guard lock(m_subscriptions_mutex);
            --m_subscriptions;
        }
        co_return rpc_ok(request.id, removed ? "true" : "false");
    }
    if (request.method != "eth_subscribe")
        co_return std::nullopt;

    const auto& params = request.params;
    const std::string kind = !params.empty() && params[0].is_string() ? params[0].text : "";
    LogFilter filter;
    SubscriptionKind which = SubscriptionKind::new_heads;
    if (kind == "logs") {
        auto criteria = read_log_criteria(params.size() > 1 ? &params[1] : nullptr);
        if (!criteria)
            co_return rpc_err(request.id, criteria.error());
        filter = std::move(*criteria);
        which = SubscriptionKind::logs;
    } else if (kind != "newHeads") {
        co_return rpc_err(
            request.id,
            RpcError{rpc_code::kInvalidParams,
                     "unsupported subscription: " +
                         (kind.empty() ? std::string("expected newHeads or logs") : kind),
                     std::nullopt});
    }
    {
        const std::lock_guard lock(m_subscriptions_mutex);
        if (m_subscriptions >= m_host->limits.max_subscriptions)
            co_return rpc_err(
                request.id,
                "too many subscriptions: " + std::to_string(m_host->limits.max_subscriptions) +
                    " are active on this connection; unsubscribe one first");
        ++m_subscriptions;
    }
    std::string id;
    {
        // Under the chain lock the length is exactly the blocks the subscription will not see.
        auto chain = co_await state.chain.lock();
        id = m_host->hub->add(weak_from_this(), which, std::move(filter),
                              chain->store.blocks().size());
    }
    co_return rpc_ok(request.id, json_text(id));
}

/// Answers an upgrade the server will not take, then closes.
asio::awaitable<void> refuse_upgrade(std::shared_ptr<tcp::socket> socket, unsigned version,
                                     std::string body) {
    http::response<http::string_body> response{http::status::service_unavailable, version};
    response.set(http::field::server, "vantorel-chain");
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(*socket, response, asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

bool is_websocket_upgrade(const http::request<http::string_body>& request) {
    return request.target() == "/" && websocket::is_upgrade(request);
}

void serve_websocket(tcp::socket socket, ConnectionStrand strand,
                     http::request<http::string_body> upgrade,
                     std::shared_ptr<WebSocketHost> host) {
    const std::size_t open = host->connections.fetch_add(1) + 1;
    if (open > host->limits.max_connections) {
        host->connections.fetch_sub(1);
        std::string body = "{\"error\":\"too many WebSocket connections (limit " +
                           std::to_string(host->limits.max_connections) + ")\"}";
        auto refused = std::make_shared<tcp::socket>(std::move(socket));
        auto task = refuse_upgrade(refused, upgrade.version(), std::move(body));
        asio::co_spawn(strand, std::move(task), network::LogFailure{"WebSocket refusal"});
        return;
    }
    auto session = std::make_shared<Session>(std::move(socket), strand, std::move(host));
    auto task = session->run(std::move(upgrade));
    asio::co_spawn(strand, std::move(task), network::LogFailure{"WebSocket connection"});
}

}  // namespace api
