#pragma once

#include <cstdint>

#include "network/asio.hpp"
#include "util/result.hpp"

namespace network {

/// A socket listening on 0.0.0.0:`port` with address reuse and the system's longest backlog, or
/// the system's reason why there is none.
util::Result<asio::ip::tcp::acceptor> listen_on(const asio::any_io_executor& executor,
                                                std::uint16_t port);

}  // namespace network
