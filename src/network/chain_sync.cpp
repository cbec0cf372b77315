#include "network/chain_sync.hpp"

#include <algorithm>

namespace network {

namespace {

std::string did_not_adopt_line(std::uint64_t peer, std::size_t theirs, std::size_t ours) {
    return "[chain] did NOT adopt chain from peer " + std::to_string(peer) + ": candidate has " +
           std::to_string(theirs) + " block(s), we have " + std::to_string(ours) +
           " (rejected -- not longer, or failed structural/replay validation)\n";
}

std::string accepted_line(const block::Block& block, std::uint64_t peer) {
    return "[chain] accepted block #" + std::to_string(block.index) + " from peer " +
           std::to_string(peer) + " (hash " + block.hash.substr(0, 12) + "...)\n";
}

}  // namespace

Reaction answer_chain_request(const blockchain::Blockchain& chain, std::uint64_t peer) {
    const auto& blocks = chain.blocks();
    const std::size_t count = blocks.size();
    Reaction r;
    r.log.push_back("[chain] peer " + std::to_string(peer) + " requested our chain (height " +
                    std::to_string(count == 0 ? 0 : count - 1) + "), sending " +
                    std::to_string(count) + " block(s)\n");
    r.sends.push_back({Audience::sender, ChainResponse{{}, blocks}});
    return r;
}

bool holds_block(const blockchain::Blockchain& chain, const block::Block& block) {
    // A block's index is part of what its hash covers, so only one place can hold it.
    const auto& blocks = chain.blocks();
    return block.index < blocks.size() && blocks.hash(block.index) == block.hash;
}

Reaction take_new_block(blockchain::Blockchain& chain, std::uint64_t peer, block::Block block) {
    Reaction r;
    const std::string index = std::to_string(block.index);
    if (holds_block(chain, block)) {
        // Gossip coming round again, or a peer announcing the tip we gave it: a chain ending
        // in a block we hold is never longer than ours, so asking for it would only move the
        // whole chain for nothing.
        r.log.push_back("[chain] block #" + index + " from peer " + std::to_string(peer) +
                        " is already on our chain, ignoring it\n");
        return r;
    }
    if (chain.try_append(block)) {
        r.log.push_back(accepted_line(block, peer));
        r.sends.push_back({Audience::all_but_sender, NewBlock{std::move(block)}});
    } else {
        r.log.push_back("[chain] block #" + index + " from peer " + std::to_string(peer) +
                        " didn't extend our tip, requesting full chain\n");
        r.sends.push_back({Audience::sender, RequestChain{}});
    }
    return r;
}

namespace {

/// Hash of the block at position `i`, read without parsing where the list allows it.
std::string hash_at(const std::vector<block::Block>& blocks, std::size_t i) {
    return blocks[i].hash;
}
std::string hash_at(const blockchain::BlockList& blocks, std::size_t i) {
    return blocks.hash(i);
}

/// How many leading blocks `candidate` shares with `ours`. A candidate that can be adopted is a
/// hash chain, so once a position holds our block every position before it does too: a binary
/// search over the hashes finds the end of the shared part. (For one that is not, the figure
/// does not matter: it is refused.)
std::size_t shared_prefix(const blockchain::BlockList& ours,
                          const std::vector<block::Block>& candidate) {
    std::size_t low = 0;  // positions below `low` are shared
    std::size_t high = std::min(ours.size(), candidate.size());
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (ours.hash(mid) == candidate[mid].hash)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}
/// Lists that share our chunks are compared chunk by chunk, shared ones skipped.
std::size_t shared_prefix(const blockchain::BlockList& ours,
                          const blockchain::BlockList& candidate) {
    return ours.common_prefix(candidate);
}

template <class Candidate>
Reaction take_candidate(blockchain::Blockchain& chain, OwnActions& own, std::uint64_t peer,
                        Candidate candidate) {
    Reaction r;
    const auto& ours = chain.blocks();
    const std::size_t ours_count = ours.size();
    const std::size_t theirs_count = candidate.size();
    if (theirs_count == 0 || blockchain::prefers(ours_count, chain.tip().hash, theirs_count,
                                                 hash_at(candidate, theirs_count - 1))) {
        // Refused because our chain wins. Our tip does not extend theirs, so the sender asks for
        // our chain and adopts it; without this a node on a losing chain of equal length would
        // never learn of the winner once gossip stops.
        r.log.push_back(did_not_adopt_line(peer, theirs_count, ours_count));
        r.sends.push_back({Audience::sender, NewBlock{chain.tip()}});
        return r;
    }

    // Our blocks past the part both chains share are the ones an adoption drops. Only the
    // envelopes this node finalized itself are kept: it answered their clients, while other
    // nodes' actions are left to the nodes that made them.
    const std::size_t shared = shared_prefix(ours, candidate);
    auto own_dropped = own.in(ours, shared);

    if (!chain.replace_chain(std::move(candidate))) {
        r.log.push_back(did_not_adopt_line(peer, theirs_count, ours_count));
        return r;
    }
    r.log.push_back("[chain] adopted a longer chain from peer " + std::to_string(peer) +
                    ", now at height " + std::to_string(std::max(theirs_count, ours_count) - 1) +
                    "\n");
    // Peers two hops away may sit on the chain we just left; our new tip makes them ask for it.
    r.sends.push_back({Audience::all_but_sender, NewBlock{chain.tip()}});

    // An envelope the adopted chain holds must not be added twice (signed token actions would
    // apply twice); the part both chains share cannot hold one that our dropped blocks held.
    for (auto& envelope : own.replaced(chain.blocks(), shared, std::move(own_dropped))) {
        const std::string id(blockchain::short_id(envelope.id));
        auto block = chain.finalize(std::move(envelope));
        if (!block) {
            r.log.push_back("[chain] own action " + id +
                            " from a dropped block no longer applies: " + block.error() + "\n");
            continue;
        }
        own.made(block->index);
        r.log.push_back("[chain] finalized own action " + id +
                        " from a dropped block again as block #" + std::to_string(block->index) +
                        "\n");
        r.sends.push_back({Audience::everyone, NewBlock{std::move(*block)}});
    }
    return r;
}

}  // namespace

bool ours_wins(const std::vector<block::Block>& ours, const std::vector<block::Block>& candidate) {
    if (ours.empty() || candidate.empty())
        return !ours.empty();
    return blockchain::prefers(ours.size(), ours.back().hash, candidate.size(),
                               candidate.back().hash);
}

Reaction take_chain_response(blockchain::Blockchain& chain, OwnActions& own, std::uint64_t peer,
                             std::vector<block::Block> candidate) {
    return take_candidate(chain, own, peer, std::move(candidate));
}

Reaction take_chain_response(blockchain::Blockchain& chain, OwnActions& own, std::uint64_t peer,
                             blockchain::BlockList candidate) {
    return take_candidate(chain, own, peer, std::move(candidate));
}

Status status_of(const blockchain::Blockchain& chain) {
    return Status{chain.tip().index, chain.tip().hash};
}

std::vector<BlockRef> locator(const blockchain::BlockList& blocks) {
    std::vector<BlockRef> out;
    if (blocks.empty())
        return out;
    std::size_t step = 1;
    std::size_t i = blocks.size() - 1;
    for (;;) {
        out.push_back({i, blocks.hash(i)});
        if (i == 0)
            break;
        if (out.size() >= 10)
            step *= 2;
        i = i > step ? i - step : 0;
    }
    return out;
}

std::optional<std::uint64_t> highest_known(const blockchain::Blockchain& chain,
                                           const std::vector<BlockRef>& locator) {
    const auto& blocks = chain.blocks();
    std::optional<std::uint64_t> best;
    for (const auto& ref : locator)
        if (ref.index < blocks.size() && blocks.hash(ref.index) == ref.hash &&
            (!best || ref.index > *best))
            best = ref.index;
    return best;
}

bool could_win(const blockchain::Blockchain& chain, std::uint64_t height, std::string_view tip) {
    // Heights are tip indexes: one less than each chain's length on both sides.
    const auto& ours = chain.tip();
    return blockchain::prefers(height, tip, ours.index, ours.hash);
}

namespace {

/// Starts a GetBlocks for everything after our common ancestor with the peer.
void request_blocks(const blockchain::Blockchain& chain, SyncSession& session, Reaction& r) {
    session.requesting = true;
    session.appended = false;
    session.fork.clear();
    r.sends.push_back({Audience::sender, GetBlocks{locator(chain.blocks())}});
}

/// Ends the request in progress, with nothing left over.
void end_request(SyncSession& session) {
    session.requesting = false;
    session.appended = false;
    session.fork.clear();
    session.fork.shrink_to_fit();
}

}  // namespace

Reaction take_status(const blockchain::Blockchain& chain, SyncSession& session, std::uint64_t peer,
                     const Status& status) {
    Reaction r;
    if (session.requesting || !could_win(chain, status.height, status.tip))
        return r;
    r.log.push_back("[chain] peer " + std::to_string(peer) + " is at height " +
                    std::to_string(status.height) + ", asking for its blocks after ours\n");
    request_blocks(chain, session, r);
    return r;
}

Reaction answer_get_blocks(const blockchain::Blockchain& chain, std::uint64_t peer,
                           const GetBlocks& request) {
    const auto& blocks = chain.blocks();
    const auto known = highest_known(chain, request.locator);
    const std::size_t first = known ? static_cast<std::size_t>(*known) + 1 : 0;
    Blocks batch;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < blocks.size() && batch.blocks.size() < kMaxBatchBlocks; ++i) {
        bytes += blocks.json(i).size() + 1;
        if (bytes > kMaxBatchBytes && !batch.blocks.empty())
            break;
        batch.blocks.push_back(blocks[i]);
    }
    Reaction r;
    if (!batch.blocks.empty())
        r.log.push_back("[chain] peer " + std::to_string(peer) + " asked for blocks, sending #" +
                        std::to_string(batch.blocks.front().index) + " to #" +
                        std::to_string(batch.blocks.back().index) + "\n");
    r.sends.push_back({Audience::sender, std::move(batch)});
    return r;
}

