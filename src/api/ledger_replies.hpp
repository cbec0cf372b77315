#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "action/action.hpp"
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "blockchain/blockchain.hpp"

/// The reply texts of the routes that read or change the ledger. Callers hold the locks the
/// routes need; nothing here locks, sleeps or touches a socket.
namespace api {

/// GET /chain: every block, indented.
std::string chain_text(const blockchain::Blockchain& chain);
std::string chain_text(const blockchain::BlockList& blocks);
/// The same text in pieces of about kTextPieceBytes, made from `blocks` as they are called for.
BodyPieces chain_text_pieces(blockchain::BlockList blocks);

/// GET /light/headers: the headers of the blocks after the first `from`, indented, each with
/// its members in sorted order (actions_hash, hash, index, prev_hash, state_root, timestamp).
std::string headers_text(const blockchain::Blockchain& chain, std::uint64_t from);
std::string headers_text(const blockchain::BlockList& blocks, std::uint64_t from);
/// The same text in pieces of about kTextPieceBytes.
BodyPieces headers_text_pieces(blockchain::BlockList blocks, std::uint64_t from);

/// GET /light/proof/koru/<key>: the token balance proof of `key` against the tip.
std::string koru_proof_text(blockchain::Blockchain& chain, std::string_view key);

/// GET /light/proof/evm/<address>: the rest of the target after the prefix(es). Invalid
/// addresses are answered without looking at the chain, so `chain` may be null for them.
std::string evm_proof_text(blockchain::Blockchain* chain, std::string_view address_text);

/// {"success":true,"action_id":"...","finalized_index":n}
std::string success_text(std::string_view action_id, std::uint64_t index);
/// {"success":false,"error":"..."} with the text escaped.
std::string failure_text(std::string_view error);

/// The refusal for a token recipient shaped like an EVM address (Erc20Mint.to,
/// Erc20Transfer.to, Erc20Approve.spender, Erc20TransferFrom.to); nothing otherwise.
std::optional<std::string> reject_if_evm_shaped_recipient(const action::Action& action);

/// The action a native POST route builds from its body, or the reader's (or the side
/// mapping's) error text. Only the fourteen action routes (not the faucets) build actions.
util::Result<action::Action> action_from_body(Route route, std::string_view body);

/// The `to` of a faucet body ({"to": text} or ["text"]), or the reader's error text.
util::Result<std::string> faucet_recipient(std::string_view body);

}  // namespace api
