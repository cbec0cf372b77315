#include "api/websocket.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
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

/// Bytes on their way to the socket, in order: pieces copied in, and shared notification frames
/// sent where they are (one gather write, nothing copied). Cleared between uses with its room
/// kept, so that a connection that keeps up allocates nothing per batch.
class Outgoing {
public:
    void copy(std::string_view bytes) {
        if (bytes.empty())
            return;
        if (m_pieces.empty() || m_pieces.back().shared != nullptr ||
            m_pieces.back().at + m_pieces.back().size != m_copied.size())
            m_pieces.push_back(Piece{nullptr, m_copied.size(), 0});
        m_copied += bytes;
        m_pieces.back().size += bytes.size();
        m_size += bytes.size();
    }
    void share(std::shared_ptr<const std::string> bytes) {
        if (bytes->empty())
            return;
        m_pieces.push_back(Piece{bytes.get(), 0, bytes->size()});
        m_size += bytes->size();
        m_kept.push_back(std::move(bytes));
    }
    /// The pieces as buffers for one gather write; valid until the next change.
    const std::vector<asio::const_buffer>& buffers() {
        m_buffers.clear();
        for (const Piece& p : m_pieces)
            m_buffers.emplace_back(p.shared ? p.shared->data() : m_copied.data() + p.at, p.size);
        return m_buffers;
    }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void clear() {
        m_copied.clear();
        m_pieces.clear();
        m_kept.clear();
        m_buffers.clear();
        m_size = 0;
    }

private:
    struct Piece {
        /// Null for bytes copied into m_copied at `at`.
        const std::string* shared = nullptr;
        std::size_t at = 0;
        std::size_t size = 0;
    };
    std::string m_copied;
    std::vector<Piece> m_pieces;
    std::vector<std::shared_ptr<const std::string>> m_kept;
    std::vector<asio::const_buffer> m_buffers;
    std::size_t m_size = 0;
};

