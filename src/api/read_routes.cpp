/*
 * Serves the read-only /api routes. Small readers parse the request target (query parameters, the
 * percent-decoded rest of the path, limits held between 1 and a cap) and return error text instead
 * of failing later. read_route_reply runs these readers before taking any lock and answers bad
 * input with 400. It then locks the chain, taking the peer list first and on its own for the
 * summary, and writes JSON from the chain's state. Transaction and address lookups also lock the
 * node's index and bring it up to the chain. cached_state_reply serves the full state document,
 * reusing the text cached for the same tip hash or rendering it lazily from a copy of the world
 * state.
 */
#include "api/read_routes.hpp"

#include <algorithm>
#include <limits>

#include "evm/uint256.hpp"
#include "evmledger/evm_state.hpp"
#include "state/document.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace api {

namespace {

/// The optional number `name` of the query; an error naming it when it is there but malformed.
util::Result<std::optional<std::uint64_t>> number_param(std::string_view target,
                                                        std::string_view name) {
    const auto text = query_param(target, name);
    // An absent parameter is not an error; only text that is present and that parse_decimal_u64
    // rejects gives the named error.
    if (!text)
        return std::optional<std::uint64_t>{};
    const auto value = util::parse_decimal_u64(*text);
    if (!value)
        return util::fail("`" + std::string(name) + "` must be a whole number of decimal digits");
    return value;
}

/// `limit` of the query: `fallback` when absent, at most `cap`, never 0.
util::Result<std::size_t> limit_param(std::string_view target, std::size_t fallback,
                                      std::size_t cap) {
    auto limit = number_param(target, "limit");
    if (!limit)
        return util::fail(limit.error());
    if (!*limit)
        return fallback;
    // Zero is refused rather than raised to 1, while a value over the cap is lowered to it: with a
    // cap of 100, limit=1000 gives 100.
    if (**limit == 0)
        return util::fail("`limit` must be at least 1");
    return static_cast<std::size_t>(std::min<std::uint64_t>(**limit, cap));
}

/// The percent-decoded path text after `prefix`, never empty; `what` names it in errors.
util::Result<std::string> path_rest(std::string_view target, std::string_view prefix,
                                    std::string_view what) {
    // The query is cut off before the prefix is removed, and min() keeps a target shorter than the
    // prefix from overrunning: with prefix P, "P12?x=1" leaves "12".
    std::string_view rest = target.substr(0, target.find('?'));
    rest.remove_prefix(std::min(prefix.size(), rest.size()));
    // Emptiness is checked on the raw text, so a rest such as "%41" passes this check and is then
    // decoded.
    if (rest.empty())
        return util::fail("missing " + std::string(what) + " after " + std::string(prefix));
    return percent_decode(rest);
}

Reply not_found(std::string_view message) {
    return json_error(404, message);
}

/// One row of a block list: what a table of blocks shows, without the actions themselves.
void write_block_row(util::json::Writer& w, const block::Block& b) {
    w.begin_object();
    w.key("index");
    w.u64(b.index);
    w.key("timestamp");
    w.u64(b.timestamp);
    w.key("hash");
    w.string(b.hash);
    w.key("prev_hash");
    w.string(b.prev_hash);
    w.key("action_count");
    w.u64(b.actions.size());
    w.end_object();
}

}  // namespace

// Each "%" needs two hex digits after it: "a%20b" gives "a b", while "a%4" fails. "+" is kept as
// it is. The decoded bytes can be anything, so UTF-8 is checked only once the whole text is
// decoded.
util::Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 2 < text.size() ? util::hex_digit_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? util::hex_digit_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return util::fail("broken percent escape in the path");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!util::is_valid_utf8(out))
        return util::fail("the path is not UTF-8 once percent-decoded");
    return out;
}

// The first matching parameter wins. The name must be followed directly by "=", so "limits=5" does
// not match `limit` and a bare "limit" is ignored. The value is returned without decoding, and
// "limit=" returns it empty.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
            return piece.substr(name.size() + 1);
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

