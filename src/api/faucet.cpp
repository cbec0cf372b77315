#include "api/faucet.hpp"

#include "util/hex.hpp"

namespace api {

std::string evm_faucet_claim_key(const evmledger::Address& to) {
    return "evm:" + util::to_hex(to);
}

std::string koru_faucet_claim_key(std::string_view to) {
    // Signatures are checked against the decoded key, so upper- and lower-case spellings of one
    // key are one account holder and must share one claim.
    if (const auto key = util::from_hex(to); key && key->size() == 32)
        return "koru:" + util::to_hex(*key);
    return "koru:" + std::string(to);
}

util::Status claim_faucet(network::FaucetClaims& claims, const std::string& key,
                          std::chrono::steady_clock::time_point now) {
    const auto it = claims.find(key);
    if (it != claims.end()) {
        const auto elapsed = now - it->second;
        if (elapsed < kFaucetPeriod) {
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(kFaucetPeriod - elapsed);
            return util::fail("faucet already claimed for this address -- try again in " +
                              std::to_string(left.count() / 60 + 1) + " minutes");
        }
    }
    claims.insert_or_assign(key, now);
    return {};
}

}  // namespace api
