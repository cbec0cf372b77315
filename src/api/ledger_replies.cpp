/*
 * Builds the JSON reply texts of the ledger routes: full-chain and header listings, balance proofs
 * against the tip, the success and failure envelopes, and the action a POST body describes. Both
 * listings go through block_array_pieces, which returns a closure that writes a few blocks per
 * call. The whole-text forms drain that same closure with append_pieces, so the streamed and
 * one-string replies have the same bytes. Proof replies read the tip and world state of a chain
 * the caller has already locked, and write their members in sorted key order. Action bodies are
 * parsed, matched to a variant name by route, and then read by the action reader; /perps/open
 * first has its free-text side swapped out.
 */
#include "api/ledger_replies.hpp"

#include "evmledger/evm_state.hpp"
#include "state/apply.hpp"
#include "state/commitment.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace api {

namespace {

using util::json::Writer;

// Writes block_hash and then block_index; callers call it right after `balance` so the object's
// keys stay in sorted order.
void write_tip(Writer& w, const block::Block& tip) {
    w.key("block_hash");
    w.string(tip.hash);
    w.key("block_index");
    w.u64(tip.index);
}

// The key is written in every case: a tip without a state root gives "state_root":null.
void write_state_root(Writer& w, const block::Block& tip) {
    w.key("state_root");
    if (tip.state_root)
        w.string(*tip.state_root);
    else
        w.null();
}

/// The action variant whose fields a route's body carries; empty for other routes.
std::string_view variant_of(Route route) {
    // An empty name is how action_from_body tells an action route from any other route, so a new
    // action route needs a case here.
    switch (route) {
        case Route::transfer:
            return "Transfer";
        case Route::amm_add_liquidity:
            return "AmmAddLiquidity";
        case Route::amm_remove_liquidity:
            return "AmmRemoveLiquidity";
        case Route::amm_swap:
            return "AmmSwap";
        case Route::perps_set_price:
            return "PerpSetMarkPrice";
        case Route::perps_open:
            return "PerpOpen";
        case Route::perps_close:
            return "PerpClose";
        case Route::perps_liquidate:
            return "PerpLiquidate";
        case Route::kor_mint:
            return "Erc20Mint";
        case Route::kor_burn:
            return "Erc20Burn";
        case Route::kor_transfer:
            return "Erc20Transfer";
        case Route::kor_approve:
            return "Erc20Approve";
        case Route::kor_transfer_from:
            return "Erc20TransferFrom";
        case Route::kor_bridge_to_evm:
            return "BridgeToEvm";
        case Route::api_summary:
        case Route::api_blocks:
        case Route::api_block:
        case Route::api_transaction:
        case Route::api_address:
        case Route::api_koru_balance:
        case Route::redirect_to_wallet:
        case Route::wallet_page:
        case Route::explorer_page:
        case Route::contracts_page:
        case Route::run_a_node_page:
        case Route::light_client_page:
        case Route::nacl_script:
        case Route::ethers_script:
        case Route::download:
        case Route::chain:
        case Route::state:
        case Route::peers:
        case Route::light_headers:
        case Route::koru_proof:
        case Route::evm_proof:
        case Route::json_rpc:
        case Route::kor_faucet:
        case Route::evm_faucet:
        case Route::fallback:
            return {};
    }
    // Reached only by a value that is none of the listed enumerators.
    return {};
}

/// /perps/open carries `side` as free text ("long", "SHORT", ...), unlike the action.
util::Result<action::Action> perp_open_from_body(util::json::Value body) {
    // side_text keeps the caller's own side text, and side_is_text records that a string side was
    // found and swapped.
    std::string side_text;
    bool side_is_text = false;
    // Read every other field (and missing/duplicate checks) through the action reader, with
    // the side replaced by a placeholder it accepts.
    auto stand_in = [&](util::json::Value& v) {
        // Only a string side is swapped; a side of any other kind stays as it is for the type
        // error below.
        if (v.kind == util::json::Kind::string) {
            side_text = v.text;
            side_is_text = true;
            // The placeholder is only there to get past the reader; the real side is set from
            // side_text after the read.
            v.text = "Long";
        }
    };
    if (body.is_object()) {
        // The loop stops at the first `side` member, so a second `side` keeps its own value and
        // the reader's duplicate check still sees both.
        for (auto& [key, value] : body.members)
            if (key == "side") {
                stand_in(value);
                break;
            }
    } else if (body.is_array() && body.items.size() >= 2) {
        // In the array form the side is the second item, so a shorter array is left for the reader
        // to report.
        stand_in(body.items[1]);
    }
    // A side that is present but not a string is refused here, at its position and in the reader's
    // wording. An absent side falls through so that the reader reports it as missing.
    if (!side_is_text) {
        const util::json::Value* side =
            body.is_object()
                ? body.find("side")
                : (body.is_array() && body.items.size() >= 2 ? &body.items[1] : nullptr);
        if (side)
            return util::fail(util::json::at(
                "invalid type: " + util::json::describe(*side) + ", expected a string", side->end));
    }
    // Every other field, and every missing or duplicate field, is checked by the reader against
    // the placeholder side.
    auto a = action::read_variant("PerpOpen", body);
    if (!a)
        return a;
    // The match ignores case: "SHORT" lowers to "short" and gives Short, while "Sell" fails with
    // an error that quotes "sell".
    const std::string lowered = util::to_lower_ascii(side_text);
    // The result holds a PerpOpen because that is the variant that was read.
    auto& open = std::get<action::PerpOpen>(*a);
    if (lowered == "long")
        open.side = action::PositionSide::Long;
    else if (lowered == "short")
        open.side = action::PositionSide::Short;
    else
        return util::fail("side must be \"long\" or \"short\", got \"" + lowered + "\"");
    return a;
}

}  // namespace

