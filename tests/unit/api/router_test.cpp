/*
 * Exercises api::answer end to end. Each fixture test builds an api::Request, runs it to
 * completion on a network::Runtime, and passes the reply through api::make_whole before checking
 * it. One ApiContext lasts the whole test, so a finalized POST changes what later GETs see, and a
 * coroutine can write the shared peer map between requests. download_reply is tested outside the
 * fixture, straight against file paths.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include "network/runtime.hpp"

namespace {

// Keys compare exactly, so a header stored in another letter case counts as missing. The first
// match wins if a name repeats.
std::string header(const api::Reply& reply, std::string_view name) {
    for (const auto& [key, value] : reply.headers) {
        if (key == name)
            return value;
    }
    return "<absent>";
}

// runtime must stay declared before context. Members initialize in declaration order, and
// context's initializer calls runtime's executors, so reordering them would use an unbuilt
// runtime.
class Router : public ::testing::Test {
protected:
    // Sends any method despite its name. run_to_completion blocks the test until answer's
    // coroutine yields the reply.
    api::Reply get(std::string method, std::string target, std::string body = {}) {
        api::Request request{std::move(method), std::move(target), std::move(body)};
        api::Reply reply = network::run_to_completion(runtime.executor(),
                                                      api::answer(std::move(request), context));
        api::make_whole(reply);
        return reply;
    }

    network::Runtime runtime{1};
    // The state is shared by pointer, so the peers test can change it through context.state and
    // later requests read the change.
    api::ApiContext context{std::make_shared<network::SharedState>(std::nullopt, std::nullopt),
                            runtime.executor(), runtime.background_executor()};
};

// The query string defeats the exact /chain match, so this lands on the fallback, which still
// answers 200 with JSON. The size check reports a length change as a plain number.
TEST_F(Router, FallbackIsTheExact195ByteBody) {
    const api::Reply reply = get("GET", "/chain?x=1");
    EXPECT_EQ(reply.status, 200U);
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
    EXPECT_EQ(reply.body.size(), 195U);
    EXPECT_EQ(reply.body,
              R"x({"error":"unknown route -- see GET /wallet, GET /chain, GET /state, )x"
              R"x(GET /peers, POST /transfer, POST /amm/*, POST /perps/*, POST /kor/* )x"
              R"x((every POST finalizes immediately, no separate mine step)"})x");
}

// The redirect carries only Location, with no Content-Type and an empty body. Pages are checked by
// their doctype opening; scripts only by type and a non-empty body.
TEST_F(Router, RedirectPagesAndScripts) {
    const api::Reply redirect = get("GET", "/");
    EXPECT_EQ(redirect.status, 302U);
    EXPECT_EQ(header(redirect, "Location"), "/wallet");
    EXPECT_EQ(header(redirect, "Content-Type"), "<absent>");
    EXPECT_EQ(redirect.body, "");

    for (const char* page :
         {"/wallet", "/explorer", "/contracts", "/run-a-node", "/light-client"}) {
        const api::Reply reply = get("GET", page);
        EXPECT_EQ(reply.status, 200U) << page;
        EXPECT_EQ(header(reply, "Content-Type"), "text/html; charset=utf-8") << page;
        EXPECT_TRUE(reply.body.starts_with("<!doctype html>")) << page;
    }
    for (const char* script : {"/nacl.min.js", "/ethers.umd.min.js"}) {
        const api::Reply reply = get("GET", script);
        EXPECT_EQ(header(reply, "Content-Type"), "application/javascript") << script;
        EXPECT_FALSE(reply.body.empty()) << script;
    }
}

TEST_F(Router, PeersCountsTheOpenConnections) {
    EXPECT_EQ(get("GET", "/peers").body, "0");
    // A coroutine is needed because the peer map's lock is awaited. The two handles, keyed 1 and
    // 2, wrap unconnected sockets, and only their count is read.
    auto add_peers = [&]() -> network::asio::awaitable<void> {
        auto peers = co_await context.state->peers.lock();
        auto executor = co_await network::asio::this_coro::executor;
        for (std::uint64_t n = 1; n <= 2; ++n) {
            (*peers)[n] = std::make_shared<network::PeerHandle>(
                std::make_shared<network::asio::ip::tcp::socket>(executor));
        }
    };
    network::run_to_completion(runtime.executor(), add_peers());
    const api::Reply reply = get("GET", "/peers");
    EXPECT_EQ(reply.body, "2");
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
}

// The transfer of 5 from a to b finalizes at once as block 1, which the chain, state and header
// reads then show. The proof reads cover an unknown key and a rejected address.
TEST_F(Router, ChainRoutesReadAndChangeTheChain) {
    const api::Reply transfer = get("POST", "/transfer", R"({"from":"a","to":"b","amount":5})");
    EXPECT_EQ(header(transfer, "Content-Type"), "application/json");
    EXPECT_TRUE(transfer.body.starts_with(R"({"success":true,"action_id":")")) << transfer.body;
    EXPECT_TRUE(transfer.body.ends_with(R"(","finalized_index":1})")) << transfer.body;

    EXPECT_NE(get("GET", "/chain").body.find("\"index\": 1,"), std::string::npos);
    EXPECT_NE(get("GET", "/state").body.find("\"b\": 5"), std::string::npos);
    EXPECT_NE(get("GET", "/light/headers?from=1").body.find("\"index\": 1"), std::string::npos);
    EXPECT_EQ(get("GET", "/light/proof/koru/k").body, R"({"found":false,"pubkey":"k"})");
    EXPECT_EQ(get("GET", "/light/proof/evm/0x00").body,
              R"({"error":"invalid EVM address","found":false})");

    // Refusals change nothing and still answer 200 with JSON.
    struct Case {
        std::string target;
        std::string body;
        std::string reply;
    };
    const Case refusals[] = {
        {"/transfer", "{}",
         R"({"success":false,"error":"missing field `from` at line 1 column 2"})"},
        {"/perps/close", R"({"trader":"nobody"})", ""},
        {"/kor/faucet", R"({"to":"k"})",
         R"x({"success":false,"error":"faucet is disabled on this node (no treasury key configured)"})x"},
        {"/evm/faucet", R"({"to":"0x12"})", R"({"success":false,"error":"invalid EVM address"})"},
    };
    for (const auto& c : refusals) {
        const api::Reply reply = get("POST", c.target, c.body);
        EXPECT_EQ(reply.status, 200U) << c.target;
        EXPECT_TRUE(reply.body.starts_with(R"({"success":false,"error":")")) << reply.body;
        // An empty expected reply leaves that case checked only by status and the shared refusal
        // prefix.
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply) << c.target;
        }
    }
    // No block 2 exists afterwards, so none of the four refusals finalized anything.
    EXPECT_EQ(get("GET", "/chain").body.find("\"index\": 2"), std::string::npos);
}

// /proc/self/exe is the running test binary, so on Linux its body starts with the ELF magic.
// Failures answer 500 with the system error text after a fixed prefix, and with no Content-Type.
TEST(DownloadReply, ServesTheFileOrExplainsTheFailure) {
    const api::Reply own = api::download_reply("/proc/self/exe");
    EXPECT_EQ(own.status, 200U);
    EXPECT_TRUE(
        own.body.starts_with("\x7f"
                             "ELF"));
    EXPECT_EQ(header(own, "Content-Disposition"), "attachment; filename=\"vantorel-chain\"");
    EXPECT_EQ(header(own, "Content-Type"), "application/octet-stream");

    const api::Reply missing = api::download_reply("/nonexistent/vantorel-chain");
    EXPECT_EQ(missing.status, 500U);
    EXPECT_EQ(missing.body, "could not read own binary: No such file or directory");
    EXPECT_EQ(header(missing, "Content-Type"), "<absent>");

    const api::Reply directory = api::download_reply("/");
    EXPECT_EQ(directory.status, 500U);
    EXPECT_EQ(directory.body, "could not read own binary: Is a directory");
}

}  // namespace