Reaction take_new_block_synced(blockchain::Blockchain& chain, SyncSession& session,
                               std::uint64_t peer, block::Block block) {
    if (holds_block(chain, block))
        return take_new_block(chain, peer, std::move(block));
    Reaction r;
    const std::string index = std::to_string(block.index);
    if (block.index == chain.tip().index + 1 && block.prev_hash == chain.tip().hash) {
        if (chain.try_append(block)) {
            r.log.push_back(accepted_line(block, peer));
            r.sends.push_back({Audience::all_but_sender, NewBlock{std::move(block)}});
            return r;
        }
        // A block on our tip that is refused cannot be part of a better chain.
        r.log.push_back("[chain] block #" + index + " from peer " + std::to_string(peer) +
                        " extends our tip but was refused\n");
        return r;
    }
    if (could_win(chain, block.index, block.hash)) {
        if (session.requesting)
            return r;  // the request in progress reaches this block too
        r.log.push_back("[chain] block #" + index + " from peer " + std::to_string(peer) +
                        " didn't extend our tip, asking for its blocks after ours\n");
        request_blocks(chain, session, r);
    } else {
        r.log.push_back("[chain] block #" + index + " from peer " + std::to_string(peer) +
                        " loses to our chain, sending our status\n");
        r.sends.push_back({Audience::sender, status_of(chain)});
    }
    return r;
}

