/*
 * Tests the merkle module: the leaf and node hash layouts against SHA-256 of hand-built inputs,
 * fixed roots, key order, proofs and verify_proof, and the incremental update against a full
 * rebuild. A tree sorts its leaves by key as unsigned bytes and hashes each leaf from 0x00, the
 * key length, the key and the value. It then pairs neighbours level by level with a 0x01 prefix,
 * pairing an odd last node with itself. A proof lists, from the leaf upward, each sibling's hex
 * and whether it sits on the left, and verify_proof replays it against a root given as hex.
 */
#include "merkle/merkle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

using merkle::Hash;
using merkle::MerkleProofStep;
using merkle::MerkleTree;
using util::Bytes;

// Holds the key and value that build() passes to MerkleTree::Leaf, so tests can keep and edit leaf
// data as plain strings and bytes.
struct OwnedLeaf {
    std::string key;
    Bytes value;
};

// Input order does not matter, since the tree sorts its leaves by key.
MerkleTree build(const std::vector<OwnedLeaf>& owned) {
    std::vector<MerkleTree::Leaf> leaves;
    for (const OwnedLeaf& l : owned)
        leaves.push_back({l.key, l.value});
    return MerkleTree::build(leaves);
}

Hash leaf(std::string_view key, const Bytes& value) {
    return merkle::leaf_hash(key, value);
}

std::string hex(const Hash& h) {
    return util::to_hex(h);
}

// Independent reference values, computed outside this code base with Python's hashlib.
constexpr std::string_view kEmptyRootHex =
    "50f41073b3cf29a50d2fad83d6b22aa239d7895b43b9509fed5face033d057d0";

TEST(MerkleHashing, EmptyTreeHashIsDigestOfFixedText) {
    EXPECT_EQ(hex(merkle::empty_tree_hash()), kEmptyRootHex);
}

TEST(MerkleHashing, LeafInputIsPrefixLengthKeyValue) {
    // 00, the 5-byte key length as u32 big endian, the key, then the value with no length.
    const Bytes value{0, 0, 0, 0, 0, 0, 0, 50};
    // The length prefix 00 00 00 05 is the five bytes of alice.
    Bytes input{0x00, 0x00, 0x00, 0x00, 0x05, 'a', 'l', 'i', 'c', 'e'};
    input.insert(input.end(), value.begin(), value.end());
    EXPECT_EQ(leaf("alice", value), util::sha256(input));
    EXPECT_EQ(hex(leaf("alice", value)),
              "1bab38288a3f0a0ae6b64be04bd5310be28ea347d71878687264821a517635d0");
}

TEST(MerkleHashing, NodeInputIsPrefixLeftRight) {
    // The node input is 0x01 followed by both child hashes; swapping the children changes the
    // hash, so proofs must record which side the sibling is on.
    const Hash l = leaf("l", {});
    const Hash r = leaf("r", {});
    Bytes input{0x01};
    input.insert(input.end(), l.begin(), l.end());
    input.insert(input.end(), r.begin(), r.end());
    EXPECT_EQ(merkle::node_hash(l, r), util::sha256(input));
    EXPECT_NE(merkle::node_hash(l, r), merkle::node_hash(r, l));
}

TEST(MerkleTree, NoLeaves) {
    // An empty tree still has one level holding one hash, the fixed empty-tree hash, and it proves
    // no key, not even the empty one.
    const MerkleTree tree = build({});
    ASSERT_EQ(tree.levels().size(), 1u);
    ASSERT_EQ(tree.levels()[0].size(), 1u);
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_EQ(tree.root_hex(), kEmptyRootHex);
    EXPECT_FALSE(tree.prove("").has_value());
    EXPECT_FALSE(tree.prove("a").has_value());
}

// A single leaf is its own root, so its proof has no steps.
TEST(MerkleTree, OneLeafRootIsItsLeafHash) {
    const Bytes v{1, 2, 3};
    const MerkleTree tree = build({{"k", v}});
    EXPECT_EQ(tree.levels().size(), 1u);
    EXPECT_EQ(tree.root(), leaf("k", v));
    const auto proof = tree.prove("k");
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE(proof->empty());
    EXPECT_TRUE(merkle::verify_proof("k", v, *proof, tree.root_hex()));
    // Keys compare exactly: K is not k.
    EXPECT_FALSE(tree.prove("K").has_value());
}

