#pragma once

#include <memory>
#include <string>

#include "api/json_rpc.hpp"
#include "api/read_routes.hpp"
#include "api/reply.hpp"
#include "network/shared_state.hpp"

namespace api {

namespace asio = boost::asio;

/// What the HTTP thread needs to answer requests.
struct ApiContext {
    std::shared_ptr<network::SharedState> state;
    /// Where the jobs of state-touching routes run; the HTTP thread waits for each.
    asio::any_io_executor runtime;
    /// The JSON-RPC endpoint's index and filters, kept between requests.
    std::shared_ptr<JsonRpcNode> json_rpc = std::make_shared<JsonRpcNode>();
    /// The supplies and state document of the last tip they were asked for.
    std::shared_ptr<ReadCache> reads = std::make_shared<ReadCache>();
};

/// Answers one request. Runs on the HTTP thread; routes that touch the shared state run their
/// work as one job on the runtime and block this thread until it is done.
Reply respond(const Request& request, const ApiContext& context);

/// The download route's reply for the file at `path` (the running executable: /proc/self/exe):
/// the bytes as an attachment, or status 500 "could not read own binary: {reason}".
Reply download_reply(const char* path);

}  // namespace api