Reaction take_blocks(blockchain::Blockchain& chain, OwnActions& own, SyncSession& session,
                     std::uint64_t peer, std::vector<block::Block> batch) {
    Reaction r;
    const std::string from = " from peer " + std::to_string(peer);
    if (!session.requesting)
        return r;  // not asked for (or a request we gave up): nothing to attach to
    if (batch.empty()) {
        // The peer has nothing more: the branch is complete.
        if (!session.fork.empty()) {
            const auto& ours = chain.blocks();
            const std::uint64_t base = session.fork_base;
            if (base < ours.size() && ours.hash(base) == session.fork.front().prev_hash) {
                const std::size_t theirs = base + 1 + session.fork.size();
                // The branch is only known to link; a block whose hash is wrong cannot be
                // part of a chain we adopt, and the compact list keeps checked hashes only.
                const bool hashes_right =
                    std::all_of(session.fork.begin(), session.fork.end(),
                                [](const block::Block& b) { return b.is_valid(); });
                if (!hashes_right) {
                    end_request(session);
                    r.log.push_back(did_not_adopt_line(peer, theirs, ours.size()));
                    if (blockchain::prefers(ours.size(), chain.tip().hash, theirs,
                                            session.fork.back().hash))
                        r.sends.push_back({Audience::sender, NewBlock{chain.tip()}});
                    return r;
                }
                blockchain::BlockList candidate = ours.prefix(base + 1);
                for (const auto& b : session.fork)
                    candidate.push_back(b);
                end_request(session);
                return take_chain_response(chain, own, peer, std::move(candidate));
            }
            r.log.push_back("[chain] branch" + from + " no longer joins our chain, asking again\n");
            request_blocks(chain, session, r);
            return r;
        } else if (session.appended) {
            r.sends.push_back({Audience::all_but_sender, NewBlock{chain.tip()}});
        }
        end_request(session);
        return r;
    }

    std::size_t start = 0;
    if (session.fork.empty()) {
        // A sparse locator may have named an ancestor below the fork: skip what we hold.
        while (start < batch.size() && holds_block(chain, batch[start]))
            ++start;
    }
    const BlockRef next_after{batch.back().index, batch.back().hash};

    if (start < batch.size()) {
        const block::Block& head = batch[start];
        const auto& ours = chain.blocks();
        const bool joins_branch = !session.fork.empty() &&
                                  head.index == session.fork.back().index + 1 &&
                                  head.prev_hash == session.fork.back().hash;
        const bool joins_ours = session.fork.empty() && head.index >= 1 &&
                                head.index - 1 < ours.size() &&
                                ours.hash(head.index - 1) == head.prev_hash;
        if (!joins_branch && !joins_ours) {
            // The peer (or we) switched chains since the request started: start over from
            // where both chains stand now.
            r.log.push_back("[chain] blocks" + from + " do not join our chain, asking again\n");
            request_blocks(chain, session, r);
            return r;
        }
        if (joins_ours && head.index == chain.tip().index + 1) {
            // Written to chain.json once for the batch: nobody was told of these blocks yet.
            const std::size_t appended = chain.try_append_all(std::span(batch).subspan(start));
            if (start + appended < batch.size())  // the refused one was to follow our tip
                r.log.push_back("[chain] block #" + std::to_string(chain.tip().index + 1) + from +
                                " refused, stopping sync\n");
            if (appended > 0) {
                session.appended = true;
                r.log.push_back("[chain] appended " + std::to_string(appended) + " block(s)" +
                                from + ", now at height " + std::to_string(chain.tip().index) +
                                "\n");
            }
            if (appended < batch.size() - start) {
                if (session.appended)
                    r.sends.push_back({Audience::all_but_sender, NewBlock{chain.tip()}});
                end_request(session);
                return r;
            }
        } else {
            if (joins_ours)
                session.fork_base = head.index - 1;
            const std::uint64_t base = session.fork_base;
            for (std::size_t i = start; i < batch.size(); ++i) {
                const std::uint64_t prev_index =
                    session.fork.empty() ? base : session.fork.back().index;
                const std::string prev_hash =
                    session.fork.empty() ? chain.blocks().hash(base) : session.fork.back().hash;
                const bool linked =
                    batch[i].index == prev_index + 1 && batch[i].prev_hash == prev_hash;
                if (!linked) {
                    r.log.push_back("[chain] blocks" + from +
                                    " are not consecutive, stopping sync\n");
                    end_request(session);
                    return r;
                }
                session.fork.push_back(std::move(batch[i]));
            }
        }
    }
    // Ask for what follows the batch; our own locator comes after it in case the peer's chain
    // changed meanwhile.
    GetBlocks next;
    next.locator.push_back(next_after);
    for (auto& ref : locator(chain.blocks()))
        next.locator.push_back(std::move(ref));
    r.sends.push_back({Audience::sender, std::move(next)});
    return r;
}

}  // namespace network
