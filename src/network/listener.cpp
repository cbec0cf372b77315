/*
 * Opens, configures, binds and starts a TCP acceptor, trying each step only while no error has
 * occurred, and turns the first failure into a message.
 */
#include "network/listener.hpp"

namespace network {

util::Result<asio::ip::tcp::acceptor> listen_on(const asio::any_io_executor& executor,
                                                std::uint16_t port) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Any earlier failure skipped the later steps, so ec holds the first error.
    if (ec)
        return util::fail(ec.message());
    return acceptor;
}

}  // namespace network
