/*
 * Pins three target parsers with tables of inputs and expected results. choose_route maps a method
 * and the whole target, query included, to a Route. Exact routes compare the full target, the
 * /light prefix routes only its start, and the /api read routes the path before the first '?'.
 * light_headers_from reads the from parameter of a light-headers target as a 64-bit count.
 * strip_repeated_prefix removes a proof prefix however often it repeats at the start.
 */
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using api::Route;

// One row: the method and target exactly as a client sends them, and the Route expected for them.
struct RouteCase {
    std::string method;
    std::string target;
    Route route;
};

// EXPECT_EQ does not stop the loop, so one run reports every wrong row, not just the first.
TEST(ChooseRoute, TableOfTargets) {
    // Method names compare case-sensitively, so "get" falls back. Every method other than GET and
    // POST reaches the fallback in these rows.
    const std::vector<RouteCase> cases = {
        // Exact GET routes.
        {"GET", "/", Route::redirect_to_wallet},
        {"GET", "/wallet", Route::wallet_page},
        {"GET", "/explorer", Route::explorer_page},
        {"GET", "/contracts", Route::contracts_page},
        {"GET", "/run-a-node", Route::run_a_node_page},
        {"GET", "/light-client", Route::light_client_page},
        {"GET", "/nacl.min.js", Route::nacl_script},
        {"GET", "/ethers.umd.min.js", Route::ethers_script},
        {"GET", "/download/vantorel-chain-linux-x86_64", Route::download},
        {"GET", "/chain", Route::chain},
        {"GET", "/state", Route::state},
        {"GET", "/peers", Route::peers},
        // A query string or any extra character defeats an exact match.
        {"GET", "/chain?x=1", Route::fallback},
        {"GET", "/chain/", Route::fallback},
        {"GET", "/wallet?", Route::fallback},
        {"GET", "/?a", Route::fallback},
        {"GET", "", Route::fallback},
        {"GET", "/Chain", Route::fallback},
        {"GET", "/mines", Route::fallback},
        // Six characters that look like nothing else are refused at once.
        {"GET", "/light", Route::fallback},
        // Prefix routes tolerate whatever follows.
        {"GET", "/light/headers", Route::light_headers},
        {"GET", "/light/headersXYZ", Route::light_headers},
        {"GET", "/light/headers?from=2", Route::light_headers},
        {"GET", "/light/header", Route::fallback},
        {"GET", "/light/proof/koru/", Route::koru_proof},
        {"GET", "/light/proof/koru/abc?x=1", Route::koru_proof},
        {"GET", "/light/proof/koru", Route::fallback},
        {"GET", "/light/proof/evm/", Route::evm_proof},
        {"GET", "/light/proof/evm/0xabc", Route::evm_proof},
        {"GET", "/light/proof/evm", Route::fallback},
        {"GET", "/light/proof/", Route::fallback},
        // The read routes go by the path before the query; a path they do not name stays
        // with the fallback.
        {"GET", "/api/summary", Route::api_summary},
        {"GET", "/api/summary?x=1", Route::api_summary},
        {"GET", "/api/blocks", Route::api_blocks},
        {"GET", "/api/blocks?from=3&limit=2", Route::api_blocks},
        {"GET", "/api/blocks/", Route::api_block},
        {"GET", "/api/blocks/7", Route::api_block},
        {"GET", "/api/tx/0xab", Route::api_transaction},
        {"GET", "/api/address/alice?offset=2", Route::api_address},
        {"GET", "/api/koru/abc", Route::api_koru_balance},
        {"GET", "/api/koru?x=/", Route::fallback},
        {"GET", "/api/", Route::fallback},
        {"GET", "/api/blocksx", Route::fallback},
        {"GET", "/api/summary/", Route::fallback},
        {"POST", "/api/summary", Route::fallback},
        // POST routes are exact.
        {"POST", "/", Route::json_rpc},
        {"POST", "/transfer", Route::transfer},
        {"POST", "/amm/add-liquidity", Route::amm_add_liquidity},
        {"POST", "/amm/remove-liquidity", Route::amm_remove_liquidity},
        {"POST", "/amm/swap", Route::amm_swap},
        {"POST", "/perps/set-price", Route::perps_set_price},
        {"POST", "/perps/open", Route::perps_open},
        {"POST", "/perps/close", Route::perps_close},
        {"POST", "/perps/liquidate", Route::perps_liquidate},
        {"POST", "/kor/mint", Route::kor_mint},
        {"POST", "/kor/burn", Route::kor_burn},
        {"POST", "/kor/transfer", Route::kor_transfer},
        {"POST", "/kor/approve", Route::kor_approve},
        {"POST", "/kor/transfer-from", Route::kor_transfer_from},
        {"POST", "/kor/bridge-to-evm", Route::kor_bridge_to_evm},
        {"POST", "/kor/faucet", Route::kor_faucet},
        {"POST", "/evm/faucet", Route::evm_faucet},
        {"POST", "/transfer?x=1", Route::fallback},
        {"POST", "/mine", Route::fallback},
        {"POST", "/tx", Route::fallback},
        // A listed path with the other method, and every other method.
        {"POST", "/chain", Route::fallback},
        {"POST", "/light/headers", Route::fallback},
        {"GET", "/transfer", Route::fallback},
        {"HEAD", "/chain", Route::fallback},
        {"PUT", "/transfer", Route::fallback},
        {"OPTIONS", "/", Route::fallback},
        {"get", "/chain", Route::fallback},
        {"DELETE", "/peers", Route::fallback},
    };
    // Streaming the method and target into the failure message names the row that broke.
    for (const auto& c : cases)
        EXPECT_EQ(api::choose_route(c.method, c.target), c.route) << c.method << " " << c.target;
}

