#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "action/action.hpp"
#include "api/json_rpc.hpp"
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "network/shared_state.hpp"

/// The handlers of every route that reads or changes the chain. Each is one job that the HTTP
/// thread runs to completion on the runtime; it takes the locks it needs itself.
namespace api {

namespace asio = boost::asio;

/// GET "/chain": every block, indented JSON, as body pieces made from the chain as it is now.
asio::awaitable<Reply> chain_reply(network::SharedState& state);
/// GET "/light/headers...": the headers after skipping `from` blocks (light_headers_from()), as
/// body pieces.
asio::awaitable<Reply> light_headers_reply(network::SharedState& state, std::uint64_t from);
/// GET "/light/proof/koru/{key}": `key` is the target after the stripped prefix.
asio::awaitable<Reply> koru_proof_reply(network::SharedState& state, std::string key);
/// GET "/light/proof/evm/{address}": `address` is the target after the stripped prefix.
asio::awaitable<Reply> evm_proof_reply(network::SharedState& state, std::string address);
/// POST "/": the Ethereum JSON-RPC endpoint.
asio::awaitable<Reply> json_rpc_reply(network::SharedState& state, JsonRpcNode& node,
                                      std::string body);
/// The native action routes ("/transfer", "/amm/...", "/perps/...", "/kor/..." but the faucet).
asio::awaitable<Reply> action_reply(network::SharedState& state, Route route, std::string body);
/// POST "/kor/faucet"; `now` is the monotonic instant the claim period is measured from.
asio::awaitable<Reply> kor_faucet_reply(network::SharedState& state, std::string body,
                                        std::chrono::steady_clock::time_point now);
/// POST "/evm/faucet".
asio::awaitable<Reply> evm_faucet_reply(network::SharedState& state, std::string body,
                                        std::chrono::steady_clock::time_point now);

}  // namespace api
