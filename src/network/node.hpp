#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "action/action.hpp"
#include "network/asio.hpp"
#include "network/chain_sync.hpp"
#include "network/message.hpp"
#include "network/shared_state.hpp"
#include "util/result.hpp"

/// The node's own operations on its chain: finalizing a client's action, and taking a peer's
/// message. Each takes the chain lock for its store call only, and returns a typed outcome that
/// callers turn into replies and peer lines.
namespace network {

/// An action that is now in a block of our chain.
struct Finalized {
    /// The envelope id the client is given.
    std::string id;
    std::uint64_t index = 0;
};

/// Finalizes `action` in a fresh envelope, remembers its id as our own and broadcasts the block
/// to every peer, or returns the refusal and changes nothing. Takes `chain`, then (after
/// releasing it) `peers`.
asio::awaitable<util::Result<Finalized>> submit(SharedState& state, action::Action action);

/// The chain side of one message from `peer`: takes `chain` (and releases it), prints the log
/// lines, and returns what is to be sent, for after the lock. `session` is the connection's
/// block-sync state when the peer speaks block sync, null otherwise (it then gets chain requests
/// and its block-sync messages are ignored).
asio::awaitable<std::vector<Outgoing>> handle_message(SharedState& state, std::uint64_t peer,
                                                      Message message,
                                                      SyncSession* session = nullptr);

}  // namespace network
