#include <malloc.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "api/server.hpp"
#include "crypto/ed25519.hpp"
#include "main/cli.hpp"
#include "network/peer.hpp"
#include "network/runtime.hpp"
#include "network/shared_state.hpp"
#include "state/config.hpp"
#include "util/utf8.hpp"

namespace {

namespace asio = network::asio;

/// 32 bytes from the operating system's secure random source.
bool os_random(std::array<std::uint8_t, 32>& out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0)
            return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

/// KORU_TREASURY_PRIVATE_KEY counts as set when present and valid UTF-8, even if empty.
std::optional<std::string> treasury_key_from_env() {
    const char* value = std::getenv("KORU_TREASURY_PRIVATE_KEY");
    if (!value || !util::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

/// The chain's settings: the treasury public key from KORU_TREASURY_PUBLIC_KEY (the built-in
/// key when unset).
util::Result<state::ChainConfig> chain_config_from_env() {
    const char* value = std::getenv("KORU_TREASURY_PUBLIC_KEY");
    return state::chain_config_from_setting(value ? std::optional<std::string_view>(value)
                                                  : std::nullopt);
}

/// The node's main task: starts the peer network and then never ends.
asio::awaitable<void> run_node(std::shared_ptr<network::SharedState> state, std::uint16_t p2p_port,
                               std::vector<std::string> peer_addresses) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = network::start_listener(state, p2p_port);
    asio::co_spawn(executor, std::move(listener), network::LogFailure{"peer listener"});
    // The pause gives the listener time to bind before anything is dialled.
    asio::steady_timer timer(executor, std::chrono::milliseconds(300));
    co_await timer.async_wait(asio::use_awaitable);
    for (auto& address : peer_addresses) {
        auto dialer = network::maintain_peer_connection(state, std::move(address));
        asio::co_spawn(executor, std::move(dialer), network::LogFailure{"peer dialer"});
    }
    for (;;) {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Operators and supervisors read the log as it happens, also through a pipe or a file:
    // every line goes out when its newline is written. Each log line is one stdio call, so
    // lines from different threads never interleave.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Big buffers (a long peer line, a chain reply, a list's storage) get their own mappings and
    // go back to the system when freed. Left to itself the allocator raises this bound after
    // each big buffer it frees, and the next big buffers then stay in the heap after use.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

    auto parsed = cli::parse(argc, argv);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    const cli::Args& args = std::get<cli::Args>(parsed);

    if (args.gen_keypair) {
        std::array<std::uint8_t, 32> secret{};
        if (!os_random(secret)) {
            std::fputs("failed to read the operating system's random source\n", stderr);
            return 1;
        }
        const auto [priv, pub] = crypto::keypair_from_secret(secret);
        std::fputs(cli::keypair_lines(priv, pub).c_str(), stdout);
        return 0;
    }

    std::unique_ptr<network::Runtime> runtime;
    try {
        runtime = std::make_unique<network::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to start the asynchronous runtime: %s\n", e.what());
        return 1;
    }

    auto config = chain_config_from_env();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 1;
    }
    auto treasury_key = treasury_key_from_env();
    const bool faucet_enabled = treasury_key.has_value();
    auto state = std::make_shared<network::SharedState>(std::move(treasury_key), args.data_dir,
                                                        std::move(*config));

    std::fputs(cli::banner(args, faucet_enabled).c_str(), stdout);

    state->background = runtime->background_executor();
    auto api = api::start_api(args.rpc_port, state, *runtime, {}, state->decode_cache);

    network::run_to_completion(runtime->executor(), run_node(std::move(state), args.p2p_port,
                                                             cli::split_peers(args.peers)));
    // The WebSocket thread answers through the runtime: it stops first, then the runtime, and
    // only then is it let go (a runtime task may hand it work until the runtime has stopped).
    if (api)
        api->stop();
    runtime.reset();
    api.reset();
    return 0;
}
