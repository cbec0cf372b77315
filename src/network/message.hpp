#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "block/block.hpp"
#include "blockchain/block_list.hpp"
#include "util/result.hpp"

/// The peer wire format: one compact JSON message per line.
namespace network {

/// A block the sender has just finalized or accepted.
struct NewBlock {
    block::Block block;
    bool operator==(const NewBlock&) const = default;
};

/// Asks the receiver for its whole chain.
struct RequestChain {
    bool operator==(const RequestChain&) const = default;
};

/// The sender's entire chain, genesis first.
struct ChainResponse {
    std::vector<block::Block> blocks;
    /// Our own chain when answering a peer, instead of `blocks` (then empty): the line is
    /// written from the stored block texts, so a long chain is never parsed whole into memory
    /// to be sent.
    std::optional<blockchain::BlockList> stored{};

    std::size_t size() const { return stored ? stored->size() : blocks.size(); }
    /// The blocks, from whichever form the response holds.
    std::vector<block::Block> take_blocks();
    /// The same blocks in the same order, in either form.
    friend bool operator==(const ChainResponse& a, const ChainResponse& b);
};

// Block sync by locator. Nodes of this build also speak the three messages below; a node that
// knows only the three above reports them as malformed lines and carries on, so a connection
// starts with Status and falls back to RequestChain when the peer never answers in kind.

/// One block named by its place and hash.
struct BlockRef {
    std::uint64_t index = 0;
    std::string hash;
    bool operator==(const BlockRef&) const = default;
};

/// The sender's height and tip hash: `{"Status":{"height":7,"tip":"..."}}`.
struct Status {
    std::uint64_t height = 0;
    std::string tip;
    bool operator==(const Status&) const = default;
};

/// Asks for the blocks after the highest of `locator` the receiver holds:
/// `{"GetBlocks":[{"index":7,"hash":"..."},...]}`, highest first.
struct GetBlocks {
    std::vector<BlockRef> locator;
    bool operator==(const GetBlocks&) const = default;
};

/// A batch of consecutive blocks answering GetBlocks: `{"Blocks":[...]}`. An empty batch means
/// the sender has nothing after the block it recognised.
struct Blocks {
    std::vector<block::Block> blocks;
    bool operator==(const Blocks&) const = default;
};

using Message = std::variant<NewBlock, RequestChain, ChainResponse, Status, GetBlocks, Blocks>;

/// True for the messages of block sync by locator.
bool is_sync_message(const Message& m);

/// Which messages a node reads.
enum class Dialect {
    /// NewBlock, RequestChain and ChainResponse only; anything else is an unknown variant.
    basic,
    /// Those and the block-sync messages.
    block_sync,
};

/// The compact JSON of a message followed by one line feed: `"RequestChain"`,
/// `{"NewBlock":{...}}`, `{"ChainResponse":[...]}` and so on.
std::string encode_line(const Message& m);

/// Parses one received line: trailing CR and surrounding Unicode white space are ignored,
/// and nothing but the one message may be on it. RequestChain is also accepted as
/// {"RequestChain":null}. An empty (or blank) line yields no message and no error.
/// Memory stays within a small multiple of the line's length: a list of blocks is read one
/// block at a time, refused at the first item that is not one, and no more values are held at
/// once than the line could pay for.
util::Result<std::optional<Message>> decode_line(std::string_view line,
                                                 Dialect dialect = Dialect::block_sync);

/// The most JSON values reading a line of `length` bytes may hold at once.
std::size_t max_values_for_line(std::size_t length);

}  // namespace network
