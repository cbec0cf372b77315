/*
 * Drives the HTTP read routes through api::answer on a network::Runtime, the way the server thread
 * does. The fixture owns the runtime and an ApiContext over shared node state whose treasury key
 * comes from a fixed secret. Each test first writes through the same router: native transfers,
 * KORU and EVM faucets, and raw signed EVM transactions over JSON-RPC. It then reads back with
 * GET, turning piecewise replies into whole bodies before comparing. Expected values are computed
 * by reading the chain directly under its lock with with_chain. Together the tests pin the
 * parameter checks and error texts, the fallback for unknown paths, block paging, the summary,
 * balances, the transaction and address views, and the state document tied to the tip a request
 * saw.
 */
#include "api/read_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/router.hpp"
#include "crypto/ed25519.hpp"
#include "evmledger/execute.hpp"
#include "network/runtime.hpp"
#include "signer.hpp"
#include "state/document.hpp"

namespace {

using evmledger_test::LegacyTx;
using evmledger_test::Signer;
using nlohmann::json;

/// A node with a working KORU faucet and EVM executor, driven through the router as the HTTP
/// thread drives it.
class ReadRoutes : public ::testing::Test {
protected:
    // A fixed secret of all 7s, so the treasury keypair is the same on every run.
    static std::array<std::uint8_t, 32> treasury_secret() {
        std::array<std::uint8_t, 32> secret{};
        secret.fill(7);
        return secret;
    }
    static state::ChainConfig config() {
        state::ChainConfig c;
        // The config takes the public half of the treasury keypair, and the shared state below
        // takes the first half of the same pair, so the two match.
        c.treasury_public_key = crypto::keypair_from_secret(treasury_secret()).second;
        return c;
    }

    /// The reply to `request`, answered on the runtime as the server does.
    api::Reply answer(api::Request request) {
        // Runs the answer coroutine to completion on the runtime's executor.
        api::Reply reply = network::run_to_completion(runtime.executor(),
                                                      api::answer(std::move(request), context));
        // Some routes answer in pieces, so the body is assembled here before any comparison.
        api::make_whole(reply);
        return reply;
    }
    api::Reply get(std::string target) {
        return answer(api::Request{"GET", std::move(target), {}});
    }
    json get_json(std::string target) {
        const api::Reply reply = get(target);
        // A non-200 status is reported with the body, but parsing still goes ahead.
        EXPECT_EQ(reply.status, 200U) << target << ": " << reply.body;
        return json::parse(reply.body);
    }
    void post_ok(std::string target, std::string body) {
        const api::Reply reply = answer(api::Request{"POST", std::move(target), std::move(body)});
        ASSERT_TRUE(reply.body.starts_with(R"({"success":true)")) << reply.body;
    }
    void transfers(int count) {
        for (int i = 0; i < count; ++i)
            post_ok("/transfer", R"({"from":"a","to":"b","amount":1})");
    }
    /// Signs `t` with `signer`, sends it over JSON-RPC and returns its hash.
    std::string send(const Signer& signer, const LegacyTx& t) {
        // The hash is computed locally from the raw bytes and must appear in the JSON-RPC reply,
        // confirming the node accepted exactly this transaction.
        const util::Bytes raw = signer.sign(t);
        const std::string hash = "0x" + util::to_hex(evmledger::transaction_hash(raw).bytes);
        const api::Reply reply = answer(api::Request{
            "POST", "/",
            R"({"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction","params":["0x)" +
                util::to_hex(raw) + R"("]})"});
        EXPECT_NE(reply.body.find(hash), std::string::npos) << reply.body;
        return hash;
    }
    /// A gas-priced transfer of `value` base units to `to`.
    static LegacyTx payment(std::uint64_t nonce, const evmledger::Address& to,
                            std::uint64_t value) {
        LegacyTx t;
        t.nonce = nonce;
        // 10^9 base units per gas; fields not set here keep LegacyTx's defaults.
        t.gas_price = 1'000'000'000;
        t.to = to;
        t.value = value;
        return t;
    }
    /// What a callback reads from the chain under its lock.
    template <typename F>
    auto with_chain(F read) {
        // The coroutine awaits the chain lock and passes the locked store to read. Its result type
        // is whatever read returns.
        auto job = [&]()
            -> network::asio::awaitable<decltype(read(std::declval<blockchain::Blockchain&>()))> {
            auto chain = co_await context.state->chain.lock();
            co_return read(chain->store);
        };
        // The lambda captures read by reference; this holds because run_to_completion waits for
        // the job to finish before returning.
        return network::run_to_completion(runtime.executor(), job());
    }

    network::Runtime runtime{1};
    api::ApiContext context{
        std::make_shared<network::SharedState>(crypto::keypair_from_secret(treasury_secret()).first,
                                               std::nullopt, config()),
        runtime.executor(), runtime.background_executor()};
};

