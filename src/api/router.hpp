#pragma once

#include <memory>
#include <string>

#include "api/json_rpc.hpp"
#include "api/read_routes.hpp"
#include "api/reply.hpp"
#include "network/shared_state.hpp"

namespace api {

namespace asio = boost::asio;

/// What the server needs to answer requests.
struct ApiContext {
    std::shared_ptr<network::SharedState> state;
    /// Where the server's connections and handlers run.
    asio::any_io_executor runtime;
    /// Where the bodies of long replies are made and sent: a thread every request overtakes.
    asio::any_io_executor background;
    /// The JSON-RPC endpoint's index and filters, kept between requests.
    std::shared_ptr<JsonRpcNode> json_rpc = std::make_shared<JsonRpcNode>();
    /// The state document of the last tip it was asked for.
    std::shared_ptr<ReadCache> reads = std::make_shared<ReadCache>();
};

/// Answers one request, on the runtime; routes that touch the shared state take the locks they
/// need. `context` must outlive the awaited call. The server runs one of these at a time.
asio::awaitable<Reply> answer(Request request, const ApiContext& context);

/// The part of a request's work that reads no shared state, done before its turn so that it
/// can run beside other requests (today: recovering the senders of raw transactions into the
/// decode cache). Never changes what answer() replies.
void prepare(const Request& request, const ApiContext& context);

/// The download route's reply for the file at `path` (the running executable: /proc/self/exe):
/// the bytes as an attachment, or status 500 "could not read own binary: {reason}".
Reply download_reply(const char* path);

}  // namespace api
