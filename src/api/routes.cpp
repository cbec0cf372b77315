/*
 * Maps a method and target to a Route. GET targets are tested by length, then by prefix, then
 * against an exact table. POST targets are tested only against their own exact table. Any other
 * method, or any miss, is the fallback. Also reads the `from` parameter of light-header targets
 * and strips repeated prefixes from proof targets.
 */
#include "api/routes.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace api {

namespace {

struct Exact {
    std::string_view target;
    Route route;
};

// Targets are compared whole, query included, so "/wallet?x=1" matches nothing here and falls
// back.
constexpr std::array kGetExact = {
    Exact{"/", Route::redirect_to_wallet},
    Exact{"/wallet", Route::wallet_page},
    Exact{"/explorer", Route::explorer_page},
    Exact{"/contracts", Route::contracts_page},
    Exact{"/run-a-node", Route::run_a_node_page},
    Exact{"/light-client", Route::light_client_page},
    Exact{"/nacl.min.js", Route::nacl_script},
    Exact{"/ethers.umd.min.js", Route::ethers_script},
    Exact{"/download/vantorel-chain-linux-x86_64", Route::download},
};

// "/" appears in both tables: a POST to it is JSON-RPC, while a GET to it redirects to the wallet.
constexpr std::array kPostExact = {
    Exact{"/", Route::json_rpc},
    Exact{"/transfer", Route::transfer},
    Exact{"/amm/add-liquidity", Route::amm_add_liquidity},
    Exact{"/amm/remove-liquidity", Route::amm_remove_liquidity},
    Exact{"/amm/swap", Route::amm_swap},
    Exact{"/perps/set-price", Route::perps_set_price},
    Exact{"/perps/open", Route::perps_open},
    Exact{"/perps/close", Route::perps_close},
    Exact{"/perps/liquidate", Route::perps_liquidate},
    Exact{"/kor/mint", Route::kor_mint},
    Exact{"/kor/burn", Route::kor_burn},
    Exact{"/kor/transfer", Route::kor_transfer},
    Exact{"/kor/approve", Route::kor_approve},
    Exact{"/kor/transfer-from", Route::kor_transfer_from},
    Exact{"/kor/bridge-to-evm", Route::kor_bridge_to_evm},
    Exact{"/kor/faucet", Route::kor_faucet},
    Exact{"/evm/faucet", Route::evm_faucet},
};

template <std::size_t N>
Route find_exact(const std::array<Exact, N>& table, std::string_view target) {
    for (const Exact& entry : table) {
        if (entry.target == target)
            return entry.route;
    }
    return Route::fallback;
}

// One leading '+' is allowed, so "+42" gives 42. What counts as valid decimal after that is left
// to util::parse_decimal_u64.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return util::parse_decimal_u64(text);
}

/// The read route of a target under "/api/"; the fallback for any other path there.
Route choose_api_route(std::string_view target) {
    // The query is cut off before matching. With no '?', find returns npos and substr keeps the
    // whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == kApiSummaryPath)
        return Route::api_summary;
    if (path == kApiBlocksPath)
        return Route::api_blocks;
    if (path.starts_with(kApiBlockPrefix))
        return Route::api_block;
    if (path.starts_with(kApiTransactionPrefix))
        return Route::api_transaction;
    if (path.starts_with(kApiAddressPrefix))
        return Route::api_address;
    if (path.starts_with(kApiKoruBalancePrefix))
        return Route::api_koru_balance;
    return Route::fallback;
}

}  // namespace

Route choose_route(std::string_view method, std::string_view target) {
    if (method == "GET") {
        // The 6-character targets are decided on their own: anything else of that length
        // cannot be one of the longer routes below.
        if (target.size() == 6) {
            if (target == "/chain")
                return Route::chain;
            if (target == "/state")
                return Route::state;
            if (target == "/peers")
                return Route::peers;
            return Route::fallback;
        }
        // The prefix routes are tested before the exact table, so a target that starts with one of
        // these prefixes never reaches kGetExact.
        if (target.starts_with(kLightHeadersPrefix))
            return Route::light_headers;
        if (target.starts_with(kKoruProofPrefix))
            return Route::koru_proof;
        if (target.starts_with(kEvmProofPrefix))
            return Route::evm_proof;
        if (target.starts_with(kApiPrefix))
            return choose_api_route(target);
        return find_exact(kGetExact, target);
    }
    if (method == "POST")
        return find_exact(kPostExact, target);
    return Route::fallback;
}

// Scans the '&'-separated pieces of the query for the first that begins with "from=". For example,
// "?a=1&from=+7" gives 7. No query, no such piece, or a value that does not parse gives 0.
std::uint64_t light_headers_from(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return 0;
    std::string_view query = target.substr(question + 1);
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.size() >= 5 && piece.starts_with("from="))
            return parse_u64(piece.substr(5)).value_or(0);
        if (amp == std::string_view::npos)
            return 0;
        // Moves past the '&'. The loop ends at the last piece, which has no '&' after it.
        query.remove_prefix(amp + 1);
    }
}

std::string_view strip_repeated_prefix(std::string_view target, std::string_view prefix) {
    // Without this check the loop below would never end, because every target starts with an empty
    // prefix and removing it shortens nothing.
    if (prefix.empty())
        return target;
    // With the prefix "/p/", the target "/p//p/key" gives "key".
    while (target.starts_with(prefix))
        target.remove_prefix(prefix.size());
    return target;
}

}  // namespace api
