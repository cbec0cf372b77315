// What an HTTP client controls: the method, the raw request target and the body. The first
// byte picks the method, the target runs to the first line feed and the body is the rest.
// Routing, the headers route's `from`, both proof keys, the read routes' parameters, every native
// action body and the faucet body are read as the router reads them, and every reply text must
// be JSON.
#include "api/faucet.hpp"
#include "api/ledger_replies.hpp"
#include "api/read_routes.hpp"
#include "api/routes.hpp"
#include "fuzz_check.hpp"

namespace {

blockchain::Blockchain& empty_chain() {
    static blockchain::Blockchain chain(std::nullopt, {}, nullptr);
    return chain;
}

constexpr api::Route kActionRoutes[] = {
    api::Route::transfer,          api::Route::amm_add_liquidity, api::Route::amm_remove_liquidity,
    api::Route::amm_swap,          api::Route::perps_set_price,   api::Route::perps_open,
    api::Route::perps_close,       api::Route::perps_liquidate,   api::Route::kor_mint,
    api::Route::kor_burn,          api::Route::kor_transfer,      api::Route::kor_approve,
    api::Route::kor_transfer_from, api::Route::kor_bridge_to_evm,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT"};
    const std::string_view method = kMethods[data[0] % 4];
    const std::string_view rest = fuzz::text_of(data + 1, size - 1);
    const std::size_t newline = rest.find('\n');
    const std::string_view target = rest.substr(0, newline);
    const std::string_view body =
        newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

    (void)api::choose_route(method, target);
    (void)api::light_headers_from(target);
    auto& chain = empty_chain();
    fuzz::check_json(
        api::koru_proof_text(chain, api::strip_repeated_prefix(target, api::kKoruProofPrefix)),
        "the KORU proof reply is JSON");
    fuzz::check_json(
        api::evm_proof_text(&chain, api::strip_repeated_prefix(target, api::kEvmProofPrefix)),
        "the EVM proof reply is JSON");

    // The read routes, each with the target as the router would hand it over.
    api::ChainIndex index;
    index.catch_up(chain.blocks(), chain.world_state().evm);
    if (const auto range = api::read_block_range(target)) {
        fuzz::check(range->limit >= 1 && range->limit <= api::kMaxBlockRows,
                    "a block range is capped");
        fuzz::check_json(api::blocks_text(chain, *range), "a block list is JSON");
    }
    if (const auto block = api::read_block_index(target))
        fuzz::check_json(api::block_reply(chain, *block).body, "a block reply is JSON");
    if (const auto hash = api::read_tx_hash(target))
        fuzz::check_json(api::transaction_reply(chain, index, *hash).body,
                         "a transaction reply is JSON");
    if (const auto query = api::read_address_query(target))
        fuzz::check_json(api::address_text(chain, index, *query), "an address reply is JSON");
    if (const auto key = api::read_koru_key(target))
        fuzz::check_json(api::koru_balance_text(chain, *key), "a balance reply is JSON");

    for (const api::Route route : kActionRoutes) {
        const auto action = api::action_from_body(route, body);
        if (!action) {
            fuzz::check_json(api::failure_text(action.error()), "a refusal reply is JSON");
            continue;
        }
        fuzz::check_json(action::to_json(*action), "an accepted action writes as JSON");
        if (const auto refusal = api::reject_if_evm_shaped_recipient(*action))
            fuzz::check_json(api::failure_text(*refusal), "a refusal reply is JSON");
    }

    const auto to = api::faucet_recipient(body);
    if (!to) {
        fuzz::check_json(api::failure_text(to.error()), "a refusal reply is JSON");
        return 0;
    }
    (void)api::koru_faucet_claim_key(*to);
    if (const auto address = evmledger::parse_address(*to))
        fuzz::check(api::evm_faucet_claim_key(*address).size() == 44,
                    "an EVM claim key is the prefix and 40 hex digits");
    return 0;
}