TEST(MerkleTree, TwoLeavesAreSortedAndProveEachOther) {
    const Bytes va{0xaa};
    const Bytes vb{0xbb};
    // Given b then a, the leaves still come out ordered a, b.
    const MerkleTree tree = build({{"b", vb}, {"a", va}});
    ASSERT_EQ(tree.levels().size(), 2u);
    EXPECT_EQ(tree.levels()[0], (std::vector<Hash>{leaf("a", va), leaf("b", vb)}));
    EXPECT_EQ(tree.key(0), "a");
    EXPECT_EQ(tree.key(1), "b");
    EXPECT_EQ(tree.root(), merkle::node_hash(leaf("a", va), leaf("b", vb)));

    // For b the sibling a is on the left (true); for a the sibling b is on the right.
    EXPECT_EQ(*tree.prove("b"), (merkle::Proof{{hex(leaf("a", va)), true}}));
    EXPECT_EQ(*tree.prove("a"), (merkle::Proof{{hex(leaf("b", vb)), false}}));
}

TEST(MerkleTree, ThreeLeavesPairTheOddNodeWithItself) {
    const Bytes va{0, 0, 0, 0, 0, 0, 0, 50};
    const Bytes vb{1, 2};
    const Bytes vc{};
    // Three leaves give levels of 3, 2 and 1 hashes, and the odd leaf carol is paired with itself
    // into cc.
    const MerkleTree tree = build({{"carol", vc}, {"alice", va}, {"bob", vb}});
    const Hash a = leaf("alice", va);
    const Hash b = leaf("bob", vb);
    const Hash c = leaf("carol", vc);
    const Hash ab = merkle::node_hash(a, b);
    const Hash cc = merkle::node_hash(c, c);
    ASSERT_EQ(tree.levels().size(), 3u);
    EXPECT_EQ(tree.levels()[1], (std::vector<Hash>{ab, cc}));
    EXPECT_EQ(tree.root_hex(), "6cf4224b09d4d907be781c6eb7b51bc5ae9162a0fc7970aa9fd922baf42c0d6e");
    // carol's first sibling is its own hash on the right, then ab on the left; alice's siblings
    // are b, then cc, both on the right.
    EXPECT_EQ(*tree.prove("carol"), (merkle::Proof{{hex(c), false}, {hex(ab), true}}));
    EXPECT_EQ(*tree.prove("alice"), (merkle::Proof{{hex(b), false}, {hex(cc), false}}));
}

TEST(MerkleTree, FiveLeavesMatchIndependentRoot) {
    std::vector<OwnedLeaf> leaves;
    // Each key is k followed by the raw byte i, so the first key holds a zero byte; the value is
    // the single byte i.
    for (std::uint8_t i = 0; i < 5; ++i)
        leaves.push_back({std::string{'k', static_cast<char>(i)}, Bytes{i}});
    EXPECT_EQ(build(leaves).root_hex(),
              "2c117f2afccffba555b965381b71950707cc464c1854e3005d5778da99b1c2d1");
}

TEST(MerkleTree, KeysSortByteWiseWithPrefixesFirst) {
    // 0xc3 must sort after every ASCII byte: bytes compare unsigned.
    const MerkleTree tree =
        build({{"b", {}}, {"\xc3\xa9", {}}, {"ab", {}}, {"a", {}}, {"", {}}, {"B", {}}});
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < tree.size(); ++i)
        keys.emplace_back(tree.key(i));
    // The empty key sorts first, B (0x42) before a (0x61), and a before ab because a prefix sorts
    // ahead.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(MerkleTree, LeafListJoinsKeyPieces) {
    merkle::LeafList list;
    const Bytes v{7};
    // add joins its first two arguments into one key, and evm:0xab sorts before koru:alice, so it
    // is key 0.
    list.add("koru:", "alice", v);
    list.add("evm:", "0xab", v);
    const MerkleTree joined = MerkleTree::build(std::move(list));
    EXPECT_EQ(joined.root(), build({{"koru:alice", v}, {"evm:0xab", v}}).root());
    EXPECT_EQ(joined.key(0), "evm:0xab");
}

