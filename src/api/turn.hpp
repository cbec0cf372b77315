#pragma once

#include <boost/asio/strand.hpp>

#include "api/json_rpc.hpp"
#include "api/reply.hpp"
#include "api/router.hpp"
#include "network/async_mutex.hpp"

/// How the connections of one server take turns with their requests.
namespace api {

/// A connection's strand: its reads, writes, timers and the answering of its requests never run
/// in parallel.
using ConnectionStrand = asio::strand<asio::any_io_executor>;

/// What the connections of one server share to answer requests (and WebSocket messages) one at a
/// time, in the order they were read in full.
struct RequestTurns {
    ApiContext context;
    /// Held while a request is answered; the lock is fair. The answer runs on the connection's
    /// own strand, so an uncontended request is read, answered and written by one thread, with no
    /// hand-over between threads.
    network::AsyncMutex lock;
};

/// The reply to one request, in its turn, after the work that can run beside other requests; an
/// escaping exception becomes status 500. With a `session` (a WebSocket connection) the body is
/// answered as JSON-RPC with the session's own methods added, whatever the target says.
asio::awaitable<Reply> answer_in_turn(RequestTurns& turns, Request request,
                                      JsonRpcSession* session = nullptr);

}  // namespace api
