#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_rpc.hpp"
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "api/rpc_index.hpp"
#include "blockchain/blockchain.hpp"
#include "network/shared_state.hpp"

/// The read routes under "/api/": answers sized to what a page shows, each in time that does not
/// grow with the chain. Malformed or missing parameters get status 400, things that do not exist
/// status 404, both as {"error":"..."}.
namespace api {

namespace asio = boost::asio;

/// Rows one "/api/blocks" answer holds at most, and when no `limit` is given.
inline constexpr std::size_t kMaxBlockRows = 100;
inline constexpr std::size_t kDefaultBlockRows = 30;
/// Transactions one address answer lists at most, and when no `limit` is given.
inline constexpr std::size_t kMaxAddressTxs = 100;
inline constexpr std::size_t kDefaultAddressTxs = 25;

/// "/api/blocks?from=N&limit=M&order=newest|oldest".
struct BlockRange {
    /// First block listed; the genesis block (oldest first) or the tip (newest first) when absent.
    std::optional<std::uint64_t> from;
    std::size_t limit = kDefaultBlockRows;
    bool newest_first = false;
};

/// "?offset=N&limit=M" of a paged list, newest first.
struct Page {
    std::size_t offset = 0;
    std::size_t limit = kDefaultAddressTxs;
};

/// "/api/address/{text}?offset=N&limit=M".
struct AddressQuery {
    /// The text after the prefix, percent-decoded.
    std::string text;
    Page page;
};

/// Readers of the targets; each error is the text of a 400 reply. A limit above the cap is cut
/// to the cap; a limit of 0, a number that is not plain decimal digits, or an unknown `order`
/// is refused.
util::Result<BlockRange> read_block_range(std::string_view target);
/// "/api/blocks/{index}".
util::Result<std::uint64_t> read_block_index(std::string_view target);
/// "/api/tx/{hash}": "0x" and 64 hex digits of either case, answered lower-case.
util::Result<std::string> read_tx_hash(std::string_view target);
util::Result<AddressQuery> read_address_query(std::string_view target);
/// "/api/koru/{key}": the key percent-decoded, never empty.
util::Result<std::string> read_koru_key(std::string_view target);

/// `text` with every %XX escape replaced by its byte; an error for a broken escape or a result
/// that is not UTF-8.
util::Result<std::string> percent_decode(std::string_view text);

/// The value of the first `name=` piece of the target's query, if there is one.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);

/// What "/state" keeps between requests: the state document of the chain ending in
/// `state_tip`.
struct ReadCache {
    std::mutex mutex;
    std::string state_tip;
    std::shared_ptr<const std::string> state_document;
};

/// Reply texts, read under the chain lock with the index level with the chain.
/// The summary's supplies are the sums the chain's state commitment keeps up to date block by
/// block.
std::string summary_text(blockchain::Blockchain& chain, std::size_t peers);
std::string blocks_text(const blockchain::Blockchain& chain, const BlockRange& range);
Reply block_reply(const blockchain::Blockchain& chain, std::uint64_t index);
Reply transaction_reply(blockchain::Blockchain& chain, const ChainIndex& index,
                        std::string_view hash);
std::string address_text(blockchain::Blockchain& chain, const ChainIndex& index,
                         const AddressQuery& query);
std::string koru_balance_text(blockchain::Blockchain& chain, std::string_view key);

/// The reply to a GET of one of the "/api/..." routes (`route` as choose_route gave it for
/// `target`). Reads the peers count without the chain lock, and the chain under it.
asio::awaitable<Reply> read_route_reply(network::SharedState& state, JsonRpcNode& node, Route route,
                                        std::string target);

/// GET "/state", byte for byte the state document. Under the chain lock it takes the document
/// kept for the tip, or else a copy of the tip's state, which the connection renders after the
/// request's turn (keeping the text for later requests) and sends in pieces.
asio::awaitable<Reply> cached_state_reply(network::SharedState& state,
                                          std::shared_ptr<ReadCache> cache);

}  // namespace api