namespace {

/// An indented array with one item per block from `first` on, written by `item(w, blocks, i)`,
/// in pieces of about kTextPieceBytes.
template <typename WriteItem>
BodyPieces block_array_pieces(blockchain::BlockList blocks, std::uint64_t first, WriteItem item) {
    // Progress lives behind a shared_ptr, so the returned closure keeps the block list, the next
    // index and the writer between calls, including in any copies of the closure.
    struct Progress {
        blockchain::BlockList blocks;
        std::size_t next;
        Writer w{true};
        bool begun = false;
    };
    // A `first` at or past the end starts at the end, which gives an empty array rather than an
    // error.
    const std::size_t start =
        first < blocks.size() ? static_cast<std::size_t>(first) : blocks.size();
    auto progress = std::make_shared<Progress>(Progress{std::move(blocks), start});
    return [progress, item](std::string& out) {
        Progress& p = *progress;
        // The array is opened only on the first call, so the opening bracket is in the first
        // piece.
        if (!p.begun) {
            p.w.begin_array();
            p.begun = true;
        }
        // Items are added until the buffered text reaches kTextPieceBytes. A single large block
        // can overshoot that, so pieces are about that size rather than capped. Each call writes
        // at least one item while any remain, because take() leaves the writer empty.
        while (p.next < p.blocks.size() && p.w.str().size() < kTextPieceBytes)
            item(p.w, p.blocks, p.next++);
        const bool more = p.next < p.blocks.size();
        // The array is closed by the call that writes the last item; returning false tells the
        // caller there are no more pieces.
        if (!more)
            p.w.end_array();
        // Taking the text empties the writer, so the next size check counts only the text written
        // after this piece.
        out += p.w.take();
        return more;
    };
}

// The members are written in sorted order, and actions_hash is computed again from the block's
// actions each time a header is written.
void write_header(Writer& w, const block::Block& b) {
    w.begin_object();
    w.key("actions_hash");
    w.string(block::actions_digest(b.actions));
    w.key("hash");
    w.string(b.hash);
    w.key("index");
    w.u64(b.index);
    w.key("prev_hash");
    w.string(b.prev_hash);
    write_state_root(w, b);
    w.key("timestamp");
    w.u64(b.timestamp);
    w.end_object();
}

}  // namespace

BodyPieces chain_text_pieces(blockchain::BlockList blocks) {
    // The list keeps each block as the compact text block::write makes; laid out again, it is
    // what block::write makes indented, without parsing the block.
    return block_array_pieces(std::move(blocks), 0,
                              [](Writer& w, const blockchain::BlockList& list, std::size_t i) {
                                  // The stored compact text is written again with the writer's
                                  // indentation; the block itself is not parsed.
                                  w.compact_value(list.json(i));
                              });
}

// `from` is used directly as the first index: a from of 3 starts at blocks[3], which skips blocks
// 0 to 2.
BodyPieces headers_text_pieces(blockchain::BlockList blocks, std::uint64_t from) {
    return block_array_pieces(std::move(blocks), from,
                              [](Writer& w, const blockchain::BlockList& list, std::size_t i) {
                                  write_header(w, list[i]);
                              });
}

// Drains every piece into one string, so the text matches what the streamed reply sends.
std::string chain_text(const blockchain::BlockList& blocks) {
    std::string text;
    append_pieces(chain_text_pieces(blocks), text);
    return text;
}

std::string chain_text(const blockchain::Blockchain& chain) {
    return chain_text(chain.blocks());
}

std::string headers_text(const blockchain::BlockList& blocks, std::uint64_t from) {
    std::string text;
    append_pieces(headers_text_pieces(blocks, from), text);
    return text;
}

std::string headers_text(const blockchain::Blockchain& chain, std::uint64_t from) {
    return headers_text(chain.blocks(), from);
}

