#include "api/chain_routes.hpp"

#include <chrono>

#include "api/faucet.hpp"
#include "api/json_rpc.hpp"
#include "api/ledger_replies.hpp"
#include "crypto/ed25519.hpp"
#include "network/message.hpp"
#include "state/apply.hpp"
#include "state/document.hpp"
#include "state/evm_state.hpp"

namespace api {

namespace {

/// Whole KORU units the native faucet mints per claim.
constexpr std::uint64_t kKoruFaucetAmount = 50;

/// The wall clock's sub-second nanoseconds, which envelope ids mix in.
std::uint32_t subsec_nanos() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<std::uint32_t>(ns % 1000000000);
}

Reply failure(std::string_view error) {
    return json_reply(failure_text(error));
}

}  // namespace

asio::awaitable<Reply> chain_reply(network::SharedState& state) {
    auto chain = co_await state.chain.lock();
    co_return json_reply(chain_text(*chain));
}

asio::awaitable<Reply> state_reply(network::SharedState& state) {
    auto chain = co_await state.chain.lock();
    // The document is written under the lock: the state it reads is the chain's cached one.
    co_return json_reply(state::state_document(chain->world_state()));
}

asio::awaitable<Reply> light_headers_reply(network::SharedState& state, std::uint64_t from) {
    auto chain = co_await state.chain.lock();
    co_return json_reply(headers_text(*chain, from));
}

asio::awaitable<Reply> koru_proof_reply(network::SharedState& state, std::string key) {
    auto chain = co_await state.chain.lock();
    co_return json_reply(koru_proof_text(*chain, key));
}

asio::awaitable<Reply> evm_proof_reply(network::SharedState& state, std::string address) {
    // A malformed address is answered without waiting for the chain.
    if (!state::parse_address(address))
        co_return json_reply(evm_proof_text(nullptr, address));
    auto chain = co_await state.chain.lock();
    co_return json_reply(evm_proof_text(&*chain, address));
}

asio::awaitable<Reply> json_rpc_reply(network::SharedState& state, JsonRpcNode& node,
                                      std::string body) {
    co_return json_reply(co_await answer_json_rpc_body(state, node, body));
}

asio::awaitable<Reply> submit(network::SharedState& state, action::Action action) {
    if (auto refusal = reject_if_evm_shaped_recipient(action))
        co_return failure(*refusal);
    auto envelope = action::ActionEnvelope::make(std::move(action), subsec_nanos());
    const std::string id = envelope.id;

    util::Result<block::Block> block;
    {
        auto chain = co_await state.chain.lock();
        block = chain->finalize(std::move(envelope));
        // Remembered under the chain lock: if a chain switch drops this block, the peer
        // network finalizes the action again, since its client is told it succeeded.
        if (block)
            state.own_action_ids.insert(id);
    }
    // The chain lock is released before the broadcast: never hold it together with `peers`.
    if (!block)
        co_return failure(block.error());
    state.chain_watchers.notify();
    // Temporaries inside a co_await expression are kept out of it: GCC 12 can destroy them
    // twice.
    std::string line = network::encode_line(network::NewBlock{*block});
    co_await network::broadcast_line(state, std::move(line));
    co_return json_reply(success_text(id, block->index));
}

asio::awaitable<Reply> action_reply(network::SharedState& state, Route route, std::string body) {
    auto action = action_from_body(route, body);
    if (!action)
        co_return failure(action.error());
    co_return co_await submit(state, std::move(*action));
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
    co_return co_await submit(state, std::move(mint));
}

asio::awaitable<Reply> evm_faucet_reply(network::SharedState& state, std::string body,
                                        std::chrono::steady_clock::time_point now) {
    auto to = faucet_recipient(body);
    if (!to)
        co_return failure(to.error());
    const auto address = state::parse_address(*to);
    if (!address)
        co_return failure("invalid EVM address");
    {
        auto claims = co_await state.faucet_claims.lock();
        if (auto claimed = claim_faucet(*claims, evm_faucet_claim_key(*address), now); !claimed)
            co_return failure(claimed.error());
    }
    action::Action faucet = action::EvmFaucet{std::move(*to)};
    co_return co_await submit(state, std::move(faucet));
}

}  // namespace api