util::Result<BlockRange> read_block_range(std::string_view target) {
    BlockRange range;
    auto from = number_param(target, "from");
    if (!from)
        return util::fail(from.error());
    range.from = *from;
    auto limit = limit_param(target, kDefaultBlockRows, kMaxBlockRows);
    if (!limit)
        return util::fail(limit.error());
    range.limit = *limit;
    // Without `order` the range keeps its default direction.
    if (const auto order = query_param(target, "order")) {
        if (*order != "newest" && *order != "oldest")
            return util::fail("`order` must be newest or oldest");
        range.newest_first = *order == "newest";
    }
    return range;
}

util::Result<std::uint64_t> read_block_index(std::string_view target) {
    auto text = path_rest(target, kApiBlockPrefix, "block index");
    if (!text)
        return util::fail(text.error());
    const auto index = util::parse_decimal_u64(*text);
    if (!index)
        return util::fail("block index must be a whole number of decimal digits");
    return *index;
}

util::Result<std::string> read_tx_hash(std::string_view target) {
    auto text = path_rest(target, kApiTransactionPrefix, "transaction hash");
    if (!text)
        return util::fail(text.error());
    // The "0x" check is case-sensitive, so "0X" is refused, while the 64 digits may be in either
    // case.
    const bool hex_digits = text->size() == 66 && text->starts_with("0x") &&
                            std::all_of(text->begin() + 2, text->end(),
                                        [](char c) { return util::hex_digit_value(c) >= 0; });
    if (!hex_digits)
        return util::fail("transaction hash must be 0x and 64 hex digits");
    // The lower-case form is returned, so upper- and lower-case spellings of a hash look up the
    // same text.
    return util::to_lower_ascii(*text);
}

util::Result<AddressQuery> read_address_query(std::string_view target) {
    AddressQuery query;
    auto text = path_rest(target, kApiAddressPrefix, "address");
    if (!text)
        return util::fail(text.error());
    query.text = std::move(*text);
    auto offset = number_param(target, "offset");
    if (!offset)
        return util::fail(offset.error());
    // Offsets past every list are answered with an empty page; no size_t overflow below.
    query.page.offset = static_cast<std::size_t>(
        std::min<std::uint64_t>(offset->value_or(0), std::numeric_limits<std::uint32_t>::max()));
    auto limit = limit_param(target, kDefaultAddressTxs, kMaxAddressTxs);
    if (!limit)
        return util::fail(limit.error());
    query.page.limit = *limit;
    return query;
}

util::Result<std::string> read_koru_key(std::string_view target) {
    return path_rest(target, kApiKoruBalancePrefix, "KORU account key");
}

// koru_supply is the commitment's running sum and koru_total_supply is the token's own field; both
// are reported as they are.
std::string summary_text(blockchain::Blockchain& chain, std::size_t peers) {
    const state::WorldState& world = chain.world_state();
    const state::BalanceSums& sums = chain.state_commitment().sums();
    util::json::Writer w;
    w.begin_object();
    w.key("height");
    w.u64(chain.tip().index);
    w.key("blocks");
    w.u64(chain.blocks().size());
    w.key("koru_supply");
    w.string(util::to_decimal(sums.koru));
    w.key("koru_total_supply");
    w.u64(world.koru.total_supply);
    w.key("evm_supply");
    w.string(evm::to_decimal(sums.evm));
    w.key("evm_transactions");
    w.u64(world.evm.receipts.size());
    w.key("peers");
    w.u64(peers);
    w.end_object();
    return w.take();
}

