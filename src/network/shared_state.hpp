#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/blockchain.hpp"
#include "network/asio.hpp"
#include "network/async_mutex.hpp"
#include "network/own_actions.hpp"
#include "state/config.hpp"

namespace network {

/// The sending side of one open peer connection. The connection's own task reads from the same
/// socket; whole protocol lines are written under `writer`, so lines from different senders never
/// interleave.
struct PeerHandle {
    explicit PeerHandle(std::shared_ptr<asio::ip::tcp::socket> socket)
        : writer(std::move(socket)) {}

    AsyncLocked<std::shared_ptr<asio::ip::tcp::socket>> writer;
};

/// Open peer connections by peer number.
using PeerMap = std::map<std::uint64_t, std::shared_ptr<PeerHandle>>;

/// Faucet claim key to the monotonic instant of its last accepted claim.
using FaucetClaims = std::map<std::string, std::chrono::steady_clock::time_point>;

/// What the chain lock guards: the chain store, and where on it the envelopes sit that this node
/// finalized itself. Their clients were told they succeeded, so if a chain switch drops their
/// blocks the peer network finalizes them again; keeping both under one lock keeps that list true
/// to the chain.
struct NodeChain {
    blockchain::Blockchain store;
    OwnActions own_actions;
};

/// Whoever wants to hear of chain changes (the live notifications of the HTTP interface). The
/// changers call notify() once a change is made; a watcher must return at once and must not
/// wait for `chain` (it may be called with `chain` held).
class ChainWatchers {
public:
    void add(std::function<void()> watcher);
    void notify() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::function<void()>> m_watchers;
};

/// The one state of a running node, shared by counted reference between the runtime's tasks. Every
/// mutable part sits behind its own AsyncLocked. Lock order: `peers` before a peer's `writer`;
/// `chain` is never held together with `peers` or a `writer`.
struct SharedState {
    /// `treasury_key` is KORU_TREASURY_PRIVATE_KEY as read (absent when unset); `data_dir` is
    /// where the chain is kept (absent: memory only); `config` holds the rules' settings. Loads
    /// the chain (printing the chain-loading line) and never fails.
    SharedState(std::optional<std::string> treasury_key, std::optional<std::string> data_dir,
                state::ChainConfig config = {});
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    /// Used only by the native-token faucet to sign its mints; never logged.
    const std::optional<std::string> treasury_key;

    /// The treasury's public key: every mint must name it, and the faucet signs as it.
    const std::string treasury_public_key;

    /// Decoded EVM transactions, shared by the chain store's replays and the JSON-RPC checks of
    /// incoming ones, so each sender is recovered once. Safe to use without `chain`.
    const std::shared_ptr<evmledger::DecodeCache> decode_cache;

    AsyncLocked<NodeChain> chain;
    /// Told after every change of `chain`.
    ChainWatchers chain_watchers;

    /// Where work nobody waits for goes (the runtime's low-priority thread); when unset, it
    /// is posted to the executor of the task that has it.
    asio::any_io_executor background;

    AsyncLocked<PeerMap> peers;
    AsyncLocked<FaucetClaims> faucet_claims;
    /// How long a peer may take none of a line written to it before its connection is cut.
    std::chrono::milliseconds write_stall_limit = std::chrono::seconds(30);
    /// Source of peer numbers: fetch_add(1) once per connection; the first is 1, none reused.
    std::atomic<std::uint64_t> next_peer_id{1};
};

/// Writes `line` (one whole protocol line, ending in '\n') to peer `peer` if it is still
/// connected. Holds `peers`, then that peer's `writer`, for the write; write errors are ignored
/// (the connection's own task notices a dead socket and removes the peer). A peer that takes
/// nothing for `write_stall_limit` has its socket shut down, which ends its connection.
asio::awaitable<void> send_line(SharedState& state, std::uint64_t peer, std::string line);

/// Writes `line` to every connected peer except `except`, one after another in peer-number
/// order, holding `peers` throughout and each `writer` for its write; errors are ignored.
asio::awaitable<void> broadcast_line(SharedState& state, std::string line,
                                     std::optional<std::uint64_t> except = std::nullopt);

}  // namespace network
