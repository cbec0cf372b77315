#include "api/websocket.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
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

/// A batch of frames gathered in memory beyond this goes to the socket before the batch ends.
constexpr std::size_t kGatherBytes = 64 * 1024;

/// Sits under the WebSocket stream. What the stream writes is copied into memory and goes to the
/// socket in one write: at once when nothing is being gathered (handshake, pings, close), at the
/// end of a batch when the connection gathers (begin_batch .. async_flush). A burst of
/// notifications then costs one system call and one wake-up of the client, not one per message.
/// Everything runs on the connection's strand.
class GatheringStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;

    GatheringStream(tcp::socket socket, ConnectionStrand strand)
        : m_next(std::move(socket)), m_strand(std::move(strand)) {}

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    next_layer_type& next_layer() noexcept { return m_next; }
    const next_layer_type& next_layer() const noexcept { return m_next; }

    /// Keeps the owner alive while a write to the socket is under way.
    void set_owner(std::weak_ptr<void> owner) { m_owner = std::move(owner); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return m_next.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& data) {
                const std::size_t n = asio::buffer_size(data);
                if (!m_error) {
                    const std::size_t at = m_pending.size();
                    m_pending.resize(at + n);
                    asio::buffer_copy(asio::buffer(m_pending.data() + at, n), data);
                    if (!m_gathering)
                        start_flush();
                }
                asio::post(m_strand,
                           beast::bind_front_handler(std::move(handler), m_error, m_error ? 0 : n));
            },
            token, buffers);
    }

    /// Adds one whole text message as a single unmasked frame, the way the server's stream
    /// would write it, without a round through the stream's write operation. Only between the
    /// stream's own message writes (they are never split by a control frame's bytes here, since
    /// every write is copied whole).
    template <class Buffers>
    void append_text_frame(const Buffers& payload) {
        if (m_error)
            return;
        const std::size_t n = asio::buffer_size(payload);
        std::uint8_t head[10] = {0x81};
        std::size_t head_size = 2;
        if (n < 126) {
            head[1] = static_cast<std::uint8_t>(n);
        } else if (n <= 0xffff) {
            head[1] = 126;
            head[2] = static_cast<std::uint8_t>(n >> 8);
            head[3] = static_cast<std::uint8_t>(n);
            head_size = 4;
        } else {
            head[1] = 127;
            for (std::size_t i = 0; i < 8; ++i)
                head[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
            head_size = 10;
        }
        const std::size_t at = m_pending.size();
        m_pending.resize(at + head_size + n);
        std::memcpy(m_pending.data() + at, head, head_size);
        asio::buffer_copy(asio::buffer(m_pending.data() + at + head_size, n), payload);
        if (!m_gathering)
            start_flush();
    }

    void begin_batch() { m_gathering = true; }
    std::size_t gathered() const { return m_pending.size(); }

    /// Completes when everything written so far has reached the socket (or failed), ending the
    /// batch if one was open.
    template <class Token>
    auto async_flush(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                m_gathering = false;
                if (m_pending.empty() && !m_flushing) {
                    asio::post(m_strand, beast::bind_front_handler(std::move(handler), m_error));
                    return;
                }
                m_waiters.emplace_back(std::move(handler));
                start_flush();
            },
            token);
    }

private:
    void start_flush() {
        if (m_flushing || m_pending.empty())
            return;
        m_flushing = true;
        m_writing.swap(m_pending);
        m_pending.clear();
        asio::async_write(m_next, asio::buffer(m_writing),
                          asio::bind_executor(
                              m_strand, [this, owner = m_owner.lock()](error_code ec, std::size_t) {
                                  m_flushing = false;
                                  m_writing.clear();
                                  if (ec) {
                                      m_error = ec;
                                      m_pending.clear();
                                  }
                                  if (!m_pending.empty() && !m_gathering) {
                                      start_flush();
                                      return;
                                  }
                                  if (m_pending.empty() || m_error) {
                                      auto waiters = std::move(m_waiters);
                                      m_waiters.clear();
                                      for (auto& w : waiters)
                                          std::move(w)(m_error);
                                  }
                              }));
    }

    beast::tcp_stream m_next;
    ConnectionStrand m_strand;
    std::weak_ptr<void> m_owner;
    std::string m_pending;
    std::string m_writing;
    std::vector<asio::any_completion_handler<void(error_code)>> m_waiters;
    error_code m_error;
    bool m_gathering = false;
    bool m_flushing = false;

    /// The WebSocket close ends with a teardown of the socket: whatever is still gathered (the
    /// close frame itself) goes out first.
    template <class Handler>
    friend void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
        stream.async_flush(
            [&stream, role, handler = std::forward<Handler>(handler)](error_code) mutable {
                using beast::websocket::async_teardown;
                async_teardown(role, stream.m_next, std::move(handler));
            });
    }
    friend void teardown(beast::role_type role, GatheringStream& stream, error_code& ec) {
        using beast::websocket::teardown;
        teardown(role, stream.m_next, ec);
    }
};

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
        : m_ws(std::move(socket), strand), m_strand(std::move(strand)), m_host(std::move(host)) {}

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

    websocket::stream<GatheringStream> m_ws;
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
    m_ws.next_layer().set_owner(weak_from_this());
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
    GatheringStream& gather = m_ws.next_layer();
    gather.begin_batch();
    error_code ec;
    while (!m_outbox.empty() && !m_closing && !ec) {
        Outgoing message = std::move(m_outbox.front());
        m_outbox.pop_front();
        m_ws.text(true);
        if (message.is_notification()) {
            // A notification is the bulk of what a busy connection writes: its frame goes
            // straight into the batch, with no operation of the stream per message.
            if (!m_ws.is_open())
                break;
            gather.append_text_frame(message.notification.buffers());
            m_queued -= message.size();
        } else {
            auto [write_error, n] = co_await m_ws.async_write(asio::buffer(message.text),
                                                              asio::as_tuple(asio::use_awaitable));
            ec = write_error;
            m_reply_bytes -= message.size();
            if (m_reply_bytes <= m_host->limits.max_queued_bytes)
                m_drained.cancel();
        }
        if (!ec && gather.gathered() >= kGatherBytes) {
            auto [flush_error] = co_await gather.async_flush(asio::as_tuple(asio::use_awaitable));
            ec = flush_error;
            gather.begin_batch();
        }
    }
    // Whatever the batch gathered goes out now, also when the connection is closing: a close
    // frame may be among it.
    co_await gather.async_flush(asio::as_tuple(asio::use_awaitable));
    m_writing = false;
    m_drained.cancel();
    // Notifications may have come while the batch was flushed.
    if (!m_outbox.empty() && !m_closing) {
        m_writing = true;
        asio::co_spawn(m_strand, write_queued(), network::LogFailure{"WebSocket write"});
    }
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