// The value is plain decimal with an optional leading '+', and leading zeros are allowed. An empty
// value, a '-', any other non-digit or a value above 2^64-1 gives 0. For example,
// 18446744073709551615, the largest uint64, comes back whole, while 18446744073709551616, one
// more, overflows to 0.
TEST(LightHeadersFrom, QueryRules) {
    // Each pair is a target and its expected from value. A missing parameter and every invalid one
    // share the answer 0, so 0 alone cannot tell them apart.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"/light/headers", 0},
        {"/light/headers?from=2", 2},
        {"/light/headersXYZ?from=7", 7},
        {"/light/headers?from=", 0},
        {"/light/headers?from=-1", 0},
        {"/light/headers?from=abc", 0},
        {"/light/headers?from=7x", 0},
        {"/light/headers?from= 7", 0},
        {"/light/headers?from=+5", 5},
        {"/light/headers?from=+", 0},
        {"/light/headers?from=0099", 99},
        {"/light/headers?from=18446744073709551615", 18446744073709551615ULL},
        {"/light/headers?from=18446744073709551616", 0},
        {"/light/headers?from=99999999999999999999999", 0},
        // The first "from=" piece decides, even when it is empty or invalid.
        {"/light/headers?a=1&from=3&from=1", 3},
        {"/light/headers?from=&from=4", 0},
        {"/light/headers?from=x&from=4", 0},
        // Pieces shorter than five characters, or not starting with "from=", are skipped.
        {"/light/headers?from&from=6", 6},
        {"/light/headers?x&&from=8", 8},
        {"/light/headers?frommm=1&from=9", 9},
        {"/light/headers?From=3", 0},
        // Only the first '?' starts the query; later ones are part of the pieces.
        {"/light/headers?x=1?from=3", 0},
        {"/light/headers??from=3", 0},
        {"/light/headers?q?&from=3", 3},
        {"/light/headers&from=3", 0},
    };
    for (const auto& [target, from] : cases)
        EXPECT_EQ(api::light_headers_from(target), from) << target;
}

// Removal stops at the first place the prefix does not follow. So a repetition after other text
// stays, as "a/light/proof/koru/" shows, and the query is never cut off, as "k?x=1" shows. A bare
// prefix leaves the empty string.
TEST(StripRepeatedPrefix, RemovesEveryLeadingRepetition) {
    // The results below show this prefix is "/light/proof/koru/", trailing slash included, which
    // is why a doubled prefix joins at "//".
    constexpr auto koru = api::kKoruProofPrefix;
    EXPECT_EQ(api::strip_repeated_prefix("/light/proof/koru/abc", koru), "abc");
    EXPECT_EQ(api::strip_repeated_prefix("/light/proof/koru/", koru), "");
    EXPECT_EQ(api::strip_repeated_prefix("/light/proof/koru//light/proof/koru/k?x=1", koru),
              "k?x=1");
    EXPECT_EQ(api::strip_repeated_prefix("/light/proof/koru/a/light/proof/koru/", koru),
              "a/light/proof/koru/");
    EXPECT_EQ(api::strip_repeated_prefix("/light/proof/evm/0xAB", api::kEvmProofPrefix), "0xAB");
}

}  // namespace
