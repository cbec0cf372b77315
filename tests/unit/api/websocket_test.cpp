#include "api/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "api/beast.hpp"
#include "api/chain_routes.hpp"
#include "api/server.hpp"
#include "network/node.hpp"
#include "network/runtime.hpp"

namespace {

namespace asio = api::asio;
namespace beast = api::beast;
namespace http = api::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

/// Small limits, so that every cap can be reached in a test.
api::WebSocketLimits test_limits() {
    api::WebSocketLimits limits;
    limits.max_connections = 3;
    limits.max_subscriptions = 2;
    limits.max_message_bytes = 4096;
    limits.max_queued_bytes = 32 * 1024;
    limits.close_timeout = 10s;
    return limits;
}

/// A node with its server, kept for the whole suite. Its thread never ends, so neither does the
/// runtime.
struct Node {
    std::shared_ptr<network::SharedState> state;
    network::Runtime* runtime = nullptr;
    api::ApiServer* server = nullptr;
    std::uint16_t port = 0;
};

Node start_node(const api::WebSocketLimits& limits) {
    asio::io_context probe_context;
    tcp::acceptor probe(probe_context, {asio::ip::make_address("127.0.0.1"), 0});
    Node made;
    made.port = probe.local_endpoint().port();
    probe.close();
    made.runtime = new network::Runtime(2);
    made.state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt);
    made.server = api::start_api(made.port, made.state, *made.runtime, limits).release();
    return made;
}

const Node& node() {
    static const Node n = start_node(test_limits());
    return n;
}

/// A node whose clients must speak up every 400 ms.
const Node& impatient_node() {
    static const Node n = [] {
        api::WebSocketLimits limits = test_limits();
        limits.idle_timeout = 400ms;
        return start_node(limits);
    }();
    return n;
}

/// Finalizes one native transfer, the way POST /transfer does.
void make_block() {
    const auto done = network::run_to_completion(
        node().runtime->executor(), network::submit(*node().state, action::Transfer{"a", "b", 1}));
    ASSERT_TRUE(done) << done.error();
}

tcp::socket connect(asio::io_context& context, std::uint16_t port = node().port) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    tcp::socket socket(context);
    for (int attempt = 0;; ++attempt) {
        boost::system::error_code ec;
        socket.connect(endpoint, ec);
        if (!ec)
            return socket;
        socket.close();
        if (attempt == 500)
            throw boost::system::system_error(ec);
        std::this_thread::sleep_for(10ms);
    }
}

/// A blocking WebSocket client.
class WsClient {
public:
    /// The server gives a connection slot back once it has seen the connection end, which may
    /// come a little after the client (in this test or an earlier one) is done with it, so a
    /// declined upgrade is tried again, up to `attempts` times in all.
    explicit WsClient(std::string_view target = "/", int receive_buffer = 0,
                      std::uint16_t port = node().port, int attempts = 100) {
        for (int attempt = 1;; ++attempt) {
            tcp::socket socket = connect(m_context, port);
            if (receive_buffer > 0)
                socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
            m_ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
            boost::system::error_code ec;
            m_ws->handshake("127.0.0.1", std::string(target), ec);
            if (!ec)
                break;
            if (ec != websocket::error::upgrade_declined || attempt >= attempts)
                throw boost::system::system_error(ec);
            std::this_thread::sleep_for(20ms);
        }
        m_ws->text(true);
    }

    void send(std::string_view text) { m_ws->write(asio::buffer(text)); }

    /// The next message; throws when the connection ends.
    std::string read() {
        beast::flat_buffer buffer;
        m_ws->read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    Json call(const Json& request) {
        send(request.dump());
        return Json::parse(read());
    }

    /// Reads until the server closes; the close reason it gave, and the messages read first.
    websocket::close_reason read_until_closed(std::vector<std::string>* before = nullptr) {
        for (;;) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            m_ws->read(buffer, ec);
            if (ec)
                return m_ws->reason();
            if (before)
                before->push_back(beast::buffers_to_string(buffer.data()));
        }
    }

private:
    asio::io_context m_context;
    std::unique_ptr<websocket::stream<tcp::socket>> m_ws;
};

/// A plain HTTP exchange on a fresh connection.
http::response<http::string_body> http_request(http::request<http::string_body> request) {
    asio::io_context context;
    tcp::socket socket = connect(context);
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
}

Json subscribe(WsClient& client, int id, const Json& params) {
    return client.call(
        {{"jsonrpc", "2.0"}, {"id", id}, {"method", "eth_subscribe"}, {"params", params}});
}

