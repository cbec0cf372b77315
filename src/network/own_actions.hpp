#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "action/envelope.hpp"
#include "blockchain/block_list.hpp"

namespace network {

/// Where on our chain the envelopes sit that this node finalized itself, i.e. the actions whose
/// clients it told they succeeded. A block this node makes holds one envelope, so a bit per block
/// says whether it is ours: an eighth of a byte per block, and growing the chain never rehashes
/// or copies a set of ids. A block of several envelopes (one a peer made, adopted with ours in
/// it) keeps the ids of ours by block.
class OwnActions {
public:
    /// Block `index`, which this node made, holds one envelope of ours.
    void made(std::uint64_t index);

    /// Our envelopes in the blocks of `blocks` from position `from` on, in chain order, each id
    /// once: what replacing the chain from `from` on would drop.
    std::vector<action::ActionEnvelope> in(const blockchain::BlockList& blocks,
                                           std::size_t from) const;

    /// The chain was replaced from position `from` on, and `dropped` are our envelopes the
    /// replaced blocks held (from in()). The new blocks holding any of them are marked as ours;
    /// the envelopes no new block holds are returned, in their order.
    std::vector<action::ActionEnvelope> replaced(const blockchain::BlockList& blocks,
                                                 std::size_t from,
                                                 std::vector<action::ActionEnvelope> dropped);

    /// True when block `index` holds an envelope of ours.
    bool holds(std::uint64_t index) const;
    /// How many blocks hold an envelope of ours.
    std::size_t blocks() const;

private:
    void set(std::uint64_t index, bool ours);

    std::vector<std::uint64_t> m_bits;
    std::map<std::uint64_t, std::vector<std::string>> m_shared_blocks;
};

}  // namespace network
