#include "evm/testing/trie.hpp"

#include <algorithm>

#include "evm/keccak.hpp"
#include "evm/rlp.hpp"

namespace evm {
namespace {

struct Item {
    std::vector<std::uint8_t> nibbles;
    const util::Bytes* value;
};

/// Hex-prefix encoding of a nibble path with the leaf flag.
util::Bytes hex_prefix(const std::vector<std::uint8_t>& nibbles, std::size_t from, std::size_t to,
                       bool leaf) {
    const std::size_t n = to - from;
    util::Bytes out;
    std::uint8_t flag = leaf ? 2 : 0;
    std::size_t i = from;
    if (n % 2 == 1) {
        out.push_back(static_cast<std::uint8_t>(((flag | 1) << 4) | nibbles[i]));
        ++i;
    } else {
        out.push_back(static_cast<std::uint8_t>(flag << 4));
    }
    for (; i < to; i += 2)
        out.push_back(static_cast<std::uint8_t>((nibbles[i] << 4) | nibbles[i + 1]));
    return out;
}

/// How a child is referenced from its parent: embedded when its encoding is shorter than
/// 32 bytes, by hash otherwise.
void append_reference(util::Bytes& out, const util::Bytes& node) {
    if (node.size() < 32) {
        out.insert(out.end(), node.begin(), node.end());
        return;
    }
    const Bytes32 h = keccak256(node);
    rlp::append_bytes(out, h.bytes);
}

util::Bytes encode_node(const Item* begin, const Item* end, std::size_t depth) {
    util::Bytes payload;
    if (end - begin == 1) {
        rlp::append_bytes(payload, hex_prefix(begin->nibbles, depth, begin->nibbles.size(), true));
        rlp::append_bytes(payload, *begin->value);
        return rlp::wrap_list(payload);
    }
    // Items are sorted, so the prefix shared by all of them is the one shared by the first
    // and the last.
    const auto& first = begin->nibbles;
    const auto& last = (end - 1)->nibbles;
    std::size_t common = depth;
    while (common < first.size() && first[common] == last[common])
        ++common;
    if (common > depth) {
        rlp::append_bytes(payload, hex_prefix(first, depth, common, false));
        append_reference(payload, encode_node(begin, end, common));
        return rlp::wrap_list(payload);
    }
    const Item* it = begin;
    for (std::uint8_t nibble = 0; nibble < 16; ++nibble) {
        const Item* group_end = it;
        while (group_end != end && group_end->nibbles[depth] == nibble)
            ++group_end;
        if (group_end == it)
            payload.push_back(0x80);
        else
            append_reference(payload, encode_node(it, group_end, depth + 1));
        it = group_end;
    }
    payload.push_back(0x80);  // no value ends at a branch: all keys have the same length
    return rlp::wrap_list(payload);
}

}  // namespace

Bytes32 empty_trie_root() {
    const std::uint8_t empty = 0x80;
    return keccak256(std::span<const std::uint8_t>(&empty, 1));
}

Bytes32 trie_root(std::vector<std::pair<util::Bytes, util::Bytes>> items) {
    if (items.empty())
        return empty_trie_root();
    std::vector<Item> nodes;
    nodes.reserve(items.size());
    for (const auto& [key, value] : items) {
        Item item;
        item.nibbles.reserve(key.size() * 2);
        for (std::uint8_t b : key) {
            item.nibbles.push_back(b >> 4);
            item.nibbles.push_back(b & 0x0f);
        }
        item.value = &value;
        nodes.push_back(std::move(item));
    }
    std::sort(nodes.begin(), nodes.end(), [](const Item& a, const Item& b) {
        const std::size_t n = std::min(a.nibbles.size(), b.nibbles.size());
        for (std::size_t i = 0; i < n; ++i)
            if (a.nibbles[i] != b.nibbles[i])
                return a.nibbles[i] < b.nibbles[i];
        return a.nibbles.size() < b.nibbles.size();
    });
    const util::Bytes root = encode_node(nodes.data(), nodes.data() + nodes.size(), 0);
    return keccak256(root);
}

}  // namespace evm
