#include "network/node.hpp"

#include <chrono>
#include <type_traits>

namespace network {

namespace {

/// The wall clock's sub-second nanoseconds, which envelope ids mix in.
std::uint32_t subsec_nanos() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<std::uint32_t>(ns % 1000000000);
}

/// Lets go of chain states the store released. Freeing an old checkpoint of a long chain takes
/// milliseconds and holds the allocator meanwhile, so it happens on the background thread, not
/// in a request's turn.
asio::awaitable<void> release_later(SharedState& shared, std::vector<state::WorldState> released) {
    if (released.empty())
        co_return;
    auto executor = shared.background ? shared.background : co_await asio::this_coro::executor;
    asio::post(executor, [states = std::move(released)]() mutable { states.clear(); });
}

}  // namespace

asio::awaitable<util::Result<Finalized>> submit(SharedState& state, action::Action action) {
    auto envelope = action::ActionEnvelope::make(std::move(action), subsec_nanos());
    Finalized done{envelope.id, 0};
    util::Result<block::Block> block;
    std::vector<state::WorldState> released;
    {
        auto chain = co_await state.chain.lock();
        block = chain->store.finalize(std::move(envelope));
        if (block)
            chain->own_actions.made(block->index);
        released = chain->store.take_released();
    }
    co_await release_later(state, std::move(released));
    // The chain lock is released before the broadcast: never hold it together with `peers`.
    if (!block)
        co_return util::fail(block.error());
    state.chain_watchers.notify();
    done.index = block->index;
    // Temporaries inside a co_await expression are kept out of it: GCC 12 can destroy them
    // twice.
    std::string line = encode_line(NewBlock{std::move(*block)});
    co_await broadcast_line(state, std::move(line));
    co_return done;
}

asio::awaitable<std::vector<Outgoing>> handle_message(SharedState& state, std::uint64_t peer,
                                                      Message message, SyncSession* session) {
    // Each branch holds `chain` for its one store call only; the log lines are printed and the
    // messages sent after it is released, so `chain` is never held together with `peers`.
    Reaction r;
    auto chain = co_await state.chain.lock();
    blockchain::Blockchain& store = chain->store;
    auto& own = chain->own_actions;
    const std::size_t length_before = store.blocks().size();
    const std::string tip_before = store.tip().hash;
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, NewBlock>) {
                r = session ? take_new_block_synced(store, *session, peer, std::move(m.block))
                            : take_new_block(store, peer, std::move(m.block));
            } else if constexpr (std::is_same_v<T, ChainResponse>) {
                r = take_chain_response(store, own, peer, m.take_blocks());
            } else if constexpr (std::is_same_v<T, RequestChain>) {
                r = answer_chain_request(store, peer);
            } else if constexpr (std::is_same_v<T, Status>) {
                if (session)
                    r = take_status(store, *session, peer, m);
            } else if constexpr (std::is_same_v<T, GetBlocks>) {
                r = answer_get_blocks(store, peer, m);
            } else {
                static_assert(std::is_same_v<T, Blocks>);
                if (session)
                    r = take_blocks(store, own, *session, peer, std::move(m.blocks));
            }
        },
        message);
    const bool changed = store.blocks().size() != length_before || store.tip().hash != tip_before;
    std::vector<state::WorldState> released = store.take_released();
    chain.unlock();
    co_await release_later(state, std::move(released));
    if (changed)
        state.chain_watchers.notify();
    for (const auto& line : r.log)
        blockchain::log_to_stdout(line);
    co_return std::move(r.sends);
}

}  // namespace network
