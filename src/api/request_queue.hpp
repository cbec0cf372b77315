#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "api/json_rpc.hpp"
#include "api/reply.hpp"
#include "network/asio.hpp"
#include "network/one_shot.hpp"

/// How the connection tasks hand complete requests to the HTTP thread and get their replies.
namespace api {

/// A connection's strand. Kept as the concrete type, not an any_io_executor: copies of it made
/// and dropped on the HTTP thread then only touch a std::shared_ptr count.
using ConnectionStrand = asio::strand<asio::any_io_executor>;

/// A complete request waiting for the HTTP thread, with the way back to its connection.
struct Pending {
    Request request;
    /// Set for a JSON-RPC message from a WebSocket connection: the body is answered with the
    /// session's own methods added, whatever the method and target say.
    std::shared_ptr<JsonRpcSession> session;
    /// Where the reply is delivered: the connection's strand.
    ConnectionStrand executor;
    network::OneShot<Reply> done;
};

/// Hands complete requests from the connection tasks to the HTTP thread, in arrival order.
class RequestQueue {
public:
    void push(Pending pending) {
        {
            const std::lock_guard lock(m_mutex);
            m_pending.push_back(std::move(pending));
        }
        m_ready.notify_one();
    }

    Pending pop() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_pending.empty(); });
        Pending next = std::move(m_pending.front());
        m_pending.pop_front();
        return next;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Pending> m_pending;
};

/// Queues `request` for the HTTP thread; completes with its reply on the caller's executor.
template <typename Token>
auto async_handle(RequestQueue& queue, const ConnectionStrand& executor, Request request,
                  std::shared_ptr<JsonRpcSession> session, Token&& token) {
    return asio::async_initiate<Token, void(Reply)>(
        [&queue, &executor](auto done, Request r, std::shared_ptr<JsonRpcSession> s) {
            queue.push(Pending{std::move(r), std::move(s), executor,
                               network::OneShot<Reply>(std::move(done))});
        },
        token, std::move(request), std::move(session));
}

}  // namespace api
