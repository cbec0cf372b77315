#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "network/asio.hpp"
#include "network/chain_sync.hpp"
#include "network/shared_state.hpp"

/// Peer connections: the listener, the dialers and the task that runs one connection.
namespace network {

/// Wait before the first redial of an address, and after a connection to it is lost.
constexpr std::chrono::seconds kFirstRedialDelay{2};
/// The longest wait between two attempts to reach an address.
constexpr std::chrono::seconds kMaxRedialDelay{30};

/// The wait after `current` when the address still cannot be reached: twice as long, at most
/// kMaxRedialDelay (2, 4, 8, 16, 30, 30, ... seconds).
std::chrono::seconds next_redial_delay(std::chrono::seconds current);

/// Accepts peers on 0.0.0.0:`port` for ever, one connection task each. When the port cannot be
/// bound it writes "failed to bind listen port ..." with the error to standard error and ends;
/// the rest of the node runs on.
asio::awaitable<void> start_listener(std::shared_ptr<SharedState> state, std::uint16_t port);

/// Keeps one outbound connection to `address` ("host:port", every resolved address tried in
/// turn) open for ever, redialling after kFirstRedialDelay and backing off while it fails.
asio::awaitable<void> maintain_peer_connection(std::shared_ptr<SharedState> state,
                                               std::string address);

/// Runs one open connection until the peer goes away: registers it in `peers`, asks for the
/// peer's chain, handles each line in order, and deregisters it. Must run on the socket's
/// executor (a strand), which is also where every write to the socket starts.
asio::awaitable<void> handle_connection(std::shared_ptr<SharedState> state,
                                        std::shared_ptr<asio::ip::tcp::socket> socket);

/// How long a new connection waits for the peer to speak block sync before it falls back to
/// asking for the whole chain.
constexpr std::chrono::milliseconds kSyncFallbackWait{1000};

/// Sends each message in order: to `peer` itself, or to every peer with or without it.
asio::awaitable<void> deliver(SharedState& state, std::uint64_t peer, std::vector<Outgoing> sends);

}  // namespace network
