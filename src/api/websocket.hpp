#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "api/beast.hpp"
#include "api/subscriptions.hpp"
#include "api/turn.hpp"

/// JSON-RPC over WebSocket on the HTTP port: the same methods as POST "/", plus eth_subscribe
/// and eth_unsubscribe with their notifications.
namespace api {

/// What one node allows its WebSocket clients.
struct WebSocketLimits {
    /// Open WebSocket connections; a further upgrade is refused with status 503.
    std::size_t max_connections = 2048;
    /// Live subscriptions on one connection.
    std::size_t max_subscriptions = 256;
    /// Largest message a client may send; a larger one closes the connection (code 1009).
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    /// Notifications waiting to be written to one connection: a client that lets more pile up
    /// is disconnected (code 1008) rather than slowing anyone else. Replies beyond it make the
    /// connection stop reading requests until the client takes them.
    std::size_t max_queued_bytes = 1024 * 1024;
    /// Notifications reach each connection at most once per tick: the blocks of a tick go out
    /// together, as one write per connection (a block after a quiet tick goes out at once).
    std::chrono::milliseconds delivery_tick = std::chrono::milliseconds(10);
    /// A client silent this long is pinged, and disconnected when it stays silent as long again.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    /// How long a closing handshake may take before the socket is simply closed.
    std::chrono::milliseconds close_timeout = std::chrono::seconds(5);
};

/// What every connection of a server shares.
struct WebSocketHost {
    WebSocketLimits limits;
    /// Requests and WebSocket messages are answered in turn through it.
    std::shared_ptr<RequestTurns> turns;
    std::shared_ptr<SubscriptionHub> hub;
    /// Where the WebSocket connections run (their own thread).
    asio::any_io_executor executor;
    /// Open WebSocket connections.
    std::atomic<std::size_t> connections{0};
};

/// True when the request asks to become a WebSocket on "/" (any other target is served as an
/// ordinary request).
bool is_websocket_upgrade(const http::request<http::string_body>& request);

/// Takes over a connection whose upgrade request has been read (its socket and strand on
/// `host->executor`): starts a task on its strand
/// that accepts it (or refuses it with status 503 when the connection cap is reached) and answers
/// its messages until it closes.
void serve_websocket(asio::ip::tcp::socket socket, ConnectionStrand strand,
                     http::request<http::string_body> upgrade, std::shared_ptr<WebSocketHost> host);

}  // namespace api
