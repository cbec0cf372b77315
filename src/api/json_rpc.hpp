#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "api/chain_feed.hpp"
#include "api/rpc_filters.hpp"
#include "api/rpc_index.hpp"
#include "blockchain/block_list.hpp"
#include "evm/executor.hpp"
#include "evmledger/evm_state.hpp"
#include "network/shared_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

/// The Ethereum JSON-RPC 2.0 endpoint (POST "/"): single requests and batches over the EVM
/// book and the chain. Every reply is compact JSON with the members of every object in name
/// order.
namespace evmledger {
class DecodeCache;
}

namespace api {

namespace asio = boost::asio;

/// JSON-RPC error codes this endpoint answers with.
namespace rpc_code {
/// The body is not JSON.
inline constexpr int kParseError = -32700;
/// JSON, but not a request (or an empty or oversized batch).
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
/// A refusal by the ledger or the executor.
inline constexpr int kServerError = -32000;
/// A call or estimate that reverted; the error carries the revert data.
inline constexpr int kExecutionReverted = 3;
}  // namespace rpc_code

/// Requests one batch may hold.
inline constexpr std::size_t kMaxBatchSize = 1000;
/// Logs one eth_getLogs, eth_getFilterLogs or eth_getFilterChanges answer may hold.
inline constexpr std::size_t kMaxLogs = 10000;

/// One request as read from a body.
struct JsonRpcRequest {
    /// The request's id as JSON: numbers exactly as sent, object members in name order;
    /// "null" when absent.
    std::string id = "null";
    std::string method;
    /// Empty when absent.
    std::vector<util::json::Value> params;
};

struct RpcError {
    int code = rpc_code::kServerError;
    std::string message;
    /// Hex data for clients to decode (a revert's output).
    std::optional<std::string> data;
};

/// A request of a body, or why that request could not be read (with the id it carried, when
/// it had a readable one).
struct RequestOrError {
    tl::expected<JsonRpcRequest, RpcError> request;
    std::string id = "null";
};

/// What a body holds: one request, or a batch of them.
struct JsonRpcBody {
    bool batch = false;
    std::vector<RequestOrError> requests;
};

/// Reads a body: a request object {"id":..,"method":"..","params":[..]} (other members
/// ignored), its positional form [id, method, params?], or a batch (any other array) of up to
/// kMaxBatchSize of them. Pure, total and bounded by the body's size. A body that is not JSON,
/// an empty or oversized batch, or a single request that cannot be read is an error; a batch
/// element that cannot be read is an error entry of the batch.
tl::expected<JsonRpcBody, RpcError> read_json_rpc_body(std::string_view body);

/// One request alone (the single-request reading of read_json_rpc_body); errors are the
/// reader's texts ("missing field `method` at line 1 column 8", ...).
util::Result<JsonRpcRequest> read_json_rpc_request(std::string_view body);

/// {"id":ID,"jsonrpc":"2.0","result":RESULT}; `id` and `result` are JSON texts.
std::string rpc_ok(std::string_view id, std::string_view result);
/// {"error":{"code":CODE,["data":DATA,]"message":MESSAGE},"id":ID,"jsonrpc":"2.0"}.
std::string rpc_err(std::string_view id, const RpcError& error);
/// An error with code -32000.
std::string rpc_err(std::string_view id, std::string_view message);

/// What the endpoint keeps between requests: the chain index and the installed filters, and
/// the decode cache that the chain's EVM executor reads (null: decode without one). A raw
/// transaction is decoded and its sender recovered once: here, before it is submitted, and
/// finalize then finds it in the cache.
/// What the live subscriptions want of each change of the chain (kept by the SubscriptionHub).
struct FeedWants {
    bool heads = false;
    bool logs = false;
    /// The first block whose logs a subscription may have to report as removed.
    std::uint64_t keep_logs_from = std::numeric_limits<std::uint64_t>::max();
};

struct JsonRpcNode {
    std::mutex mutex;
    ChainIndex index;
    FilterRegistry filters;
    /// The chain as last reported to subscriptions and filters.
    ChainFeed feed;
    FeedWants wants;
    /// Changes the subscriptions have not been handed yet, oldest first.
    std::vector<FeedRound> unsent;
    /// Runs eth_call and eth_estimateGas, under `mutex`; kept for its analysed code and buffers.
    evm::Executor dry_runs;
    std::shared_ptr<evmledger::DecodeCache> decode_cache;
};

/// Brings `node`'s index and feed level with the chain; the caller holds the chain lock and
/// `node.mutex`. Whoever notices a change first reports it, so a filter polled right after a
/// switch already reports the dropped logs; each change the subscriptions want waits in
/// `node.unsent` for the SubscriptionHub.
void catch_up(JsonRpcNode& node, const blockchain::BlockList& blocks,
              const evmledger::EvmState& evm);

/// What a connection that can carry notifications (a WebSocket) adds to the endpoint: the
/// methods it answers itself (eth_subscribe, eth_unsubscribe).
class JsonRpcSession {
public:
    virtual ~JsonRpcSession() = default;
    /// The reply text to `request` when the session answers its method; nothing otherwise.
    virtual asio::awaitable<std::optional<std::string>> answer(network::SharedState& state,
                                                               const JsonRpcRequest& request) = 0;
};

/// Decodes the raw transactions of a body's eth_sendRawTransaction requests into `cache`,
/// recovering their senders. Reads nothing shared but the cache, so it runs before a request's
/// turn, beside other requests; the request then finds them decoded. Unreadable parts are left
/// for the request itself to refuse.
void decode_ahead(std::string_view body, evmledger::DecodeCache& cache);

/// The answer to a request, reading the chain and the EVM book under the chain lock and handing
/// eth_sendRawTransaction to network::submit(). `request` must outlive the awaited call.
/// `session`, when given, answers the methods it knows first.
asio::awaitable<std::string> handle_json_rpc(network::SharedState& state, JsonRpcNode& node,
                                             const JsonRpcRequest& request,
                                             JsonRpcSession* session = nullptr);

/// The reply text to a whole body: one reply, or an array of replies in request order.
asio::awaitable<std::string> answer_json_rpc_body(network::SharedState& state, JsonRpcNode& node,
                                                  std::string_view body,
                                                  JsonRpcSession* session = nullptr);

/// The address and topic conditions of a filter object (as eth_getLogs reads them; block bounds
/// are not read). A missing or null object selects every log.
tl::expected<LogFilter, RpcError> read_log_criteria(const util::json::Value* object);

/// A log as JSON-RPC reports it; `removed` marks a log of a block a chain switch dropped.
std::string log_object(const FoundLog& found, bool removed = false);

/// Block `number` of `blocks` as eth_getBlockByNumber reports it (transactions by hash).
/// `index` must be level with `blocks`, whose receipts are in `evm`.
std::string block_object(const blockchain::BlockList& blocks, const evmledger::EvmState& evm,
                         const ChainIndex& index, std::uint64_t number);

/// "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
std::string quantity(util::Uint128 value);
/// "0x" and the number as 64 lower-case hex digits: the JSON-RPC hash of block `value`.
std::string padded_quantity(std::uint64_t value);

/// Gas used × 1.2 in double precision, truncated and saturated to 64 bits.
std::uint64_t gas_estimate(std::uint64_t gas_used);

/// The reason in revert data: the text of Error(string), the description of Panic(uint256),
/// nothing for anything else.
std::optional<std::string> revert_reason(std::span<const std::uint8_t> data);

/// The JSON-RPC error for a refused raw transaction: the ledger's nonce and funds refusals
/// in the words clients classify ("nonce too low: ...", "nonce too high: ...", "insufficient
/// funds for gas * price + value: ..."), everything else unchanged.
std::string client_refusal_text(std::string_view ledger_text);

}  // namespace api