TEST_F(ReadRoutes, MalformedAndMissingParametersAre400WithAJsonError) {
    const std::string hash64(64, 'a');
    struct Case {
        const char* target;
        unsigned status;
        const char* error;
    };
    // The from check refuses letters, a sign, an empty value and 2^64, which is one past the u64
    // maximum. A block index of the u64 maximum is well formed but absent, so it gives 404, not
    // 400. Percent escapes are decoded before use: an incomplete or non-hex escape is refused, and
    // so is one that decodes to a byte that is not UTF-8.
    const Case cases[] = {
        {"/api/blocks?from=abc", 400, "`from` must be a whole number"},
        {"/api/blocks?from=-1", 400, "`from` must be a whole number"},
        {"/api/blocks?from=+1", 400, "`from` must be a whole number"},
        {"/api/blocks?from=", 400, "`from` must be a whole number"},
        {"/api/blocks?from=18446744073709551616", 400, "`from` must be a whole number"},
        {"/api/blocks?limit=0", 400, "`limit` must be at least 1"},
        {"/api/blocks?limit=ten", 400, "`limit` must be a whole number"},
        {"/api/blocks?order=sideways", 400, "`order` must be newest or oldest"},
        {"/api/blocks/", 400, "missing block index"},
        {"/api/blocks/?x=1", 400, "missing block index"},
        {"/api/blocks/1x", 400, "block index must be a whole number"},
        {"/api/blocks/-1", 400, "block index must be a whole number"},
        {"/api/blocks/1", 404, "no block #1"},
        {"/api/blocks/18446744073709551615", 404, "no block #18446744073709551615"},
        {"/api/tx/", 400, "missing transaction hash"},
        {"/api/tx/0x1234", 400, "transaction hash must be 0x and 64 hex digits"},
        {"/api/tx/0xzz34567890123456789012345678901234567890123456789012345678901234", 400,
         "transaction hash must be 0x and 64 hex digits"},
        {"/api/address/", 400, "missing address"},
        {"/api/address/%4", 400, "broken percent escape"},
        {"/api/address/%zz", 400, "broken percent escape"},
        {"/api/address/%ff", 400, "not UTF-8"},
        {"/api/address/alice?offset=x", 400, "`offset` must be a whole number"},
        {"/api/address/alice?limit=0", 400, "`limit` must be at least 1"},
        {"/api/koru/", 400, "missing KORU account key"},
    };
    for (const Case& c : cases) {
        const api::Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        const json body = json::parse(reply.body);
        ASSERT_TRUE(body.contains("error")) << c.target;
        // Only a substring of the error is pinned, so extra context in the message does not fail
        // the check.
        EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos)
            << c.target << ": " << reply.body;
    }
    // A well-formed hash that names no transaction.
    const api::Reply unknown = get("/api/tx/0x" + hash64);
    EXPECT_EQ(unknown.status, 404U);
    EXPECT_EQ(unknown.body, R"({"error":"no EVM transaction 0x)" + hash64 + R"("})");
}

TEST_F(ReadRoutes, OtherPathsUnderTheApiPrefixKeepTheFallbackReply) {
    // Matching is exact and case-sensitive: a longer segment, a different case, a singular name or
    // an /apix prefix all fall through to the fallback body.
    for (const char* target : {"/api/", "/api", "/api/summaryx", "/api/Summary", "/api/block/1",
                               "/api/blocksx", "/api/txs/0x1", "/apix/summary"}) {
        const api::Reply reply = get(target);
        EXPECT_EQ(reply.status, 200U) << target;
        EXPECT_EQ(reply.body, api::kFallbackBody) << target;
    }
    // The read routes answer GET only; a POST to them gets the fallback body.
    for (const char* target : {"/api/summary", "/api/blocks", "/api/koru/a"}) {
        const api::Reply reply = answer(api::Request{"POST", target, "{}"});
        EXPECT_EQ(reply.body, api::kFallbackBody) << "POST " << target;
    }
}

