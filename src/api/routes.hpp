#pragma once

#include <cstdint>
#include <string_view>

namespace api {

/// Every route of the HTTP interface; `fallback` is the answer to anything unmatched.
enum class Route {
    redirect_to_wallet,
    wallet_page,
    explorer_page,
    contracts_page,
    run_a_node_page,
    light_client_page,
    nacl_script,
    ethers_script,
    download,
    chain,
    state,
    peers,
    light_headers,
    koru_proof,
    evm_proof,
    api_summary,
    api_blocks,
    api_block,
    api_transaction,
    api_address,
    api_koru_balance,
    json_rpc,
    transfer,
    amm_add_liquidity,
    amm_remove_liquidity,
    amm_swap,
    perps_set_price,
    perps_open,
    perps_close,
    perps_liquidate,
    kor_mint,
    kor_burn,
    kor_transfer,
    kor_approve,
    kor_transfer_from,
    kor_bridge_to_evm,
    kor_faucet,
    evm_faucet,
    fallback,
};

inline constexpr std::string_view kLightHeadersPrefix = "/light/headers";
inline constexpr std::string_view kKoruProofPrefix = "/light/proof/koru/";
inline constexpr std::string_view kEvmProofPrefix = "/light/proof/evm/";

/// The read routes: exact paths, and prefixes whose rest names the thing read. Each may carry a
/// query string.
inline constexpr std::string_view kApiPrefix = "/api/";
inline constexpr std::string_view kApiSummaryPath = "/api/summary";
inline constexpr std::string_view kApiBlocksPath = "/api/blocks";
inline constexpr std::string_view kApiBlockPrefix = "/api/blocks/";
inline constexpr std::string_view kApiTransactionPrefix = "/api/tx/";
inline constexpr std::string_view kApiAddressPrefix = "/api/address/";
inline constexpr std::string_view kApiKoruBalancePrefix = "/api/koru/";

/// Chooses the route from the method and the raw target (no decoding, no normalisation). Only
/// GET and POST are routed; the three "/light/..." GET routes match by prefix, the "/api/..."
/// routes by the target's path (what precedes the first '?'), everything else by the whole
/// target, so a query string defeats an exact match.
Route choose_route(std::string_view method, std::string_view target);

/// The `from` count of the headers route: after the first '?', the first '&'-separated piece of
/// at least 5 characters that starts with "from=" decides; its rest must be an unsigned 64-bit
/// decimal (an optional '+', digits only). Anything else, or no such piece, gives 0.
std::uint64_t light_headers_from(std::string_view target);

/// The target with every leading repetition of `prefix` removed (the key of a proof route).
std::string_view strip_repeated_prefix(std::string_view target, std::string_view prefix);

}  // namespace api