// Keys acct-(i * 7919 % 1000) come out of insertion order, e.g. i = 1 and i = 2 give acct-919 and
// acct-838, and they stay distinct for n up to 1000 because 7919 shares no factor with 1000. Each
// value is two bytes, the low byte of i and then the next one.
std::vector<OwnedLeaf> numbered_leaves(std::size_t n) {
    std::vector<OwnedLeaf> leaves;
    for (std::size_t i = 0; i < n; ++i)
        leaves.push_back({"acct-" + std::to_string(i * 7919 % 1000),
                          Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
    return leaves;
}

TEST(MerkleTree, EveryProofVerifiesForSizesUpTo33) {
    // Sizes 1 to 33 cover each power of two up to 32 and the sizes just past them, where the tree
    // gains a level.
    for (std::size_t n = 1; n <= 33; ++n) {
        const auto leaves = numbered_leaves(n);
        const MerkleTree tree = build(leaves);
        for (const OwnedLeaf& l : leaves) {
            const auto proof = tree.prove(l.key);
            ASSERT_TRUE(proof.has_value()) << n << " " << l.key;
            EXPECT_TRUE(merkle::verify_proof(l.key, l.value, *proof, tree.root_hex()))
                << n << " " << l.key;
            // Any other value, or the key of a neighbour, fails.
            Bytes other = l.value;
            other.push_back(0);
            EXPECT_FALSE(merkle::verify_proof(l.key, other, *proof, tree.root_hex()));
            // Appending x to the key also breaks the proof, since the key is hashed into the leaf.
            EXPECT_FALSE(merkle::verify_proof(l.key + "x", l.value, *proof, tree.root_hex()));
        }
        EXPECT_FALSE(tree.prove("missing").has_value());
    }
}

TEST(MerkleFold, SameRootAndProofsAsTheWholeTree) {
    merkle::Hasher hasher;
    for (std::size_t n = 0; n <= 33; ++n) {
        const MerkleTree tree = build(numbered_leaves(n));
        // For n = 0, levels()[0] holds the empty-tree hash rather than a leaf, so it is cleared to
        // hand fold_to_root an empty list.
        std::vector<Hash> level = tree.levels()[0];
        if (n == 0)
            level.clear();
        EXPECT_EQ(merkle::fold_to_root(level, hasher), tree.root()) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<Hash> leaves = tree.levels()[0];
            merkle::Proof steps;
            // With a leaf index, fold_to_root also fills steps with that leaf's proof, which must
            // equal prove for the key at that index.
            EXPECT_EQ(merkle::fold_to_root(leaves, hasher, i, steps), tree.root());
            EXPECT_EQ(steps, *tree.prove(tree.key(i))) << n << " " << i;
        }
    }
}

TEST(MerkleTree, OrderOfLeavesDoesNotMatter) {
    // A fixed seed, so the shuffles are the same on every run.
    std::mt19937 rng(1234);
    for (std::size_t n : {2u, 3u, 4u, 7u, 16u, 31u}) {
        auto leaves = numbered_leaves(n);
        const std::string root = build(leaves).root_hex();
        for (int round = 0; round < 5; ++round) {
            std::shuffle(leaves.begin(), leaves.end(), rng);
            EXPECT_EQ(build(leaves).root_hex(), root) << n;
        }
    }
}

TEST(MerkleTree, AnyKeyOrValueByteChangesTheRoot) {
    const auto leaves = numbered_leaves(6);
    const std::string root = build(leaves).root_hex();
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        // Flipping one bit of any value byte, or bit 0x40 of any key byte, must change the root.
        for (std::size_t b = 0; b < leaves[i].value.size(); ++b) {
            auto changed = leaves;
            changed[i].value[b] ^= 1;
            EXPECT_NE(build(changed).root_hex(), root);
        }
        for (std::size_t b = 0; b < leaves[i].key.size(); ++b) {
            auto changed = leaves;
            changed[i].key[b] = static_cast<char>(changed[i].key[b] ^ 0x40);
            EXPECT_NE(build(changed).root_hex(), root);
        }
    }
}

