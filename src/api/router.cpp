#include "api/router.hpp"

#include <chrono>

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

asio::awaitable<Reply> answer(Request request, const ApiContext& context) {
    network::SharedState& state = *context.state;
    const Route route = choose_route(request.method, request.target);
    switch (route) {
        case Route::redirect_to_wallet:
            co_return Reply{302, {{"Location", "/wallet"}}, {}};
        case Route::wallet_page:
            co_return content_reply(web::kWalletPage, web::kHtmlType);
        case Route::explorer_page:
            co_return content_reply(web::kExplorerPage, web::kHtmlType);
        case Route::contracts_page:
            co_return content_reply(web::kContractsPage, web::kHtmlType);
        case Route::run_a_node_page:
            co_return content_reply(web::kRunANodePage, web::kHtmlType);
        case Route::light_client_page:
            co_return content_reply(web::kLightClientPage, web::kHtmlType);
        case Route::nacl_script:
            co_return content_reply(web::kNaclScript, web::kScriptType);
        case Route::ethers_script:
            co_return content_reply(web::kEthersScript, web::kScriptType);
        case Route::download:
            co_return download_reply("/proc/self/exe");
        case Route::peers:
            co_return co_await peers_reply(state);
        case Route::chain:
            co_return co_await chain_reply(state);
        case Route::state:
            co_return co_await state_reply(state);
        case Route::light_headers: {
            const std::uint64_t from = light_headers_from(request.target);
            co_return co_await light_headers_reply(state, from);
        }
        case Route::koru_proof: {
            // Arguments are made before the co_await: GCC 12 can destroy temporaries inside a
            // co_await expression twice.
            std::string key(strip_repeated_prefix(request.target, kKoruProofPrefix));
            co_return co_await koru_proof_reply(state, std::move(key));
        }
        case Route::evm_proof: {
            std::string address(strip_repeated_prefix(request.target, kEvmProofPrefix));
            co_return co_await evm_proof_reply(state, std::move(address));
        }
        case Route::json_rpc: {
            std::string body = std::move(request.body);
            co_return co_await json_rpc_reply(state, *context.json_rpc, std::move(body));
        }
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
        case Route::kor_bridge_to_evm: {
            std::string body = std::move(request.body);
            co_return co_await action_reply(state, route, std::move(body));
        }
        case Route::kor_faucet: {
            std::string body = std::move(request.body);
            co_return co_await kor_faucet_reply(state, std::move(body),
                                                std::chrono::steady_clock::now());
        }
        case Route::evm_faucet: {
            std::string body = std::move(request.body);
            co_return co_await evm_faucet_reply(state, std::move(body),
                                                std::chrono::steady_clock::now());
        }
        case Route::fallback:
            co_return fallback_reply();
    }
    co_return fallback_reply();
}

}  // namespace api
