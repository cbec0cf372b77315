#include "network/shared_state.hpp"

namespace network {

void ChainWatchers::add(std::function<void()> watcher) {
    const std::lock_guard lock(m_mutex);
    m_watchers.push_back(std::move(watcher));
}

void ChainWatchers::notify() const {
    const std::lock_guard lock(m_mutex);
    for (const auto& watcher : m_watchers)
        watcher();
}

namespace {
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& dir) {
    if (!dir)
        return std::nullopt;
    return std::filesystem::path(*dir);
}
}  // namespace

SharedState::SharedState(std::optional<std::string> treasury_key_text,
                         std::optional<std::string> data_dir, state::ChainConfig config)
    : treasury_key(std::move(treasury_key_text)),
      treasury_public_key(config.treasury_public_key),
      decode_cache(blockchain::new_decode_cache()),
      chain(NodeChain{blockchain::Blockchain::load_or_new(
                          as_path(data_dir), std::move(config), blockchain::log_to_stdout,
                          blockchain::wall_clock_seconds, decode_cache),
                      {}}) {}

namespace {

/// Writes the whole line. A peer that takes none of it for `stall_limit` is cut off: its socket
/// is shut down, so the write fails and the peer's own reader ends the connection. Writes hold
/// `peers`, and a peer that never reads would otherwise stop every other sender, the HTTP submit
/// path included, for good.
asio::awaitable<void> write_all(std::shared_ptr<asio::ip::tcp::socket> socket,
                                const std::string& line, std::chrono::milliseconds stall_limit) {
    asio::steady_timer watchdog(socket->get_executor());
    // Both the watchdog's handler and this coroutine run on the socket's strand.
    auto progress = std::make_shared<std::size_t>(0);
    std::size_t written = 0;
    while (written < line.size()) {
        watchdog.expires_after(stall_limit);
        watchdog.async_wait(
            [socket, progress, seen = *progress](const boost::system::error_code& ec) {
                if (ec || *progress != seen)
                    return;
                boost::system::error_code ignored;
                socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                socket->cancel(ignored);
            });
        auto [ec, n] = co_await socket->async_write_some(
            asio::buffer(line.data() + written, line.size() - written),
            asio::as_tuple(asio::use_awaitable));
        ++*progress;
        watchdog.cancel();
        if (ec)
            co_return;
        written += n;
    }
}

asio::awaitable<void> write_line(PeerHandle& peer, const std::string& line,
                                 std::chrono::milliseconds stall_limit) {
    auto writer = co_await peer.writer.lock();
    const std::shared_ptr<asio::ip::tcp::socket> socket = *writer;
    // The write starts on the socket's own executor (a connection's strand), where its reader
    // runs too: the socket is never used from two threads at once, whichever task sends.
    auto write = write_all(socket, line, stall_limit);
    auto on_socket = asio::co_spawn(socket->get_executor(), std::move(write), asio::use_awaitable);
    co_await std::move(on_socket);
}

}  // namespace

asio::awaitable<void> send_line(SharedState& state, std::uint64_t peer, std::string line) {
    auto peers = co_await state.peers.lock();
    const auto it = peers->find(peer);
    if (it == peers->end())
        co_return;
    const std::shared_ptr<PeerHandle> handle = it->second;
    co_await write_line(*handle, line, state.write_stall_limit);
}

asio::awaitable<void> broadcast_line(SharedState& state, std::string line,
                                     std::optional<std::uint64_t> except) {
    auto peers = co_await state.peers.lock();
    for (const auto& [number, handle] : *peers) {
        if (number == except)
            continue;
        co_await write_line(*handle, line, state.write_stall_limit);
    }
}

}  // namespace network
