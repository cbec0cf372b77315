#pragma once

#include <cstdint>
#include <memory>

#include "api/websocket.hpp"
#include "network/asio.hpp"
#include "network/runtime.hpp"
#include "network/shared_state.hpp"

namespace evmledger {
class DecodeCache;
}

namespace api {

/// Largest request body the server reads; a longer one is refused with status 413.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
/// Largest request line plus header block; a longer one is refused with status 431.
inline constexpr std::uint32_t kMaxHeaderBytes = 1024 * 1024;

class NotificationLog;

/// The WebSocket side of a running server: its connections run on a thread of their own, below
/// the runtime's priority, so that writing notifications to a thousand clients never delays the
/// answer to a request. The thread answers through `runtime`: stop() it before the runtime
/// stops, and destroy it only after the runtime has stopped (a runtime task may still hand it
/// work until then). Destroying it unstopped stops it first.
class ApiServer {
public:
    ApiServer(std::shared_ptr<NotificationLog> log, std::unique_ptr<network::Runtime> websockets);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// Ends every WebSocket task now.
    void stop();

private:
    std::shared_ptr<NotificationLog> m_log;
    std::unique_ptr<network::Runtime> m_websockets;
};

/// Starts the HTTP server on `runtime` and returns. It binds 0.0.0.0:`port` (on failure it
/// writes "failed to bind RPC port: {error}" to standard error and the node runs on without
/// it), prints "[api] RPC listening on 0.0.0.0:{port}", and then answers requests one at a
/// time, in the order they were read in full. Each connection is read and written by its own
/// task, so a slow or idle client holds up nobody; only the handling of complete requests is
/// sequential. The bodies of long replies are made and sent by the runtime's background thread,
/// which yields the processor to the answering of requests. A GET "/" asking to upgrade becomes a
/// JSON-RPC WebSocket connection within `limits`, whose messages take their turn like requests.
/// `decode_cache` is the one the chain's EVM executor decodes through, so that a raw transaction
/// checked by JSON-RPC is not decoded again by finalize (null: none). Returns what runs the
/// WebSocket connections (null when the port could not be bound).
[[nodiscard]] std::unique_ptr<ApiServer> start_api(
    std::uint16_t port, std::shared_ptr<network::SharedState> state, network::Runtime& runtime,
    WebSocketLimits limits = {}, std::shared_ptr<evmledger::DecodeCache> decode_cache = nullptr);

}  // namespace api
