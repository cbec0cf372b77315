/*
 * Answers one request by its route. Routes that need nothing shared get a fixed reply built at
 * once: pages, scripts, the running binary, the redirect and the fallback. Every other route
 * becomes a coroutine job that reads or changes the shared state. answer() tries fixed_reply
 * first, and only when that gives nothing does it build the job with state_job and await it.
 * prepare() decodes JSON-RPC bodies into the node's decode cache ahead of the request's turn, when
 * such a cache is set.
 */
#include "api/router.hpp"

#include <chrono>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/chain_routes.hpp"
#include "api/routes.hpp"
#include "api/web_content.hpp"
#include "util/result.hpp"

namespace api {

namespace {

Reply content_reply(std::string_view body, std::string_view content_type) {
    return Reply{200, {{"Content-Type", std::string(content_type)}}, std::string(body)};
}

// Reads the file in 64 KiB chunks until read returns 0. A read interrupted by a signal (EINTR) is
// retried; any other failure closes the descriptor and returns the strerror text.
util::Result<std::string> read_whole_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return util::fail(std::strerror(errno));
    std::string bytes;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved before ::close, because close can overwrite it.
            const int error = errno;
            ::close(fd);
            return util::fail(std::strerror(error));
        }
        if (n == 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

/// A job that only returns `reply`.
asio::awaitable<Reply> fixed_job(Reply reply) {
    co_return std::move(reply);
}

// The peers lock is held only inside the inner block and released before the reply is built. The
// body is the bare count as JSON, so 3 peers give the body "3".
asio::awaitable<Reply> peers_reply(network::SharedState& state) {
    std::size_t count = 0;
    {
        auto peers = co_await state.peers.lock();
        count = peers->size();
    }
    co_return json_reply(std::to_string(count));
}

}  // namespace

Reply download_reply(const char* path) {
    auto bytes = read_whole_file(path);
    if (!bytes)
        return Reply{500, {}, "could not read own binary: " + bytes.error()};
    return Reply{200,
                 {{"Content-Type", "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=\"vantorel-chain\""}},
                 std::move(*bytes)};
}

namespace {

/// The reply of a route that needs nothing from the shared state; nothing for the others.
std::optional<Reply> fixed_reply(Route route) {
    switch (route) {
        case Route::redirect_to_wallet:
            return Reply{302, {{"Location", "/wallet"}}, {}};
        case Route::wallet_page:
            return content_reply(web::kWalletPage, web::kHtmlType);
        case Route::explorer_page:
            return content_reply(web::kExplorerPage, web::kHtmlType);
        case Route::contracts_page:
            return content_reply(web::kContractsPage, web::kHtmlType);
        case Route::run_a_node_page:
            return content_reply(web::kRunANodePage, web::kHtmlType);
        case Route::light_client_page:
            return content_reply(web::kLightClientPage, web::kHtmlType);
        case Route::nacl_script:
            return content_reply(web::kNaclScript, web::kScriptType);
        case Route::ethers_script:
            return content_reply(web::kEthersScript, web::kScriptType);
        case Route::download:
            // The whole executable is read into memory again on every request for this route.
            return download_reply("/proc/self/exe");
        case Route::fallback:
            return fallback_reply();
        case Route::peers:
        case Route::chain:
        case Route::state:
        case Route::light_headers:
        case Route::koru_proof:
        case Route::evm_proof:
        case Route::api_summary:
        case Route::api_blocks:
        case Route::api_block:
        case Route::api_transaction:
        case Route::api_address:
        case Route::api_koru_balance:
        case Route::json_rpc:
        case Route::transfer:
        case Route::amm_add_liquidity:
        case Route::amm_remove_liquidity:
        case Route::amm_swap:
        case Route::perps_set_price:
        case Route::perps_open:
        case Route::perps_close:
        case Route::perps_liquidate:
        case Route::kor_mint:
        case Route::kor_burn:
        case Route::kor_transfer:
        case Route::kor_approve:
        case Route::kor_transfer_from:
        case Route::kor_bridge_to_evm:
        case Route::kor_faucet:
        case Route::evm_faucet:
            // These routes need the shared state, so fixed_reply leaves them to state_job.
            return std::nullopt;
    }
    // Reached only for a value outside the listed enumerators, since every case above returns.
    return fallback_reply();
}

/// The job of a route that reads or changes the shared state. Its arguments are made before it
/// is awaited: GCC 12 can destroy temporaries inside a co_await expression twice.
asio::awaitable<Reply> state_job(Route route, Request request, const ApiContext& context) {
    network::SharedState& state = *context.state;
    // Taken once, when the job is made. The faucet jobs therefore get the time the request was
    // routed, not the time they run after waiting for a lock.
    const auto now = std::chrono::steady_clock::now();
    // state_job is a plain function, not a coroutine. Each case returns the route's awaitable
    // without starting it, and answer awaits it.
    switch (route) {
        case Route::peers:
            return peers_reply(state);
        case Route::chain:
            return chain_reply(state);
        case Route::state:
            return cached_state_reply(state, context.reads);
        case Route::light_headers:
            return light_headers_reply(state, light_headers_from(request.target));
        case Route::koru_proof:
            return koru_proof_reply(
                state, std::string(strip_repeated_prefix(request.target, kKoruProofPrefix)));
        case Route::evm_proof:
            return evm_proof_reply(
                state, std::string(strip_repeated_prefix(request.target, kEvmProofPrefix)));
        case Route::api_summary:
        case Route::api_blocks:
        case Route::api_block:
        case Route::api_transaction:
        case Route::api_address:
        case Route::api_koru_balance:
            // All six read routes share one handler, which parses the target itself.
            return read_route_reply(state, *context.json_rpc, route, std::move(request.target));
        case Route::json_rpc:
            return json_rpc_reply(state, *context.json_rpc, std::move(request.body));
        case Route::transfer:
        case Route::amm_add_liquidity:
        case Route::amm_remove_liquidity:
        case Route::amm_swap:
        case Route::perps_set_price:
        case Route::perps_open:
        case Route::perps_close:
        case Route::perps_liquidate:
        case Route::kor_mint:
        case Route::kor_burn:
        case Route::kor_transfer:
        case Route::kor_approve:
        case Route::kor_transfer_from:
        case Route::kor_bridge_to_evm:
            return action_reply(state, route, std::move(request.body));
        case Route::kor_faucet:
            return kor_faucet_reply(state, std::move(request.body), now);
        case Route::evm_faucet:
            return evm_faucet_reply(state, std::move(request.body), now);
        case Route::redirect_to_wallet:
        case Route::wallet_page:
        case Route::explorer_page:
        case Route::contracts_page:
        case Route::run_a_node_page:
        case Route::light_client_page:
        case Route::nacl_script:
        case Route::ethers_script:
        case Route::download:
        case Route::fallback:
            break;
    }
    // answer returns the fixed replies before it calls this function, so they reach this line only
    // when state_job is called some other way; they then get the fallback.
    return fixed_job(fallback_reply());
}

}  // namespace

void prepare(const Request& request, const ApiContext& context) {
    // Runs only when the node's decode_cache is set and only for a POST to "/". The route is
    // worked out here and again in answer, which is why prepare never changes the reply.
    if (context.json_rpc->decode_cache &&
        choose_route(request.method, request.target) == Route::json_rpc)
        decode_ahead(request.body, *context.json_rpc->decode_cache);
}

asio::awaitable<Reply> answer(Request request, const ApiContext& context) {
    const Route route = choose_route(request.method, request.target);
    // Fixed replies return without building any job.
    if (auto reply = fixed_reply(route))
        co_return std::move(*reply);
    // The job is made as a named value and only then awaited, following the note on state_job
    // about temporaries inside a co_await expression.
    auto job = state_job(route, std::move(request), context);
    co_return co_await std::move(job);
}

}  // namespace api
