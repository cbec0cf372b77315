#include "api/chain_routes.hpp"

#include "api/faucet.hpp"
#include "api/json_rpc.hpp"
#include "api/ledger_replies.hpp"
#include "crypto/ed25519.hpp"
#include "evmledger/evm_state.hpp"
#include "network/node.hpp"
#include "state/apply.hpp"

namespace api {

namespace {

/// Whole KORU units the native faucet mints per claim.
constexpr std::uint64_t kKoruFaucetAmount = 50;

Reply failure(std::string_view error) {
    return json_reply(failure_text(error));
}

/// Checks the recipient's shape, then hands the action to the node: its id and block index, or
/// the refusal.
asio::awaitable<Reply> submit_reply(network::SharedState& state, action::Action action) {
    if (auto refusal = reject_if_evm_shaped_recipient(action))
        co_return failure(*refusal);
    const auto done = co_await network::submit(state, std::move(action));
    if (!done)
        co_return failure(done.error());
    co_return json_reply(success_text(done->id, done->index));
}

/// The chain's block list as it stands now. Taking it costs a pointer per chunk of blocks, so
/// the lock is held only for that; the (long) text is made from the copy by the connection, in
/// pieces, after the request's turn, and a client polling the chain holds up nobody.
asio::awaitable<blockchain::BlockList> current_blocks(network::SharedState& state) {
    auto chain = co_await state.chain.lock();
    co_return chain->store.blocks();
}

}  // namespace

asio::awaitable<Reply> chain_reply(network::SharedState& state) {
    blockchain::BlockList blocks = co_await current_blocks(state);
    Reply reply = json_reply({});
    reply.pieces = chain_text_pieces(std::move(blocks));
    co_return reply;
}

asio::awaitable<Reply> light_headers_reply(network::SharedState& state, std::uint64_t from) {
    blockchain::BlockList blocks = co_await current_blocks(state);
    Reply reply = json_reply({});
    reply.pieces = headers_text_pieces(std::move(blocks), from);
    co_return reply;
}

asio::awaitable<Reply> koru_proof_reply(network::SharedState& state, std::string key) {
    auto chain = co_await state.chain.lock();
    co_return json_reply(koru_proof_text(chain->store, key));
}

asio::awaitable<Reply> evm_proof_reply(network::SharedState& state, std::string address) {
    // A malformed address is answered without waiting for the chain.
    if (!evmledger::parse_address(address))
        co_return json_reply(evm_proof_text(nullptr, address));
    auto chain = co_await state.chain.lock();
    co_return json_reply(evm_proof_text(&chain->store, address));
}

asio::awaitable<Reply> json_rpc_reply(network::SharedState& state, JsonRpcNode& node,
                                      std::string body) {
    co_return json_reply(co_await answer_json_rpc_body(state, node, body));
}

asio::awaitable<Reply> action_reply(network::SharedState& state, Route route, std::string body) {
    auto action = action_from_body(route, body);
    if (!action)
        co_return failure(action.error());
    co_return co_await submit_reply(state, std::move(*action));
}

asio::awaitable<Reply> kor_faucet_reply(network::SharedState& state, std::string body,
                                        std::chrono::steady_clock::time_point now) {
    auto to = faucet_recipient(body);
    if (!to)
        co_return failure(to.error());
    if (!state.treasury_key)
        co_return failure("faucet is disabled on this node (no treasury key configured)");
    {
        auto claims = co_await state.faucet_claims.lock();
        if (auto claimed = claim_faucet(*claims, koru_faucet_claim_key(*to), now); !claimed)
            co_return failure(claimed.error());
    }
    // The claim counts from here on, whatever happens to the mint.
    action::Action mint =
        action::Erc20Mint{state.treasury_public_key, *to, kKoruFaucetAmount, "", ""};
    const auto message = state::signing_message(mint);
    auto sig = crypto::sign(*state.treasury_key, message.value_or(""));
    if (!sig)
        co_return failure("faucet failed to self-sign: " + sig.error());
    auto& m = std::get<action::Erc20Mint>(mint);
    m.pubkey = state.treasury_public_key;
    m.sig = std::move(*sig);
    co_return co_await submit_reply(state, std::move(mint));
}

asio::awaitable<Reply> evm_faucet_reply(network::SharedState& state, std::string body,
                                        std::chrono::steady_clock::time_point now) {
    auto to = faucet_recipient(body);
    if (!to)
        co_return failure(to.error());
    const auto address = evmledger::parse_address(*to);
    if (!address)
        co_return failure("invalid EVM address");
    {
        auto claims = co_await state.faucet_claims.lock();
        if (auto claimed = claim_faucet(*claims, evm_faucet_claim_key(*address), now); !claimed)
            co_return failure(claimed.error());
    }
    action::Action faucet = action::EvmFaucet{std::move(*to)};
    co_return co_await submit_reply(state, std::move(faucet));
}

}  // namespace api