TEST_F(ReadRoutes, BlockRangesPageFromEitherEndAndAreCapped) {
    // One block per transfer on top of genesis, so the height is 150.
    transfers(150);  // blocks 0..150
    struct Case {
        const char* query;
        std::uint64_t first;
        std::size_t count;
        bool newest_first;
    };
    // By default the range starts at 0, oldest first, 30 rows. From 140 there are only 11 blocks
    // left (140..150). Newest first from 4 with limit 10 gives 4..0, which is 5 rows. A start past
    // the tip is clamped to 150 when listing newest first, but gives nothing when listing oldest
    // first. Any limit above kMaxBlockRows is cut to it. When a parameter repeats, its first value
    // wins, and unknown parameters are ignored.
    const Case cases[] = {
        {"", 0, 30, false},
        {"?from=140", 140, 11, false},
        {"?from=150&limit=5", 150, 1, false},
        {"?from=151", 0, 0, false},
        {"?from=18446744073709551615", 0, 0, false},
        {"?order=oldest&limit=3", 0, 3, false},
        {"?order=newest", 150, 30, true},
        {"?order=newest&from=4&limit=10", 4, 5, true},
        {"?order=newest&from=0", 0, 1, true},
        {"?order=newest&from=9999&limit=2", 150, 2, true},
        {"?limit=1000", 0, api::kMaxBlockRows, false},
        {"?limit=18446744073709551615&order=newest", 150, api::kMaxBlockRows, true},
        {"?x=1&limit=2&from=7&limit=9", 7, 2, false},
    };
    const auto hashes = with_chain([](blockchain::Blockchain& chain) {
        std::vector<std::string> out;
        for (const auto& b : chain.blocks())
            out.push_back(b.hash);
        return out;
    });
    for (const Case& c : cases) {
        const json reply = get_json(std::string("/api/blocks") + c.query);
        EXPECT_EQ(reply["height"], 150) << c.query;
        const json& rows = reply["blocks"];
        ASSERT_EQ(rows.size(), c.count) << c.query;
        for (std::size_t n = 0; n < rows.size(); ++n) {
            // Rows run down from first when newest_first is set and up from it otherwise.
            const std::uint64_t index = c.newest_first ? c.first - n : c.first + n;
            EXPECT_EQ(rows[n]["index"], index) << c.query;
            EXPECT_EQ(rows[n]["hash"], hashes[index]) << c.query;
            EXPECT_EQ(rows[n]["prev_hash"], index == 0 ? std::string(64, '0') : hashes[index - 1])
                << c.query;
            // Genesis has no actions, and each later block holds one transfer.
            EXPECT_EQ(rows[n]["action_count"], index == 0 ? 0 : 1) << c.query;
        }
    }
}