std::string koru_proof_text(blockchain::Blockchain& chain, std::string_view key) {
    const block::Block& tip = chain.tip();
    auto proof = state::prove_koru_balance(chain.world_state(), key);
    Writer w;
    w.begin_object();
    // The not-found reply has only `found` and `pubkey`, with no tip, root or proof.
    if (!proof) {
        w.key("found");
        w.boolean(false);
        w.key("pubkey");
        // The key comes raw from the request target, which may hold any bytes.
        w.string(util::to_valid_utf8(key));
        w.end_object();
        return w.take();
    }
    w.key("balance");
    // The balance is written as decimal text, not as a JSON number.
    w.string(std::to_string(proof->balance));
    write_tip(w, tip);
    w.key("found");
    w.boolean(true);
    w.key("proof");
    merkle::write(w, proof->proof);
    w.key("pubkey");
    w.string(key);
    write_state_root(w, tip);
    w.end_object();
    return w.take();
}

std::string evm_proof_text(blockchain::Blockchain* chain, std::string_view address_text) {
    const auto address = evmledger::parse_address(address_text);
    // An address that does not parse and a null chain both get the same fixed error object, and
    // neither of them touches the chain.
    if (!address || !chain)
        return R"({"error":"invalid EVM address","found":false})";
    // The reply echoes the key built by addr_key, not the raw request text.
    const std::string key = evmledger::addr_key(*address);
    const block::Block& tip = chain->tip();
    auto proof = state::prove_evm_balance(chain->world_state(), key);
    Writer w;
    w.begin_object();
    w.key("address");
    w.string(key);
    if (!proof) {
        w.key("found");
        w.boolean(false);
        w.end_object();
        return w.take();
    }
    w.key("balance");
    // Written as decimal text through util::to_decimal.
    w.string(util::to_decimal(proof->balance));
    write_tip(w, tip);
    w.key("found");
    w.boolean(true);
    w.key("proof");
    merkle::write(w, proof->proof);
    write_state_root(w, tip);
    w.end_object();
    return w.take();
}

// The keys here are not sorted: success, action_id, finalized_index.
std::string success_text(std::string_view action_id, std::uint64_t index) {
    Writer w;
    w.begin_object();
    w.key("success");
    w.boolean(true);
    w.key("action_id");
    w.string(action_id);
    w.key("finalized_index");
    w.u64(index);
    w.end_object();
    return w.take();
}

std::string failure_text(std::string_view error) {
    Writer w;
    w.begin_object();
    w.key("success");
    w.boolean(false);
    w.key("error");
    // The writer escapes the error text, so any message can be embedded.
    w.string(error);
    w.end_object();
    return w.take();
}

// Only the four token variants that name a receiving key are checked; every other action passes,
// including Erc20Burn and BridgeToEvm.
std::optional<std::string> reject_if_evm_shaped_recipient(const action::Action& a) {
    const std::string* recipient = nullptr;
    if (const auto* m = std::get_if<action::Erc20Mint>(&a))
        recipient = &m->to;
    else if (const auto* t = std::get_if<action::Erc20Transfer>(&a))
        recipient = &t->to;
    else if (const auto* ap = std::get_if<action::Erc20Approve>(&a))
        recipient = &ap->spender;
    else if (const auto* tf = std::get_if<action::Erc20TransferFrom>(&a))
        recipient = &tf->to;
    // Whether the key looks like an EVM address is decided by state::looks_like_evm_address alone.
    if (recipient && state::looks_like_evm_address(*recipient))
        return "recipient looks like an EVM address, not a native KORU key -- use BridgeToEvm "
               "instead, or this would strand the funds permanently";
    return std::nullopt;
}

util::Result<action::Action> action_from_body(Route route, std::string_view body) {
    const std::string_view variant = variant_of(route);
    // Routes that do not build actions are refused before the body is parsed.
    if (variant.empty())
        return util::fail("this route does not build an action");
    auto v = util::json::parse(body);
    // A JSON syntax error is passed on as the parser's own text.
    if (!v)
        return util::fail(v.error());
    // /perps/open is the only route that needs the side rewrite.
    if (route == Route::perps_open)
        return perp_open_from_body(std::move(*v));
    return action::read_variant(variant, *v);
}

util::Result<std::string> faucet_recipient(std::string_view body) {
    // Both faucet bodies are the fields of the EVM faucet action: one text, `to`.
    auto v = util::json::parse(body);
    if (!v)
        return util::fail(v.error());
    // Going through the EvmFaucet reader gives both faucet routes the same field and type checks.
    auto a = action::read_variant("EvmFaucet", *v);
    if (!a)
        return util::fail(a.error());
    // `to` is moved out of the parsed action, which is not used afterwards.
    return std::move(std::get<action::EvmFaucet>(*a).to);
}

}  // namespace api
