#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/blockchain.hpp"
#include "network/message.hpp"
#include "network/own_actions.hpp"

/// What a node does with each received peer message, apart from sockets and locks: the callers
/// hold the chain lock around these calls and send the returned messages after releasing it.
namespace network {

/// Who a reply goes to, seen from the connection the message came in on.
enum class Audience {
    sender,
    all_but_sender,
    everyone,
};

struct Outgoing {
    Audience to;
    Message message;
};

/// The outcome of one received message: log lines and messages to send, each in order.
struct Reaction {
    std::vector<std::string> log;
    std::vector<Outgoing> sends;
};

/// RequestChain from `peer`: a ChainResponse with a copy of the whole chain.
Reaction answer_chain_request(const blockchain::Blockchain& chain, std::uint64_t peer);

/// True when `block` (by index and hash) is one of the chain's blocks.
bool holds_block(const blockchain::Blockchain& chain, const block::Block& block);

/// NewBlock from `peer`: a block we already hold is ignored; appended blocks are relayed to every
/// other peer; a block that does not extend the tip (or is refused) makes us ask the sender for
/// its chain.
Reaction take_new_block(blockchain::Blockchain& chain, std::uint64_t peer, block::Block block);

/// ChainResponse from `peer`. An adopted chain is announced (its tip as NewBlock) to every other
/// peer, and this node's own actions that the adoption dropped are finalized again on the new
/// tip and broadcast. A chain refused only because ours wins gets our tip sent back, so the
/// sender comes to ask for our chain. Both keep connected nodes from staying split on equally
/// long chains once traffic stops, and keep acknowledged actions from vanishing.
Reaction take_chain_response(blockchain::Blockchain& chain, OwnActions& own, std::uint64_t peer,
                             std::vector<block::Block> candidate);
/// The same for a candidate that shares its first blocks with our chain (our prefix plus a
/// peer's branch), so the shared part is not copied.
Reaction take_chain_response(blockchain::Blockchain& chain, OwnActions& own, std::uint64_t peer,
                             blockchain::BlockList candidate);

// ---------------------------------------------------------------------------------------------
// Block sync by locator, with peers that speak it.

/// The most blocks one Blocks batch carries, and the most bytes of block JSON (a batch holds at
/// least one block whatever its size).
constexpr std::size_t kMaxBatchBlocks = 1000;
constexpr std::size_t kMaxBatchBytes = 16 * 1024 * 1024;

/// What one connection remembers between block-sync messages.
struct SyncSession {
    /// A GetBlocks is out and its answers not finished: no second one is started meanwhile.
    bool requesting = false;
    /// Blocks were appended since the request started; the new tip is announced when it ends.
    bool appended = false;
    /// Blocks of a rival chain after our block `fork_base`, gathered until the peer has no more
    /// and then offered for adoption as our prefix plus these.
    std::uint64_t fork_base = 0;
    std::vector<block::Block> fork;
};

/// Our height and tip hash.
Status status_of(const blockchain::Blockchain& chain);

/// Hashes of `blocks` back from the tip: the ten highest, then ever wider apart (doubling),
/// ending with genesis. A few dozen entries name any chain of realistic length.
std::vector<BlockRef> locator(const blockchain::BlockList& blocks);

/// The index of the highest locator entry on our chain, if any.
std::optional<std::uint64_t> highest_known(const blockchain::Blockchain& chain,
                                           const std::vector<BlockRef>& locator);

/// True when a chain ending in (`height`, `tip`) wins over ours by the adoption order.
bool could_win(const blockchain::Blockchain& chain, std::uint64_t height, std::string_view tip);

/// Status from `peer`: asks for the blocks after our common ancestor when its chain could win.
Reaction take_status(const blockchain::Blockchain& chain, SyncSession& session, std::uint64_t peer,
                     const Status& status);

/// GetBlocks from `peer`: the blocks after the highest locator entry we hold, at most
/// kMaxBatchBlocks and kMaxBatchBytes of them (none when it names our tip). A locator naming
/// none of our blocks gets blocks from genesis on.
Reaction answer_get_blocks(const blockchain::Blockchain& chain, std::uint64_t peer,
                           const GetBlocks& request);

/// NewBlock from a peer that speaks block sync: like take_new_block, except that a block which
/// could make a winning chain leads to GetBlocks instead of RequestChain, and one that cannot
/// gets our Status back so the sender comes to fetch our chain.
Reaction take_new_block_synced(blockchain::Blockchain& chain, SyncSession& session,
                               std::uint64_t peer, block::Block block);

/// Blocks from `peer`. Blocks extending our tip are appended one by one; blocks of a rival
/// branch are gathered; either way the next batch is asked for. The empty batch that ends the
/// answers offers a gathered branch for adoption (our prefix plus the branch, through
/// take_chain_response) or announces the tip the appends reached.
Reaction take_blocks(blockchain::Blockchain& chain, OwnActions& own, SyncSession& session,
                     std::uint64_t peer, std::vector<block::Block> batch);

/// True when our chain beats `candidate` by the adoption order alone: the candidate is shorter,
/// or as long with a tip hash that sorts higher. An identical tip is no win for either side.
bool ours_wins(const std::vector<block::Block>& ours, const std::vector<block::Block>& candidate);

}  // namespace network