TEST(MerkleTree, ProofFailsAgainstOtherRootOrTamperedStep) {
    const auto leaves = numbered_leaves(5);
    const MerkleTree tree = build(leaves);
    const auto proof = *tree.prove(leaves[2].key);
    // Five leaves give levels of 5, 3, 2 and 1 hashes, hence three steps.
    ASSERT_EQ(proof.size(), 3u);
    // A root of 64 zero digits is well-formed hex but is not this tree's root.
    EXPECT_FALSE(merkle::verify_proof(leaves[2].key, leaves[2].value, proof, std::string(64, '0')));

    auto flipped = proof;
    flipped[0].sibling_is_left = !flipped[0].sibling_is_left;
    EXPECT_FALSE(merkle::verify_proof(leaves[2].key, leaves[2].value, flipped, tree.root_hex()));

    auto shortened = proof;
    shortened.pop_back();
    EXPECT_FALSE(merkle::verify_proof(leaves[2].key, leaves[2].value, shortened, tree.root_hex()));

    auto malformed = proof;
    // A sibling that is not hex makes verification return false.
    malformed[1].sibling = "zz";
    EXPECT_FALSE(merkle::verify_proof(leaves[2].key, leaves[2].value, malformed, tree.root_hex()));

    // Hex of either case names the same root.
    std::string upper = tree.root_hex();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(merkle::verify_proof(leaves[2].key, leaves[2].value, proof, upper));
}