std::string blocks_text(const blockchain::Blockchain& chain, const BlockRange& range) {
    const std::uint64_t count = chain.blocks().size();
    util::json::Writer w;
    w.begin_object();
    w.key("height");
    w.u64(chain.tip().index);
    w.key("blocks");
    w.begin_array();
    if (range.newest_first) {
        // Newest first starts at `from` or at the last block, whichever is lower, and walks down,
        // stopping after block 0. With 10 blocks, from=20 and limit=3, the rows are 9, 8 and 7.
        std::uint64_t i = std::min<std::uint64_t>(range.from.value_or(count - 1), count - 1);
        for (std::size_t n = 0; n < range.limit; ++n) {
            write_block_row(w, chain.blocks()[i]);
            if (i == 0)
                break;
            --i;
        }
    } else {
        // Oldest first stops at the end of the chain: with 10 blocks, from=8 and limit=5, only 8
        // and 9 are written.
        const std::uint64_t first = range.from.value_or(0);
        for (std::uint64_t i = first; i < count && i - first < range.limit; ++i)
            write_block_row(w, chain.blocks()[i]);
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Reply block_reply(const blockchain::Blockchain& chain, std::uint64_t index) {
    // An index past the tip is answered with 404, not 400.
    if (index >= chain.blocks().size())
        return not_found("no block #" + std::to_string(index));
    return json_reply(block::to_json(chain.blocks()[index]));
}

Reply transaction_reply(blockchain::Blockchain& chain, const ChainIndex& index,
                        std::string_view hash) {
    const evmledger::EvmState& evm = chain.world_state().evm;
    const auto receipt = evm.receipts.find(hash);
    // The hash must both have a receipt and be found by the index, otherwise the reply is 404.
    if (receipt == evm.receipts.end() || !index.locate(evm, hash))
        return not_found("no EVM transaction " + std::string(hash));
    util::json::Writer w;
    w.begin_object();
    w.key("hash");
    w.string(hash);
    w.key("receipt");
    evmledger::write(w, receipt->second);
    w.end_object();
    return json_reply(w.take());
}

std::string address_text(blockchain::Blockchain& chain, const ChainIndex& index,
                         const AddressQuery& query) {
    const state::WorldState& world = chain.world_state();
    const std::string& text = query.text;
    util::json::Writer w;
    w.begin_object();
    w.key("address");
    w.string(text);

    // The native ledgers file accounts under the text exactly as written.
    w.key("koru_balance");
    const auto koru = world.koru.balances.find(text);
    // A missing account reads as a zero balance; native balances are signed and written with i64.
    w.u64(koru == world.koru.balances.end() ? 0 : koru->second);
    w.key("native_balance");
    const auto native = world.balances.find(text);
    w.i64(native == world.balances.end() ? 0 : native->second);
    w.key("allowances");
    w.begin_object();
    if (const auto given = world.koru.allowances.find(text); given != world.koru.allowances.end())
        for (const auto& [spender, amount] : given->second) {
            w.key(spender);
            w.u64(amount);
        }
    w.end_object();

    // The EVM book files accounts under the lower-case text.
    const std::string key = util::to_lower_ascii(text);
    w.key("evm_account");
    if (const auto account = world.evm.accounts.find(key); account != world.evm.accounts.end()) {
        w.begin_object();
        w.key("balance");
        w.string(util::to_decimal(account->second.balance));
        w.key("nonce");
        w.u64(account->second.nonce);
        w.key("contract");
        w.boolean(!account->second.code.empty());
        w.end_object();
    } else {
        w.null();
    }

    // The list is in ascending order: with 5 entries, offset 1 and limit 2, the loop writes txs[3]
    // and then txs[2].
    const auto txs = index.transactions_of(key);
    w.key("evm_transactions");
    w.begin_object();
    w.key("total");
    w.u64(txs.size());
    w.key("offset");
    w.u64(query.page.offset);
    w.key("items");
    w.begin_array();
    // Newest first: the page counts back from the end of the ascending list.
    for (std::size_t n = query.page.offset;
         n < txs.size() && n - query.page.offset < query.page.limit; ++n) {
        const TxRef& ref = txs[txs.size() - 1 - n];
        const std::string& hash = index.txs(ref.block)[ref.position].hash;
        const auto receipt = world.evm.receipts.find(hash);
        w.begin_object();
        w.key("hash");
        w.string(hash);
        w.key("block_index");
        w.u64(ref.block);
        w.key("success");
        // A hash without a receipt is shown as unsuccessful.
        w.boolean(receipt != world.evm.receipts.end() && receipt->second.success);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.end_object();
    return w.take();
}

std::string koru_balance_text(blockchain::Blockchain& chain, std::string_view key) {
    const state::Erc20Token& koru = chain.world_state().koru;
    // The key is used exactly as given, and a missing account shows a zero balance.
    const auto balance = koru.balances.find(key);
    util::json::Writer w;
    w.begin_object();
    w.key("account");
    w.string(key);
    w.key("balance");
    w.u64(balance == koru.balances.end() ? 0 : balance->second);
    w.key("total_supply");
    w.u64(koru.total_supply);
    w.end_object();
    return w.take();
}

asio::awaitable<Reply> read_route_reply(network::SharedState& state, JsonRpcNode& node, Route route,
                                        std::string target) {
    // Parameters are checked before anything waits for the chain.
    std::optional<BlockRange> range;
    std::optional<std::uint64_t> block_index;
    std::optional<std::string> text;
    std::optional<AddressQuery> address;
    std::optional<std::string> refusal;
    // Stores a reader's value, or its error text in `refusal`, so every route shares the one 400
    // check below.
    const auto take = [&refusal](auto read, auto& into) {
        if (read)
            into = std::move(*read);
        else
            refusal = std::move(read.error());
    };
    if (route == Route::api_blocks)
        take(read_block_range(target), range);
    else if (route == Route::api_block)
        take(read_block_index(target), block_index);
    else if (route == Route::api_transaction)
        take(read_tx_hash(target), text);
    else if (route == Route::api_koru_balance)
        take(read_koru_key(target), text);
    else if (route == Route::api_address)
        take(read_address_query(target), address);
    else if (route != Route::api_summary)
        co_return fallback_reply();
    if (refusal)
        co_return json_error(400, *refusal);

    std::size_t peers = 0;
    if (route == Route::api_summary) {
        // Never together with the chain lock.
        auto locked = co_await state.peers.lock();
        peers = locked->size();
    }

    auto locked = co_await state.chain.lock();
    blockchain::Blockchain& chain = locked->store;
    if (range)
        co_return json_reply(blocks_text(chain, *range));
    if (block_index)
        co_return block_reply(chain, *block_index);
    if (route == Route::api_koru_balance)
        co_return json_reply(koru_balance_text(chain, *text));
    if (route == Route::api_summary)
        co_return json_reply(summary_text(chain, peers));
    // The node's index lock is taken while the chain lock is held, and catch_up brings the index
    // up to the locked chain before it is read.
    std::lock_guard guard(node.mutex);
    node.index.catch_up(chain.blocks(), chain.world_state().evm);
    if (address)
        co_return json_reply(address_text(chain, node.index, *address));
    co_return transaction_reply(chain, node.index, *text);
}

asio::awaitable<Reply> cached_state_reply(network::SharedState& state,
                                          std::shared_ptr<ReadCache> cache) {
    std::shared_ptr<const std::string> document;
    std::shared_ptr<const state::WorldState> world;
    std::string tip;
    {
        auto locked = co_await state.chain.lock();
        blockchain::Blockchain& chain = locked->store;
        std::lock_guard guard(cache->mutex);
        // The tip and the cache are read under both locks, so the cached text and the tip hash it
        // is checked against belong to the same chain state.
        tip = chain.tip().hash;
        // One chain has one state: the same tip hash vouches for every block before it.
        if (cache->state_document && cache->state_tip == tip)
            document = cache->state_document;
        else
            world = std::make_shared<const state::WorldState>(chain.world_state());
    }
    // The body is left empty; the pieces below provide all of its text.
    Reply reply = json_reply({});
    if (document) {
        // The text is shared, not copied: the connection sends it in pieces after the turn.
        reply.pieces = text_pieces(std::move(document));
        co_return reply;
    }
    // Rendered from the copy when the connection asks for the first piece, after the turn: the
    // document holds every receipt, and writing it must not hold up other requests. The copy
    // shares the receipts with the chain's state, so taking it costs what the accounts do.
    reply.pieces = [world = std::move(world), cache = std::move(cache), tip = std::move(tip),
                    pieces = BodyPieces{}](std::string& out) mutable {
        // The first call renders the document, releases the copy, and stores the text in the cache
        // with the tip it was copied at. Later calls continue through text_pieces.
        if (!pieces) {
            auto text = std::make_shared<const std::string>(state::state_document(*world));
            world.reset();
            {
                std::lock_guard guard(cache->mutex);
                cache->state_document = text;
                cache->state_tip = tip;
            }
            pieces = text_pieces(std::move(text));
        }
        return pieces(out);
    };
    co_return reply;
}

}  // namespace api