/// Sits under the WebSocket stream. What the stream writes is copied into memory and goes to the
/// socket in one write: at once when nothing is being gathered (handshake, pings, close), at the
/// end of a batch when the connection gathers (begin_batch .. async_flush). Notifications join
/// the batch as the log's shared frames plus each one's tail, without copying the frames. A burst
/// of notifications then costs one system call and one wake-up of the client, not one per
/// message. Everything runs on the connection's strand.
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
                    for (const asio::const_buffer b : beast::buffers_range_ref(data))
                        m_pending.copy({static_cast<const char*>(b.data()), b.size()});
                    if (!m_gathering)
                        start_flush();
                }
                asio::post(m_strand,
                           beast::bind_front_handler(std::move(handler), m_error, m_error ? 0 : n));
            },
            token, buffers);
    }

    /// Adds one notification: its shared frame (see frame_notification) and the subscription's
    /// tail. Only between the stream's own message writes (they are never split by a control
    /// frame's bytes here, since every write is copied whole).
    void append_notification(std::shared_ptr<const std::string> frame, std::string_view tail) {
        if (m_error)
            return;
        m_notification_bytes += frame->size() + tail.size();
        m_pending.share(std::move(frame));
        m_pending.copy(tail);
        if (!m_gathering)
            start_flush();
    }
    /// Adds notification frames made earlier.
    void append_frames(std::string_view frames) {
        if (m_error || frames.empty())
            return;
        m_pending.copy(frames);
        m_notification_bytes += frames.size();
        if (!m_gathering)
            start_flush();
    }

    /// Lets go of everything not yet handed to the socket (whole frames only: never while the
    /// stream is inside a message write), so that what comes next, a close frame, follows at
    /// once what the socket already has.
    void discard_pending() {
        m_pending.clear();
        m_notification_bytes = 0;
    }

    void begin_batch() { m_gathering = true; }
    /// Ends a batch: what it gathered goes to the socket as soon as the write before it ends.
    void end_batch() {
        m_gathering = false;
        start_flush();
    }
    std::size_t gathered() const { return m_pending.size(); }
    /// Bytes of notification frames gathered and not yet handed to the socket.
    std::size_t queued_notifications() const { return m_notification_bytes; }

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
        std::swap(m_writing, m_pending);
        m_pending.clear();
        m_notification_bytes = 0;
        asio::async_write(m_next, std::span<const asio::const_buffer>(m_writing.buffers()),
                          asio::bind_executor(
                              m_strand, [this, owner = m_owner.lock()](error_code ec, std::size_t) {
                                  m_flushing = false;
                                  m_writing.clear();
                                  if (ec) {
                                      m_error = ec;
                                      m_pending.clear();
                                      m_notification_bytes = 0;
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
    Outgoing m_pending;
    Outgoing m_writing;
    std::size_t m_notification_bytes = 0;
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
/// turn, writes the replies in order, and takes its notifications from the node's log whenever
/// something new is there: everything since it last looked, framed into one write.
class Session final : public JsonRpcSession, public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ConnectionStrand strand, std::shared_ptr<WebSocketHost> host)
        : m_ws(std::move(socket), strand), m_strand(std::move(strand)), m_host(std::move(host)) {}

    /// `self` keeps the session alive: the task starts later, on the WebSocket thread.
    asio::awaitable<void> run(std::shared_ptr<Session> self,
                              http::request<http::string_body> upgrade);

    asio::awaitable<std::optional<std::string>> answer(network::SharedState& state,
                                                       const JsonRpcRequest& request) override;

private:
    /// On the strand: queues a reply for writing.
    void enqueue_reply(std::string text);
    asio::awaitable<void> write_replies();
    /// On the strand: takes what is new in the log and frames what the subscriptions want.
    void take_notifications();
    /// Notifications wait while a request is answered and its reply written: a subscription's
    /// id always reaches the client before its first notification.
    bool holding() const { return m_in_request || m_reply_in_stream || !m_replies.empty(); }
    /// Notifications framed while holding go out.
    void release_held();
    /// On the strand: gives up on a client that does not read fast enough (`in_log`: it had not
    /// even taken its notifications from the log in time).
    void drop_lagging(bool in_log = false);
    /// The connection takes no more notifications.
    void leave_log();

    websocket::stream<GatheringStream> m_ws;
    ConnectionStrand m_strand;
    std::shared_ptr<WebSocketHost> m_host;

    // Strand only.
    std::deque<std::string> m_replies;
    std::vector<LiveSubscription> m_subscriptions;
    /// Its place in the log, from its first subscription on.
    std::optional<NotificationLog::ReaderId> m_reader;
    /// Frames of notifications taken while holding.
    std::string m_held;
    /// What the last take brought (kept for its room).
    std::vector<ChainEvent> m_taken;
    /// Wakes the reader when the replies waiting to be written fall back within the limit.
    asio::steady_timer m_drained{m_strand};
    std::size_t m_reply_bytes = 0;
    bool m_writing = false;
    bool m_in_request = false;
    /// A reply is inside the stream's write operation: no frame may be added until it ends.
    bool m_reply_in_stream = false;
    bool m_closing = false;
    bool m_lagging = false;
};

asio::awaitable<void> Session::run(std::shared_ptr<Session> self,
                                   http::request<http::string_body> upgrade) {
    m_ws.next_layer().set_owner(self);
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
            enqueue_reply(std::move(reply.body));
            // The next request waits until the client has taken its replies.
            while (m_reply_bytes > limits.max_queued_bytes && !m_closing) {
                m_drained.expires_at(asio::steady_timer::time_point::max());
                co_await m_drained.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
    }
    leave_log();
    m_host->connections.fetch_sub(1);
    m_closing = true;
    // Whatever is still queued is never written: a closing handshake may still be under way
    // (drop_lagging), and its timer closes the socket in the end.
    m_replies.clear();
    m_held.clear();
    if (!m_lagging) {
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }
}

void Session::leave_log() {
    if (m_reader)
        m_host->hub->log().leave(*m_reader);
    m_reader.reset();
    for (const LiveSubscription& s : m_subscriptions)
        m_host->hub->remove(s.id);
    m_subscriptions.clear();
}

void Session::enqueue_reply(std::string text) {
    if (m_closing)
        return;
    m_reply_bytes += text.size();
    m_replies.push_back(std::move(text));
    if (!m_writing) {
        m_writing = true;
        asio::co_spawn(m_strand, write_replies(), network::LogFailure{"WebSocket write"});
    }
}

asio::awaitable<void> Session::write_replies() {
    auto self = shared_from_this();
    GatheringStream& gather = m_ws.next_layer();
    error_code ec;
    while (!m_replies.empty() && !m_closing && !ec) {
        std::string text = std::move(m_replies.front());
        m_replies.pop_front();
        m_ws.text(true);
        m_reply_in_stream = true;
        auto [write_error, n] =
            co_await m_ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        m_reply_in_stream = false;
        ec = write_error;
        m_reply_bytes -= text.size();
        if (m_reply_bytes <= m_host->limits.max_queued_bytes)
            m_drained.cancel();
        release_held();
        // A client that does not read its replies holds this task here, and its requests are
        // no longer read (see run()).
        if (!ec && gather.gathered() >= kGatherBytes) {
            auto [flush_error] = co_await gather.async_flush(asio::as_tuple(asio::use_awaitable));
            ec = flush_error;
        }
    }
    m_writing = false;
    m_drained.cancel();
    release_held();
}

void Session::release_held() {
    if (holding() || m_closing || m_held.empty())
        return;
    if (m_ws.is_open())
        m_ws.next_layer().append_frames(m_held);
    m_held.clear();
}

void Session::take_notifications() {
    if (m_closing || !m_reader)
        return;
    if (!m_host->hub->log().take(*m_reader, m_taken)) {
        drop_lagging(true);
        return;
    }
    if (m_taken.empty())
        return;
    GatheringStream& gather = m_ws.next_layer();
    const bool hold = holding() || !m_ws.is_open();
    if (!hold) {
        release_held();
        gather.begin_batch();
    }
    auto frame = [&](const ChainEvent& event, const LiveSubscription& s) {
        if (hold) {
            m_held += *event.text;
            m_held += s.tail;
        } else {
            gather.append_notification(event.text, s.tail);
        }
    };
    pick_notifications(m_taken, m_subscriptions, frame);
    m_taken.clear();
    if (!hold)
        gather.end_batch();
    if (gather.queued_notifications() + m_held.size() > m_host->limits.max_queued_bytes)
        drop_lagging();
}

void Session::drop_lagging(bool in_log) {
    if (m_closing)
        return;
    const std::size_t waiting = m_ws.next_layer().queued_notifications() + m_held.size();
    m_closing = true;
    m_lagging = true;
    leave_log();
    const std::string reason = "too slow: more than " +
                               std::to_string(m_host->limits.max_queued_bytes) +
                               " bytes of notifications waiting";
    const std::string where =
        in_log ? "the notification log" : std::to_string(waiting) + " bytes waiting";
    std::fputs(("[api] closing a WebSocket client that fell behind (" + where + ")\n").c_str(),
               stdout);
    std::fflush(stdout);
    m_replies.clear();
    m_held.clear();
    m_drained.cancel();
    // The notifications it was too slow for would only hold the close frame back: it gets the
    // reason as soon as it has read what is already on its way.
    if (!m_reply_in_stream)
        m_ws.next_layer().discard_pending();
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
        const auto found =
            params.empty() || !params[0].is_string()
                ? m_subscriptions.end()
                : std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                               [&](const LiveSubscription& s) { return s.id == params[0].text; });
        const bool removed = found != m_subscriptions.end();
        if (removed) {
            m_host->hub->remove(found->id);
            m_subscriptions.erase(found);
        }
        co_return rpc_ok(request.id, removed ? "true" : "false");
    }
    if (request.method != "eth_subscribe")
        co_return std::nullopt;

    const auto& params = request.params;
    const std::string kind = !params.empty() && params[0].is_string() ? params[0].text : "";
    LiveSubscription subscription;
    if (kind == "logs") {
        auto criteria = read_log_criteria(params.size() > 1 ? &params[1] : nullptr);
        if (!criteria)
            co_return rpc_err(request.id, criteria.error());
        subscription.filter = std::move(*criteria);
        subscription.kind = SubscriptionKind::logs;
    } else if (kind != "newHeads") {
        co_return rpc_err(
            request.id,
            RpcError{rpc_code::kInvalidParams,
                     "unsupported subscription: " +
                         (kind.empty() ? std::string("expected newHeads or logs") : kind),
                     std::nullopt});
    }
    if (m_subscriptions.size() >= m_host->limits.max_subscriptions)
        co_return rpc_err(request.id, "too many subscriptions: " +
                                          std::to_string(m_host->limits.max_subscriptions) +
                                          " are active on this connection; unsubscribe one first");
    {
        // Under the chain lock the length is exactly the blocks the subscription will not see,
        // and nothing about later blocks is in the log yet.
        auto chain = co_await state.chain.lock();
        if (m_closing)
            co_return rpc_err(request.id, "the connection is closing");
        if (!m_reader) {
            std::weak_ptr<Session> weak = weak_from_this();
            m_reader = m_host->hub->log().join([weak] {
                if (auto session = weak.lock())
                    asio::post(session->m_strand, [session] { session->take_notifications(); });
            });
        }
        subscription.first_block = chain->store.blocks().size();
        subscription.id = m_host->hub->add(subscription.kind, subscription.first_block);
    }
    subscription.tail = subscription_tail(subscription.id);
    std::string id = subscription.id;
    m_subscriptions.push_back(std::move(subscription));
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
    auto task = session->run(session, std::move(upgrade));
    asio::co_spawn(strand, std::move(task), network::LogFailure{"WebSocket connection"});
}

}  // namespace api
