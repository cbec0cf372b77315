#include "api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/beast.hpp"
#include "api/reply.hpp"
#include "network/runtime.hpp"

namespace {

namespace asio = api::asio;
namespace http = api::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

/// One server for the whole suite, on a port that was free a moment ago. Its tasks never end,
/// so the runtime it uses is never torn down either.
std::uint16_t server_port() {
    static const std::uint16_t port = [] {
        asio::io_context probe_context;
        tcp::acceptor probe(probe_context, {asio::ip::make_address("127.0.0.1"), 0});
        const std::uint16_t free_port = probe.local_endpoint().port();
        probe.close();
        static auto* runtime = new network::Runtime(2);
        auto state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt);
        // Never stopped either, like the runtime. Held through a volatile pointer: a plain one
        // that is never read may be optimized away, and the leak checker would then find the
        // server unreferenced.
        static api::ApiServer* volatile server =
            api::start_api(free_port, state, *runtime).release();
        (void)server;
        return free_port;
    }();
    return port;
}

/// A blocking client connection to the server.
class Client {
public:
    Client() {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server_port());
        for (int attempt = 0;; ++attempt) {
            boost::system::error_code ec;
            m_socket.connect(endpoint, ec);
            if (!ec)
                break;
            m_socket.close();
            if (attempt == 500)
                throw boost::system::system_error(ec);
            std::this_thread::sleep_for(10ms);
        }
    }

    void send(std::string_view bytes) { asio::write(m_socket, asio::buffer(bytes)); }

    /// The next response; `head` for the answer to a HEAD request (no body follows).
    http::response<http::string_body> read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(head);
        http::read(m_socket, m_buffer, parser);
        return parser.release();
    }

    /// True when the server closed the connection (reading gives end of file).
    bool closed_by_server() {
        char byte = 0;
        boost::system::error_code ec;
        m_socket.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context m_context;
    tcp::socket m_socket{m_context};
    api::beast::flat_buffer m_buffer;
};

TEST(Server, KeepAliveHeadAndPipelinedRequests) {
    Client client;
    client.send("HEAD /chain HTTP/1.1\r\nHost: x\r\n\r\nGET /peers HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto head = client.read(true);
    EXPECT_EQ(head.result_int(), 200U);
    EXPECT_EQ(head[http::field::content_length], "195");
    EXPECT_EQ(head[http::field::content_type], "application/json");
    const auto peers = client.read();
    EXPECT_EQ(peers.body(), "0");

    client.send("GET /chain?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), api::kFallbackBody);

    client.send("GET / HTTP/1.0\r\n\r\n");
    const auto redirect = client.read();
    EXPECT_EQ(redirect.result_int(), 302U);
    EXPECT_EQ(redirect[http::field::location], "/wallet");
    EXPECT_EQ(redirect[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(client.closed_by_server());
}

TEST(Server, ContinueIsSentBeforeTheBodyIsRead) {
    Client client;
    client.send(
        "POST /mine HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 100U);
    client.send("body");
    EXPECT_EQ(client.read().body(), api::kFallbackBody);
}

TEST(Server, OversizedOrMalformedRequestsAreRefusedAndClosed) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"announced body over the limit",
         "POST /transfer HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n", 413},
        {"header over the limit",
         "GET /peers HTTP/1.1\r\nX-Big: " + std::string(api::kMaxHeaderBytes, 'y') + "\r\n\r\n",
         431},
        {"target over the limit",
         "GET /" + std::string(api::kMaxHeaderBytes, 'y') + " HTTP/1.1\r\n\r\n", 431},
        {"not HTTP", "hello there\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
    };
    for (const auto& c : cases) {
        Client client;
        client.send(c.request);
        const auto reply = client.read();
        EXPECT_EQ(reply.result_int(), c.status) << c.name;
        EXPECT_EQ(reply[http::field::content_type], "application/json") << c.name;
        EXPECT_TRUE(reply.body().starts_with("{\"error\":\"")) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
}

TEST(Server, ChunkedBodyOverTheLimitIsRefused) {
    Client client;
    client.send("POST /transfer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    for (int i = 0; i < 17; ++i)
        client.send(chunk);
    const auto reply = client.read();
    EXPECT_EQ(reply.result_int(), 413U);
    EXPECT_EQ(reply.body(), "{\"error\":\"request body too large (limit 16777216 bytes)\"}");
}

TEST(Server, ManyClientsAtOnceWhileOthersStall) {
    // Stalled clients: half a request each, never finished while the others run.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<Client>());
        stalled.back()->send("POST /tx HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab");
    }
    // A client that leaves mid-body must not disturb anyone either.
    {
        Client gone;
        gone.send("POST /tx HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    }

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&good, t] {
            Client client;
            for (int i = 0; i < 25; ++i) {
                const bool peers = (i + t) % 2 == 0;
                client.send(peers ? "GET /peers HTTP/1.1\r\nHost: x\r\n\r\n"
                                  : "GET /wallet HTTP/1.1\r\nHost: x\r\n\r\n");
                const auto reply = client.read();
                if (peers ? reply.body() == "0" : reply.body().starts_with("<!doctype html>"))
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 6 * 25);

    for (auto& client : stalled)
        client->send("cdef");
    for (auto& client : stalled)
        EXPECT_EQ(client->read().body(), api::kFallbackBody);
}

}  // namespace
