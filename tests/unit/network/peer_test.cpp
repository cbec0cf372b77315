/*
 * Runs peer code over loopback TCP inside a Runtime. accept_one accepts a socket and runs
 * handle_connection on a strand of its own, while Client plays the remote node, reading and
 * writing raw lines. The tests check the redial backoff, the opening Status and RequestChain
 * lines, answers and block relay, and dropping a peer that sends invalid UTF-8 or stops reading.
 * Peer removal happens apart from the client's view, so counts are read under the peers lock and
 * polled with short sleeps.
 */
#include "network/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>

#include "network/runtime.hpp"
#include "state/apply.hpp"
#include "state/commitment.hpp"

namespace {

namespace asio = network::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(PeerRedial, DelayDoublesUpToThirtySeconds) {
    std::vector<long> delays;
    auto delay = network::kFirstRedialDelay;
    for (int i = 0; i < 7; ++i) {
        delays.push_back(static_cast<long>(delay.count()));
        delay = network::next_redial_delay(delay);
    }
    // The delay doubles 2, 4, 8, 16; the next step, 32, is capped at 30 and stays there.
    EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

/// A raw client of one in-process node, reading whole lines.
struct Client {
    explicit Client(const asio::any_io_executor& executor) : socket(executor) {}

    asio::awaitable<std::string> line() {
        // async_read_until may read past the line feed; n counts up to and including it, and the
        // extra bytes stay in buffer for the next call.
        const auto [ec, n] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer), '\n', asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return "<" + ec.message() + ">";
        std::string out = buffer.substr(0, n);
        buffer.erase(0, n);
        co_return out;
    }

    asio::awaitable<void> send(std::string text) {
        co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    }

    tcp::socket socket;
    std::string buffer;
};

/// Accepts one connection on `acceptor` and runs it the way the listener does: on a strand of
/// its own.
asio::awaitable<void> accept_one(tcp::acceptor& acceptor,
                                 const std::shared_ptr<network::SharedState>& state) {
    const asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    tcp::socket accepted = co_await acceptor.async_accept(strand, asio::use_awaitable);
    // handle_connection takes a shared socket, which lets the connection outlive this coroutine.
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    auto task = network::handle_connection(state, socket);
    // Detached, so accept_one returns once the connection is started while the connection keeps
    // running.
    asio::co_spawn(strand, std::move(task), asio::detached);
}

asio::awaitable<std::size_t> peer_count(network::SharedState& state) {
    auto peers = co_await state.peers.lock();
    co_return peers->size();
}

asio::awaitable<void> sleep(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

const std::string kRequestChain = "\"RequestChain\"\n";
// The first line a node sends: height 0 with the genesis hash.
const std::string kGenesisStatus = network::encode_line(network::Status{0, block::genesis().hash});

TEST(PeerConnection, AnswersSurvivesMalformedLinesAndDropsInvalidUtf8) {
    network::Runtime runtime(2);
    auto state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt);

    auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        Client client(executor);
        co_await client.socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await accept_one(acceptor, state);

        // A peer that does not answer our Status in kind is asked for its chain.
        std::vector<std::string> seen;
        // First the node's Status, then its RequestChain.
        seen.push_back(co_await client.line());
        seen.push_back(co_await client.line());
        // Pieces of one line in separate writes, a blank line, CR LF, a malformed line.
        co_await client.send("\"Request");
        // The pause makes the two halves arrive apart, so the node must join them before the CR
        // LF; the blank line after gives no reply.
        co_await sleep(20ms);
        co_await client.send("Chain\"\r\n  \n");
        seen.push_back(co_await client.line());
        // The unknown variant gets no answer and does not drop the peer: the next line answers the
        // RequestChain, and the peer count is still 1.
        co_await client.send("{\"Nope\":1}\n" + kRequestChain);
        seen.push_back(co_await client.line());
        seen.push_back(std::to_string(co_await peer_count(*state)));
        // Byte 0xFF never occurs in valid UTF-8; the node closes the connection, so the client
        // reads end of file.
        co_await client.send("\"\xff\"\n");
        seen.push_back(co_await client.line());
        // Waits up to 200 × 10 ms for the peer list to empty.
        for (int i = 0; i < 200 && co_await peer_count(*state) != 0; ++i)
            co_await sleep(10ms);
        seen.push_back(std::to_string(co_await peer_count(*state)));
        co_return seen;
    };

    const std::string chain_response =
        network::encode_line(network::ChainResponse{{block::genesis()}});
    EXPECT_EQ(network::run_to_completion(runtime.executor(), scenario()),
              (std::vector<std::string>{kGenesisStatus, kRequestChain, chain_response,
                                        chain_response, "1", "<End of file>", "0"}));
    EXPECT_EQ(state->next_peer_id.load(), 2U);
}

TEST(PeerConnection, AnAppendedBlockIsRelayedToOtherPeersButNotEchoed) {
    network::Runtime runtime(2);
    auto state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt);

    state::WorldState s;
    const auto e = action::ActionEnvelope::make(action::Transfer{"a", "b", 5}, 7);
    ASSERT_TRUE(state::apply(s, e.action, 1, {}));
    const block::Block b1 =
        block::Block::make(1, block::genesis().hash, {e}, state::compute_state_root(s), 1);
    const std::string new_block = network::encode_line(network::NewBlock{b1});

    auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        Client first(executor);
        Client second(executor);
        co_await first.socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await accept_one(acceptor, state);
        co_await second.socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await accept_one(acceptor, state);

        std::vector<std::string> seen;
        // Each client gets the node's Status, then its RequestChain; reading them in turn drains
        // both.
        for (int i = 0; i < 2; ++i) {
            seen.push_back(co_await first.line());
            seen.push_back(co_await second.line());
        }
        co_await first.send(new_block);
        // The second client receives the very line the first one sent.
        seen.push_back(co_await second.line());
        // The first client hears nothing more: its next line is the answer to this request.
        co_await first.send(kRequestChain);
        seen.push_back(co_await first.line());
        co_return seen;
    };

    const std::string chain_response =
        network::encode_line(network::ChainResponse{{block::genesis(), b1}});
    EXPECT_EQ(network::run_to_completion(runtime.executor(), scenario()),
              (std::vector<std::string>{kGenesisStatus, kGenesisStatus, kRequestChain,
                                        kRequestChain, new_block, chain_response}));
}

TEST(PeerConnection, APeerThatReadsNothingIsCutOffInsteadOfStallingSenders) {
    network::Runtime runtime(2);
    auto state = std::make_shared<network::SharedState>(std::nullopt, std::nullopt);
    // Lowered so the stalled write is given up after 200 ms.
    state->write_stall_limit = 200ms;

    auto scenario = [&]() -> asio::awaitable<std::vector<std::size_t>> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        Client idle(executor);
        co_await idle.socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await accept_one(acceptor, state);
        std::vector<std::size_t> counts;
        counts.push_back(co_await peer_count(*state));
        // Far more than the socket buffers hold: the write stalls once they are full.
        std::string line(64 << 20, 'x');
        line += '\n';
        co_await network::broadcast_line(*state, std::move(line));
        for (int i = 0; i < 200 && co_await peer_count(*state) != 0; ++i)
            co_await sleep(10ms);
        counts.push_back(co_await peer_count(*state));
        co_return counts;
    };

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(network::run_to_completion(runtime.executor(), scenario()),
              (std::vector<std::size_t>{1, 0}));
    // The whole scenario stays under 10 s, so the stall limit, not the write finishing, ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
