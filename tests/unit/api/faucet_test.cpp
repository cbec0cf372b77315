#include "api/faucet.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string wait_text(int minutes) {
    return "faucet already claimed for this address -- try again in " + std::to_string(minutes) +
           " minutes";
}

TEST(FaucetClaim, MinutesLeftAcrossThePeriod) {
    const Clock::time_point start{1000h};
    struct Case {
        Clock::duration after;
        int minutes;  // 0: the claim is accepted
    };
    const std::vector<Case> cases = {
        {1ms, 60},  {1s, 60},           {60s, 60},  {61s, 59},  {3540s, 2},
        {3541s, 1}, {3599s + 500ms, 1}, {3600s, 0}, {7200s, 0},
    };
    for (const auto& c : cases) {
        network::FaucetClaims claims;
        ASSERT_TRUE(api::claim_faucet(claims, "k", start));
        const auto again = api::claim_faucet(claims, "k", start + c.after);
        if (c.minutes == 0) {
            EXPECT_TRUE(again) << c.after.count();
            EXPECT_EQ(claims.at("k"), start + c.after) << "an accepted claim restarts the period";
        } else {
            ASSERT_FALSE(again) << c.after.count();
            EXPECT_EQ(again.error(), wait_text(c.minutes)) << c.after.count();
            EXPECT_EQ(claims.at("k"), start) << "a refused claim changes nothing";
        }
    }
}

TEST(FaucetClaim, EverySpellingOfOneAccountIsOneClaim) {
    // Before, each spelling was a claim of its own: the faucets could be drained without limit.
    const auto evm = [](std::string_view text) {
        const auto address = evmledger::parse_address(text);
        EXPECT_TRUE(address) << text;
        return api::evm_faucet_claim_key(address.value_or(evmledger::Address{}));
    };
    const std::string key = "evm:abcdef0000000000000000000000000000000001";
    for (const char* text :
         {"0xABCDEF0000000000000000000000000000000001",
          "0xabcdef0000000000000000000000000000000001",
          "0x0xabcdef0000000000000000000000000000000001",
          "abcdef0000000000000000000000000000000001", "0xAbCdEf0000000000000000000000000000000001"})
        EXPECT_EQ(evm(text), key) << text;

    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    EXPECT_EQ(api::koru_faucet_claim_key(lower), "koru:" + lower);
    EXPECT_EQ(api::koru_faucet_claim_key(upper), "koru:" + lower);
    EXPECT_EQ(api::koru_faucet_claim_key("aA" + lower.substr(2)), "koru:" + lower);
    // Texts that are no key are claims of their own, as received.
    EXPECT_EQ(api::koru_faucet_claim_key("Someone"), "koru:Someone");
    EXPECT_EQ(api::koru_faucet_claim_key(upper.substr(2)), "koru:" + upper.substr(2));
    EXPECT_EQ(api::koru_faucet_claim_key("0x" + upper.substr(2)), "koru:0x" + upper.substr(2));

    const Clock::time_point now{5h};
    network::FaucetClaims claims;
    EXPECT_TRUE(api::claim_faucet(claims, api::koru_faucet_claim_key(upper), now));
    EXPECT_FALSE(api::claim_faucet(claims, api::koru_faucet_claim_key(lower), now + 1s));
    EXPECT_TRUE(api::claim_faucet(claims, evm("0x" + std::string(40, 'A')), now));
    EXPECT_FALSE(api::claim_faucet(claims, evm("0x0x" + std::string(40, 'a')), now + 1s));
    // The two faucets never share a claim.
    EXPECT_TRUE(api::claim_faucet(claims, api::koru_faucet_claim_key(std::string(40, 'a')), now));
    EXPECT_EQ(claims.size(), 3U);
}

}  // namespace
