#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "util/json.hpp"
#include "util/sha256.hpp"

/// A binary SHA-256 Merkle tree over key/value leaves sorted by key, with membership proofs.
/// Light clients re-implement the fold in the browser, so every byte of the hashing is fixed:
///   leaf = SHA-256(0x00 || u32be(len key) || key || value)
///   node = SHA-256(0x01 || left || right), an odd last node paired with itself
///   empty tree = SHA-256("vantorel-chain-empty-state-root")
namespace merkle {

using Hash = util::Hash256;

/// The single hash of a tree without leaves.
inline constexpr std::string_view kEmptyTreeText = "vantorel-chain-empty-state-root";

/// One step of a proof, leaf level first.
struct MerkleProofStep {
    /// Hex (64 lower-case digits) of the sibling hash at this level.
    std::string sibling;
    /// True when the sibling is the left operand, i.e. the proven node is a right child.
    bool sibling_is_left = false;
    bool operator==(const MerkleProofStep&) const = default;
};

using Proof = std::vector<MerkleProofStep>;

/// A leaf's value bytes; the state's (8 and 16 bytes) are kept without an allocation.
using LeafValue = boost::container::small_vector<std::uint8_t, 16>;

/// Leaf hash of a key and value. Keys longer than 2^32 - 1 bytes are outside the format.
Hash leaf_hash(std::string_view key, std::span<const std::uint8_t> value);
/// Parent of two nodes.
Hash node_hash(const Hash& left, const Hash& right);
/// SHA-256 of kEmptyTreeText, without prefix byte or length.
Hash empty_tree_hash();

/// SHA-256 with one fetched implementation and one reused context: about a third of the cost
/// of OpenSSL's one-shot SHA256(), which fetches on every call. Not thread-safe: one per thread.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    /// Leaf hash of the key `key_prefix` + `key_rest` and the value.
    Hash leaf(std::string_view key_prefix, std::string_view key_rest,
              std::span<const std::uint8_t> value);
    Hash leaf(std::string_view key, std::span<const std::uint8_t> value) {
        return leaf({}, key, value);
    }
    Hash node(const Hash& left, const Hash& right);

private:
    Hash finish();
    void* m_md;
    void* m_ctx;
};

/// Folds level 0 of a tree (leaf hashes already in key order) up to the root, reusing the
/// vector's storage for every level; an empty level yields the empty-tree hash. The same root
/// as MerkleTree::build, without keeping keys or levels.
Hash fold_to_root(std::vector<Hash>& level, Hasher& hasher);

/// As fold_to_root, also collecting the proof of the leaf at `index` (< level.size()).
Hash fold_to_root(std::vector<Hash>& level, Hasher& hasher, std::size_t index, Proof& steps);

/// Collects leaves whose keys may come in pieces (a prefix and a name), hashing each one as it
/// arrives; keys share one buffer, so a leaf costs no allocation of its own. Used by
/// MerkleTree::build.
class LeafList {
public:
    LeafList();
    ~LeafList();
    LeafList(LeafList&&) noexcept;
    LeafList& operator=(LeafList&&) noexcept;
    LeafList(const LeafList&) = delete;
    LeafList& operator=(const LeafList&) = delete;

    /// Room for `count` leaves whose keys total `key_bytes` bytes.
    void reserve(std::size_t count, std::size_t key_bytes);
    /// Adds the leaf whose key is `key_prefix` followed by `key_rest`. Keys must be distinct.
    void add(std::string_view key_prefix, std::string_view key_rest,
             std::span<const std::uint8_t> value);
    void add(std::string_view key, std::span<const std::uint8_t> value) { add({}, key, value); }
    std::size_t size() const { return m_hashes.size(); }

private:
    friend class MerkleTree;
    std::unique_ptr<Hasher> m_hasher;
    std::string m_keys;
    std::vector<std::size_t> m_offsets;
    std::vector<Hash> m_hashes;
    std::vector<LeafValue> m_values;
};

/// One change of a tree's leaves: the leaf with this key gets this value (added when absent),
/// or leaves the tree when there is no value.
struct LeafUpdate {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;
};

/// The whole tree: every level, and the keys of level 0 in sorted (byte-wise) order. Kept
/// between changes, a tree rehashes only what a change reaches: a changed value its path to
/// the root, an added or removed leaf the nodes from its position to the end of each level
/// (the leaves after it move by one, so their pairs change).
class MerkleTree {
public:
    struct Leaf {
        std::string_view key;
        std::span<const std::uint8_t> value;
    };

    /// Builds the tree of leaves given in any order; keys must be distinct. Leaves already in
    /// key order are not sorted again.
    static MerkleTree build(std::span<const Leaf> leaves);
    static MerkleTree build(LeafList leaves);

    /// Applies the changes in order and brings every level up to date: afterwards the tree is
    /// exactly the one `build` gives for the resulting leaves. Removing an absent key does
    /// nothing.
    void update(std::span<const LeafUpdate> updates);

    /// The root: the only hash of the last level.
    const Hash& root() const { return m_levels.back().front(); }
    /// The root as 64 lower-case hex characters.
    std::string root_hex() const;

    /// Level 0 holds one hash per leaf in key order (or the empty-tree hash); each next level
    /// halves the one before, rounded up; the last holds the root. Never empty.
    const std::vector<std::vector<Hash>>& levels() const { return m_levels; }
    /// Number of leaves.
    std::size_t size() const { return m_keys.size(); }
    /// Key of the i-th leaf in sorted order.
    std::string_view key(std::size_t i) const { return m_keys[i]; }
    /// Value of the leaf with exactly this key, or nothing when no leaf has it.
    std::optional<std::span<const std::uint8_t>> value(std::string_view key) const;

    /// Sibling steps from the leaf with exactly this key up to the root, or nothing when no
    /// leaf has it. A one-leaf tree gives an empty list.
    std::optional<Proof> prove(std::string_view key) const;

private:
    MerkleTree() = default;
    void build_levels(Hasher& hasher);
    /// Position of the first key not below `key`.
    std::size_t lower_bound(std::string_view key) const;
    /// Recomputes, level by level, the parents of the `dirty` nodes of level 0 and every node
    /// from `moved` on (nodes at or after it may have shifted); sizes follow level 0.
    void rehash(std::vector<std::size_t> dirty, std::size_t moved, Hasher& hasher);

    std::vector<std::vector<Hash>> m_levels;
    std::vector<std::string> m_keys;
    /// The value of each leaf, beside its key.
    std::vector<LeafValue> m_values;
};

/// What a light client does: folds the steps over the leaf hash and compares the result with
/// the root text (hex of either case). Malformed sibling texts fail the check.
bool verify_proof(std::string_view key, std::span<const std::uint8_t> value,
                  std::span<const MerkleProofStep> steps, std::string_view root_hex);

/// Writes a proof as an array of {"sibling": hex, "sibling_is_left": bool}.
void write(util::json::Writer& w, std::span<const MerkleProofStep> steps);

}  // namespace merkle