TEST_F(ReadRoutes, OneBlockIsTheBlockAsTheChainRouteShowsIt) {
    transfers(3);
    const json chain = json::parse(get("/chain").body);
    // Each single-block reply must equal the matching element of the /chain reply, parsed as JSON.
    for (std::uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(get_json("/api/blocks/" + std::to_string(i)), chain[i]) << i;
    EXPECT_EQ(get("/api/blocks/4").status, 404U);
    // Leading zeros and a query string are read as the plain number.
    EXPECT_EQ(get_json("/api/blocks/002?x"), chain[2]);
}

TEST_F(ReadRoutes, SummaryCountsSuppliesAndFollowsTheTip) {
    const std::string holder = crypto::keypair_from_secret(treasury_secret()).second;
    post_ok("/kor/faucet", R"({"to":")" + holder + R"("})");
    post_ok("/evm/faucet", R"({"to":"0x00000000000000000000000000000000000000a1"})");
    post_ok("/evm/faucet", R"({"to":"0x00000000000000000000000000000000000000A2"})");
    json summary = get_json("/api/summary");
    // One KORU faucet grant is 50 to the treasury's own key. The two EVM grants are 10^19 each,
    // giving 2·10^19, and the address with the upper-case A2 is accepted. Three writes on top of
    // genesis make 4 blocks at height 3.
    EXPECT_EQ(summary, json::parse(R"({"height":3,"blocks":4,"koru_supply":"50",
        "koru_total_supply":50,"evm_supply":"20000000000000000000","evm_transactions":0,
        "peers":0})"));

    // A paid transfer: one receipt, and the gas it burnt leaves the EVM supply.
    const Signer signer(0x42);
    post_ok("/evm/faucet", R"({"to":")" + evmledger::addr_key(signer.address()) + R"("})");
    // The faucet grant and the payment add two blocks, so the height becomes 5.
    send(signer,
         payment(0, *evmledger::parse_address("0x00000000000000000000000000000000000000a1"), 5));
    summary = get_json("/api/summary");
    EXPECT_EQ(summary["height"], 5);
    EXPECT_EQ(summary["evm_transactions"], 1);
    // The expected EVM supply is recomputed as the 128-bit sum of every account balance, so it
    // reflects the gas burnt by the payment.
    const auto evm_sum = with_chain([](blockchain::Blockchain& chain) {
        util::Uint128 sum = 0;
        for (const auto& [key, account] : chain.world_state().evm.accounts)
            sum += account.balance;
        return util::to_decimal(sum);
    });
    EXPECT_EQ(summary["evm_supply"], evm_sum);
}

TEST_F(ReadRoutes, KoruBalanceOfOneKey) {
    const std::string holder = crypto::keypair_from_secret(treasury_secret()).second;
    post_ok("/kor/faucet", R"({"to":")" + holder + R"("})");
    EXPECT_EQ(get("/api/koru/" + holder).body,
              R"({"account":")" + holder + R"(","balance":50,"total_supply":50})");
    // Keys are exact texts: another case is another account; escapes are decoded.
    std::string upper = holder;
    // Upper-casing the whole key names a different account, which holds 0.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(get_json("/api/koru/" + upper)["balance"], 0);
    // Byte 10 of the key is sent as a percent escape and must decode back to the same account.
    EXPECT_EQ(get_json("/api/koru/" + holder.substr(0, 10) + "%" +
                       util::to_hex(util::Bytes{static_cast<std::uint8_t>(holder[10])}) +
                       holder.substr(11))["balance"],
              50);
    // %20 decodes to a space, and the decoded key is echoed in the reply.
    EXPECT_EQ(get("/api/koru/a%20b").body, R"({"account":"a b","balance":0,"total_supply":50})");
}

TEST_F(ReadRoutes, TransactionAndAddressViews) {
    const Signer signer(0x42);
    const std::string sender = evmledger::addr_key(signer.address());
    const auto other = *evmledger::parse_address("0x00000000000000000000000000000000000000b7");
    post_ok("/evm/faucet", R"({"to":")" + sender + R"("})");
    std::vector<std::string> hashes;
    // The faucet grant is block 1, so payment n lands in block n + 2. That is why hashes[1] is
    // expected in block 3.
    for (std::uint64_t n = 0; n < 3; ++n)
        hashes.push_back(send(signer, payment(n, other, 100 + n)));
    // To oneself: listed once.
    hashes.push_back(send(signer, payment(3, signer.address(), 1)));

    std::string upper_hash = hashes[1];
    // Only the hex digits after the 0x are upper-cased. The route must still find the receipt,
    // which is stored under the lower-case hash.
    for (std::size_t i = 2; i < upper_hash.size(); ++i)
        upper_hash[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_hash[i])));
    const json tx = get_json("/api/tx/" + upper_hash);
    // The receipt is rendered with the same writer the route uses, so the two compare equal as
    // JSON.
    const json receipt = with_chain([&](blockchain::Blockchain& chain) {
        util::json::Writer w;
        evmledger::write(w, chain.world_state().evm.receipts.at(hashes[1]));
        return json::parse(w.take());
    });
    EXPECT_EQ(tx["hash"], hashes[1]);
    EXPECT_EQ(tx["receipt"], receipt);
    EXPECT_EQ(tx["receipt"]["block_index"], 3);
    EXPECT_EQ(tx["receipt"]["to"], "0x00000000000000000000000000000000000000b7");

    std::string upper_sender = sender;
    for (std::size_t i = 2; i < upper_sender.size(); ++i)
        upper_sender[i] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(upper_sender[i])));
    const json view = get_json("/api/address/" + upper_sender);
    // The address is echoed as written, while the EVM lookup is done in lower case.
    EXPECT_EQ(view["address"], upper_sender);
    EXPECT_EQ(view["evm_account"]["nonce"], 4);
    EXPECT_EQ(view["evm_account"]["contract"], false);
    // Four transactions, counted once each even though the last is sent to oneself, listed newest
    // first.
    EXPECT_EQ(view["evm_transactions"]["total"], 4);
    std::vector<std::string> listed;
    for (const json& item : view["evm_transactions"]["items"]) {
        listed.push_back(item["hash"]);
        EXPECT_EQ(item["success"], true);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{hashes[3], hashes[2], hashes[1], hashes[0]}));

    struct Paging {
        const char* query;
        std::vector<std::size_t> newest_first;
    };
    // The indices are into hashes, newest first. An offset past the total gives an empty page, and
    // an offset above the u64 maximum is a 400.
    const Paging pages[] = {
        {"?limit=1", {3}}, {"?offset=1&limit=2", {2, 1}},        {"?offset=3&limit=100", {0}},
        {"?offset=4", {}}, {"?offset=99999999999999999999", {}},
    };
    for (const Paging& p : pages) {
        const api::Reply reply = get("/api/address/" + sender + p.query);
        if (std::string(p.query).find("9999") != std::string::npos) {
            EXPECT_EQ(reply.status, 400U) << p.query;
            continue;
        }
        const json page = json::parse(reply.body)["evm_transactions"];
        EXPECT_EQ(page["total"], 4) << p.query;
        ASSERT_EQ(page["items"].size(), p.newest_first.size()) << p.query;
        for (std::size_t n = 0; n < p.newest_first.size(); ++n)
            EXPECT_EQ(page["items"][n]["hash"], hashes[p.newest_first[n]]) << p.query;
    }

    const json recipient = get_json("/api/address/0x00000000000000000000000000000000000000b7");
    EXPECT_EQ(recipient["evm_transactions"]["total"], 3);
    // The recipient got 100 + 101 + 102 = 303 base units.
    EXPECT_EQ(recipient["evm_account"]["balance"], "303");

    // The native ledgers under the text as written, the EVM book under its lower case.
    post_ok("/transfer", R"({"from":"Carol","to":"dave","amount":7})");
    // The native ledger keeps the name as written and allows a negative balance: Carol is at -7
    // after sending 7. With no EVM account the view shows null.
    EXPECT_EQ(get("/api/address/Carol").body,
              R"({"address":"Carol","koru_balance":0,"native_balance":-7,"allowances":{},)"
              R"("evm_account":null,"evm_transactions":{"total":0,"offset":0,"items":[]}})");
}

