/*
 * Builds, hashes, links, serializes and parses chain blocks. A block's hash is the SHA-256 of a
 * small compact JSON header that carries the SHA-256 of the actions array instead of the actions
 * themselves, which is why hashing is split into actions_digest and compute_hash_with. write emits
 * the six members in declaration order, while read_block accepts them in any order and keeps the
 * stored hash as written until is_valid recomputes it. genesis is built once, on first call.
 */
#include "block/block.hpp"

#include "util/sha256.hpp"

namespace block {

using util::json::at;
using util::json::Value;

Block Block::make(std::uint64_t index, std::string prev_hash,
                  std::vector<action::ActionEnvelope> actions,
                  std::optional<std::string> state_root, std::uint64_t timestamp) {
    // The hash member starts empty; compute_hash never reads it, so the placeholder cannot affect
    // the result.
    Block b{index, timestamp, std::move(prev_hash), std::move(actions), std::move(state_root), {}};
    b.hash = b.compute_hash();
    return b;
}

std::string actions_digest(const std::vector<action::ActionEnvelope>& actions) {
    util::json::Writer w;
    w.begin_array();
    for (const auto& e : actions)
        write(w, e);
    w.end_array();
    return util::sha256_hex(w.str());
}

std::string Block::compute_hash() const {
    return compute_hash_with(actions_digest(actions));
}

// Takes the digest as a parameter so a caller that already holds it avoids rehashing the actions.
std::string Block::compute_hash_with(std::string_view digest) const {
    // Members in byte-wise sorted key order, not declaration order.
    util::json::Writer w;
    w.begin_object();
    w.key("actions_hash");
    w.string(digest);
    w.key("index");
    w.u64(index);
    w.key("prev_hash");
    w.string(prev_hash);
    // An absent root is left out of the header rather than written as null, so the genesis header
    // has four keys and every other header five.
    if (state_root) {
        w.key("state_root");
        w.string(*state_root);
    }
    w.key("timestamp");
    w.u64(timestamp);
    w.end_object();
    return util::sha256_hex(w.str());
}

// The && order runs the cheap index and link checks first; is_valid, which rehashes the actions
// and header, runs only when they pass. Example: if prev has index 4 and hash H, b needs index 5
// and prev_hash H.
bool extends(const Block& b, const Block& prev) {
    return b.index == prev.index + 1 && b.prev_hash == prev.hash && b.is_valid();
}

const Block& genesis() {
    // A function-local static is initialized once even under concurrent first calls.
    static const Block kGenesis = Block::make(0, std::string(64, '0'), {}, std::nullopt, 0);
    return kGenesis;
}

// The stored hash is written as is, not recomputed, so an invalid block serializes unchanged.
void write(util::json::Writer& w, const Block& b) {
    w.begin_object();
    w.key("index");
    w.u64(b.index);
    w.key("timestamp");
    w.u64(b.timestamp);
    w.key("prev_hash");
    w.string(b.prev_hash);
    w.key("actions");
    w.begin_array();
    for (const auto& e : b.actions)
        write(w, e);
    w.end_array();
    w.key("state_root");
    if (b.state_root)
        w.string(*b.state_root);
    else
        w.null();
    w.key("hash");
    w.string(b.hash);
    w.end_object();
}

std::string to_json(const Block& b) {
    util::json::Writer w;
    write(w, b);
    return w.take();
}

std::string to_json_pretty(const Block& b) {
    util::json::Writer w(true);
    write(w, b);
    return w.take();
}

util::Result<Block> read_block(const Value& v) {
    if (!v.is_object())
        return util::fail(
            at("invalid type: " + util::json::describe(v) + ", expected struct Block", v.end));
    constexpr std::string_view kNames[] = {"index",   "timestamp",  "prev_hash",
                                           "actions", "state_root", "hash"};
    // Each pointer refers into v and is valid only while v lives.
    const Value* found[6] = {};
    // Unknown keys match no name and are skipped; a known key seen twice fails at its second
    // value.
    for (const auto& [key, value] : v.members) {
        for (std::size_t i = 0; i < 6; ++i) {
            if (kNames[i] != key)
                continue;
            if (found[i])
                return util::fail(at("duplicate field `" + key + "`", value.end));
            found[i] = &value;
        }
    }
    // Index 4 is state_root, the only optional member.
    for (std::size_t i = 0; i < 6; ++i)
        if (!found[i] && i != 4)
            return util::fail(at("missing field `" + std::string(kNames[i]) + "`", v.end));

    Block b;
    auto index = util::json::read_u64(*found[0]);
    if (!index)
        return util::fail(index.error());
    auto timestamp = util::json::read_u64(*found[1]);
    if (!timestamp)
        return util::fail(timestamp.error());
    auto prev = util::json::read_string(*found[2]);
    if (!prev)
        return util::fail(prev.error());
    const Value& list = *found[3];
    if (!list.is_array())
        return util::fail(
            at("invalid type: " + util::json::describe(list) + ", expected a sequence", list.end));
    b.actions.reserve(list.items.size());
    for (const auto& item : list.items) {
        auto e = action::read_envelope(item);
        if (!e)
            return util::fail(e.error());
        b.actions.push_back(std::move(*e));
    }
    // A null state_root is treated like a missing one, so both read back as absent.
    if (found[4] && found[4]->kind != util::json::Kind::null) {
        auto root = util::json::read_string(*found[4]);
        if (!root)
            return util::fail(root.error());
        b.state_root = std::move(*root);
    }
    auto hash = util::json::read_string(*found[5]);
    if (!hash)
        return util::fail(hash.error());
    // Scalars are assigned only after every member has read, so a failure returns an error, never
    // a partial block.
    b.index = *index;
    b.timestamp = *timestamp;
    b.prev_hash = std::move(*prev);
    b.hash = std::move(*hash);
    return b;
}

util::Result<Block> block_from_json(std::string_view text) {
    auto v = util::json::parse(text);
    if (!v)
        return util::fail(v.error());
    return read_block(*v);
}

}  // namespace block