/// A kept tree changed step by step must stay exactly the tree built from scratch over the
/// same leaves: every level, every key, every proof, every value. Steps mix value changes,
/// insertions and removals anywhere (front, middle, end), several per batch, through empty and
/// one-leaf trees and across sizes where the number of levels changes.
TEST(MerkleTreeUpdate, EqualsAWholeRebuildAfterEveryBatch) {
    std::mt19937_64 rng(16);
    std::map<std::string, Bytes> leaves;
    MerkleTree tree = build({});
    auto rebuilt = [&] {
        std::vector<OwnedLeaf> owned;
        for (const auto& [k, v] : leaves)
            owned.push_back({k, v});
        return build(owned);
    };
    for (int step = 0; step < 1500; ++step) {
        // Phases that grow to ~70 leaves, shrink to none and grow again.
        const bool grow = (step / 150) % 2 == 0;
        std::vector<merkle::LeafUpdate> batch;
        // Each batch makes 1 to 4 changes over 90 possible keys. A key may appear twice in one
        // batch; the map keeps the last change, and the tree must match it.
        const std::size_t count = 1 + rng() % 4;
        for (std::size_t n = 0; n < count; ++n) {
            const std::string key = "k" + std::to_string(rng() % 90);
            const int kind = static_cast<int>(rng() % 10);
            // A removal comes up 2 times in 10 while growing and 6 in 10 while shrinking, and
            // removals of keys that are absent are sent too.
            if (kind < (grow ? 2 : 6)) {
                batch.push_back({key, std::nullopt});
                leaves.erase(key);
            } else {
                Bytes value{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
                batch.push_back({key, value});
                leaves[key] = value;
            }
        }
        // After each batch the levels, keys, proofs and kept values must all equal a fresh build
        // from the map.
        tree.update(batch);
        const MerkleTree reference = rebuilt();
        ASSERT_EQ(tree.levels(), reference.levels()) << "step " << step;
        ASSERT_EQ(tree.size(), reference.size());
        for (std::size_t i = 0; i < tree.size(); ++i)
            ASSERT_EQ(tree.key(i), reference.key(i));
        for (const auto& [k, v] : leaves) {
            ASSERT_EQ(tree.prove(k), reference.prove(k)) << k;
            const auto kept = tree.value(k);
            ASSERT_TRUE(kept) << k;
            ASSERT_EQ(Bytes(kept->begin(), kept->end()), v) << k;
        }
        // Every key the walk may use: the removed and never-added ones have no value.
        for (int n = 0; n < 90; ++n) {
            const std::string k = "k" + std::to_string(n);
            ASSERT_EQ(tree.value(k).has_value(), leaves.contains(k)) << k;
        }
    }
}

/// In a big tree an insertion or removal near the front rehashes long runs of nodes, which are
/// split between threads; the result must still be the tree built from scratch. Keys are
/// hashes, so insertions land anywhere, as new accounts do.
TEST(MerkleTreeUpdate, BigTreeEqualsAWholeRebuildAfterInsertionsAnywhere) {
    std::mt19937_64 rng(7);
    std::map<std::string, Bytes> leaves;
    // Keys are the SHA-256 hex of decimal numbers, so new ones fall at scattered positions in key
    // order.
    auto key_of = [](std::uint64_t n) { return util::sha256_hex(std::to_string(n)); };
    for (std::uint64_t n = 0; n < 70000; ++n)
        leaves[key_of(n)] = Bytes{static_cast<std::uint8_t>(n)};
    auto rebuilt = [&] {
        std::vector<OwnedLeaf> owned;
        for (const auto& [k, v] : leaves)
            owned.push_back({k, v});
        return build(owned);
    };
    MerkleTree tree = rebuilt();
    // Batches: a new leaf first in key order, one anywhere, a removal near the front with a
    // value change behind it, and several at once.
    const std::vector<std::vector<std::pair<std::string, std::optional<Bytes>>>> batches = {
        {{"0", Bytes{1}}},
        {{key_of(100001), Bytes{2}}},
        {{leaves.begin()->first, std::nullopt}, {std::prev(leaves.end())->first, Bytes{9}}},
        {{key_of(100002), Bytes{3}}, {key_of(100003), Bytes{4}}, {key_of(5), std::nullopt}},
        {{"~", Bytes{5}}, {key_of(100004), std::nullopt}},
    };
    // The key "0" sorts before every 64-digit hex key, either as their prefix or as a smaller
    // string, and "~" sorts after them all. key_of(100004) was never added, so removing it changes
    // nothing.
    for (std::size_t b = 0; b < batches.size(); ++b) {
        std::vector<merkle::LeafUpdate> batch;
        for (const auto& [key, value] : batches[b]) {
            batch.push_back({key, value});
            if (value)
                leaves[key] = *value;
            else
                leaves.erase(key);
        }
        tree.update(batch);
        const MerkleTree reference = rebuilt();
        ASSERT_EQ(tree.levels(), reference.levels()) << "batch " << b;
        ASSERT_EQ(tree.size(), reference.size());
        // Twenty random keys per batch have their proofs compared, out of roughly 70,000.
        std::uniform_int_distribution<std::size_t> pick(0, tree.size() - 1);
        for (int probe = 0; probe < 20; ++probe) {
            const std::string key(tree.key(pick(rng)));
            ASSERT_EQ(tree.prove(key), reference.prove(key)) << key;
        }
    }
}

/// A value rewritten to what it was changes nothing; removing an absent key changes nothing.
TEST(MerkleTreeUpdate, NoOpChangesKeepTheTree) {
    MerkleTree tree = build({{"a", {1}}, {"b", {2}}, {"c", {3}}});
    const auto before = tree.levels();
    // Rewriting b with its current value and removing zz, which is absent, must leave every level
    // unchanged.
    const merkle::LeafUpdate same[] = {{"b", Bytes{2}}, {"zz", std::nullopt}};
    tree.update(same);
    EXPECT_EQ(tree.levels(), before);
    const merkle::LeafUpdate all_gone[] = {
        {"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}};
    // Removing every leaf returns the tree to the empty state: one level holding the empty-tree
    // hash.
    tree.update(all_gone);
    EXPECT_EQ(hex(tree.root()), kEmptyRootHex);
    EXPECT_EQ(tree.levels().size(), 1u);
}

TEST(MerkleProofJson, StepsInFieldOrder) {
    util::json::Writer w;
    // The steps serialize as an array of objects with sibling before sibling_is_left, and an empty
    // proof serializes as [].
    const merkle::Proof steps{{std::string(64, 'a'), true}, {std::string(64, 'b'), false}};
    merkle::write(w, steps);
    EXPECT_EQ(w.str(), "[{\"sibling\":\"" + std::string(64, 'a') +
                           "\",\"sibling_is_left\":true},{\"sibling\":\"" + std::string(64, 'b') +
                           "\",\"sibling_is_left\":false}]");
    util::json::Writer empty;
    merkle::write(empty, {});
    EXPECT_EQ(empty.str(), "[]");
}

}  // namespace