TEST_F(ReadRoutes, StateIsByteIdenticalAndFollowsTheTip) {
    const auto document = [&] {
        return with_chain([](blockchain::Blockchain& chain) {
            return state::state_document(chain.world_state());
        });
    };
    transfers(2);
    const api::Reply first = get("/state");
    // The body must equal the document rendered directly from the world state, byte for byte, and
    // stay equal on a repeated request.
    EXPECT_EQ(first.body, document());
    EXPECT_EQ(get("/state").body, first.body);
    transfers(1);
    const api::Reply next = get("/state");
    EXPECT_NE(next.body, first.body);
    EXPECT_EQ(next.body, document());
    // The headers stay the same while the body changes.
    EXPECT_EQ(next.headers, first.headers);

    // The text is rendered after the request's turn, from the state of the tip the request
    // saw: blocks finalized before the connection asks for the first piece change nothing.
    transfers(1);
    const std::string at_request = document();
    // Calls the state reply builder directly, so its pieces are not yet rendered when the next
    // block is finalized.
    api::Reply pending = network::run_to_completion(
        runtime.executor(), api::cached_state_reply(*context.state, context.reads));
    transfers(1);
    api::make_whole(pending);
    // Rendering after the later transfer still yields the document as of the request, while a
    // fresh /state request follows the new tip.
    EXPECT_EQ(pending.body, at_request);
    EXPECT_NE(pending.body, document());
    EXPECT_EQ(get("/state").body, document());
}

}  // namespace