TEST(WebSocket, OnlyAnUpgradeOfSlashBecomesAWebSocketEverythingElseAnswersAsBefore) {
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        bool upgrade_headers;
        std::string body;
        unsigned status;
        std::string body_has;
    };
    const std::vector<Case> cases = {
        {"GET / redirects", http::verb::get, "/", false, "", 302, ""},
        {"an upgrade of another path is that path's reply", http::verb::get, "/peers", true, "",
         200, "0"},
        {"an upgrade of a query is the fallback", http::verb::get, "/?x=1", true, "", 200,
         "unknown route"},
        {"POST / stays JSON-RPC", http::verb::post, "/", false,
         R"({"jsonrpc":"2.0","id":7,"method":"eth_chainId"})", 200,
         R"({"id":7,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {"subscribing needs a WebSocket", http::verb::post, "/", false,
         R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})", 200,
         R"("code":-32601,"message":"eth_subscribe needs a WebSocket connection)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::request<http::string_body> request{c.method, c.target, 11};
        if (c.upgrade_headers) {
            request.set(http::field::connection, "Upgrade");
            request.set(http::field::upgrade, "websocket");
            request.set(http::field::sec_websocket_version, "13");
            request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        }
        request.body() = c.body;
        const auto response = http_request(std::move(request));
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_NE(response.body().find(c.body_has), std::string::npos) << response.body();
    }
    EXPECT_THROW(WsClient("/chain", 0, node().port, 1), boost::system::system_error);
}

TEST(WebSocket, AnswersEveryMethodOfTheEndpointAndBatches) {
    WsClient client;
    EXPECT_EQ(client.call({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "eth_chainId"}}),
              Json::parse(R"({"id":7,"jsonrpc":"2.0","result":"0xc05a6"})"));
    const Json batch = client.call(Json::parse(
        R"([{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"},
            {"jsonrpc":"2.0","id":2,"method":"eth_subscribe","params":["newHeads"]},
            {"jsonrpc":"2.0","id":3,"method":"nope"}])"));
    ASSERT_EQ(batch.size(), 3U);
    EXPECT_TRUE(batch[0]["result"].is_string());
    EXPECT_EQ(batch[1]["result"].get<std::string>().size(), 34U);
    EXPECT_EQ(batch[2]["error"]["code"], -32601);
    client.send("{not json");
    EXPECT_EQ(Json::parse(client.read())["error"]["code"], -32700);
}

TEST(WebSocket, SubscriptionsAreCappedPerConnectionAndOwnedByIt) {
    WsClient client;
    WsClient other;
    const std::vector<std::pair<Json, std::string>> refused = {
        {Json::array({"pending"}), "unsupported subscription: pending"},
        {Json::array(), "unsupported subscription: expected newHeads or logs"},
        {Json::array({"logs", {{"address", "0x12"}}}), "invalid address"},
        {Json::array({"logs", {{"topics", {"0x12"}}}}), "invalid topic"},
    };
    for (const auto& [params, message] : refused) {
        const Json reply = subscribe(client, 1, params);
        EXPECT_EQ(reply["error"]["code"], -32602) << params;
        EXPECT_NE(reply["error"]["message"].get<std::string>().find(message), std::string::npos)
            << reply;
    }
    const Json first = subscribe(client, 2, {"newHeads"});
    ASSERT_TRUE(first.contains("result")) << first;
    ASSERT_TRUE(subscribe(client, 3, {"logs", Json::object()}).contains("result"));
    const Json third = subscribe(client, 4, {"newHeads"});
    EXPECT_NE(third["error"]["message"].get<std::string>().find("too many subscriptions: 2"),
              std::string::npos)
        << third;

    const auto unsubscribe = [](WsClient& c, const Json& id) {
        return c.call({{"jsonrpc", "2.0"},
                       {"id", 5},
                       {"method", "eth_unsubscribe"},
                       {"params", {id}}})["result"];
    };
    EXPECT_EQ(unsubscribe(other, first["result"]), false);
    EXPECT_EQ(unsubscribe(client, first["result"]), true);
    EXPECT_EQ(unsubscribe(client, first["result"]), false);
    EXPECT_TRUE(subscribe(client, 6, {"newHeads"}).contains("result"));
}

TEST(WebSocket, ConnectionsBeyondTheCapAreRefusedUntilOneCloses) {
    const auto connect = [] { return std::make_unique<WsClient>(); };
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(connect());
    http::request<http::string_body> upgrade{http::verb::get, "/", 11};
    upgrade.set(http::field::connection, "Upgrade");
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::sec_websocket_version, "13");
    upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    const auto refused = http_request(upgrade);
    EXPECT_EQ(refused.result_int(), 503U);
    EXPECT_EQ(refused.body(), R"x({"error":"too many WebSocket connections (limit 3)"})x");

    open.pop_back();
    const auto again = connect();
    EXPECT_EQ(again->call({{"id", 1}, {"method", "net_version"}})["result"], "787878");
}

TEST(WebSocket, RepliesBeyondTheQueueLimitAreHeldBackNotDropped) {
    WsClient client("/", 4096);
    // One reply larger than the whole limit (a batch of 40 block objects, about 50 KiB).
    Json batch = Json::array();
    for (int i = 0; i < 40; ++i)
        batch.push_back(
            {{"id", i}, {"method", "eth_getBlockByNumber"}, {"params", {"latest", false}}});
    EXPECT_EQ(client.call(batch).size(), 40U);
    // Requests sent without reading a reply: the server stops reading them until the client
    // catches up, and loses none.
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i)
        client.send(
            Json{{"id", i}, {"method", "eth_getBlockByNumber"}, {"params", {"latest", false}}}
                .dump());
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(Json::parse(client.read())["id"], i);
}

TEST(WebSocket, AnOversizedMessageClosesTheConnectionWithCode1009) {
    WsClient client;
    EXPECT_EQ(
        client.call(
            {{"id", 1}, {"method", "eth_chainId"}, {"params", {std::string(3900, 'a')}}})["result"],
        "0xc05a6");
    client.send(R"({"id":2,"method":"eth_chainId","params":[")" + std::string(4096, 'a') + "\"]}");
    EXPECT_EQ(client.read_until_closed().code, websocket::close_code::too_big);
}

TEST(WebSocket, ASilentClientIsClosedAfterTheIdleTimeButActivityKeepsItOpen) {
    // Silent: the handshake is made by hand and nothing is read or sent afterwards, so the
    // server's ping goes unanswered.
    asio::io_context context;
    tcp::socket silent = connect(context, impatient_node().port);
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(silent, asio::buffer(handshake));
    const auto started = std::chrono::steady_clock::now();

    WsClient busy("/", 0, impatient_node().port);
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(busy.call({{"id", i}, {"method", "eth_chainId"}})["result"], "0xc05a6");
    }

    std::string seen;
    std::array<char, 512> chunk{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = silent.read_some(asio::buffer(chunk), ec);
        if (ec)
            break;
        seen.append(chunk.data(), n);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(seen.find("101 Switching Protocols"), std::string::npos);
    // A ping frame (opcode 9) came before the end.
    EXPECT_NE(seen.find('\x89'), std::string::npos);
}

TEST(WebSocket, BlocksMadeBackToBackReachEverySubscriptionOnceInOrderWithItsOwnId) {
    // Blocks made faster than the delivery tick share it: each connection gets several per
    // write, every subscription its own copy with its own id. (The maker stays within a few
    // blocks of the readers, so that a tick's worth fits the small test queue limit.)
    WsClient one;
    WsClient two;
    const std::string a = subscribe(one, 1, {"newHeads"})["result"];
    const std::string b = subscribe(one, 2, {"newHeads"})["result"];
    const std::string c = subscribe(two, 1, {"newHeads"})["result"];
    constexpr int kBlocks = 300;
    std::map<std::string, std::vector<std::uint64_t>> seen;
    std::atomic<int> read_one{0};
    std::atomic<int> read_two{0};
    const auto read = [](WsClient& client, int messages, std::atomic<int>& count,
                         std::map<std::string, std::vector<std::uint64_t>>& into) {
        try {
            for (; count < messages; ++count) {
                const Json message = Json::parse(client.read());
                into[message["params"]["subscription"].get<std::string>()].push_back(std::stoull(
                    message["params"]["result"]["number"].get<std::string>(), nullptr, 16));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cut off after " << count << " messages: " << e.what();
            count = messages;
        }
    };
    std::map<std::string, std::vector<std::uint64_t>> seen_two;
    std::thread reading_one([&] { read(one, 2 * kBlocks, read_one, seen); });
    std::thread reading_two([&] { read(two, kBlocks, read_two, seen_two); });
    for (int i = 0; i < kBlocks; ++i) {
        make_block();
        while (read_one / 2 < i - 8 || read_two < i - 8)
            std::this_thread::yield();
    }
    reading_one.join();
    reading_two.join();
    seen.merge(seen_two);

    ASSERT_EQ(seen.size(), 3U);
    for (const std::string& id : {a, b, c}) {
        const auto& numbers = seen[id];
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kBlocks)) << id;
        for (std::size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << id;
    }
    EXPECT_EQ(seen[a], seen[c]);
}

TEST(WebSocket, AConsumerThatFallsBehindIsClosedAndTheOthersGetEveryBlock) {
    WsClient reader;
    WsClient laggard("/", 4096);
    const std::string reader_sub = subscribe(reader, 1, {"newHeads"})["result"];
    ASSERT_TRUE(subscribe(laggard, 1, {"newHeads"}).contains("result"));

    // The reader keeps up (blocks are made only as fast as it takes them); the laggard reads
    // nothing until the end.
    constexpr int kBlocks = 1000;
    std::atomic<int> received{0};
    std::vector<std::uint64_t> numbers;
    std::thread reading([&] {
        try {
            while (received < kBlocks) {
                const Json message = Json::parse(reader.read());
                EXPECT_EQ(message["params"]["subscription"], reader_sub);
                numbers.push_back(std::stoull(
                    message["params"]["result"]["number"].get<std::string>(), nullptr, 16));
                ++received;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the reader was cut off after " << received << " blocks: " << e.what();
            received = kBlocks;
        }
    });
    for (int i = 0; i < kBlocks; ++i) {
        make_block();
        while (received < i - 8)
            std::this_thread::yield();
    }

    reading.join();

    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kBlocks));
    for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1);

    std::vector<std::string> delivered;
    const auto reason = laggard.read_until_closed(&delivered);

    EXPECT_EQ(reason.code, websocket::close_code::policy_error);
    EXPECT_EQ(reason.reason, "too slow: more than 32768 bytes of notifications waiting");
    EXPECT_LT(delivered.size(), static_cast<std::size_t>(kBlocks));
}

}  // namespace
