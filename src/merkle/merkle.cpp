#include "merkle/merkle.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <future>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "util/async.hpp"
#include "util/hex.hpp"

namespace merkle {

namespace {

EVP_MD_CTX* ctx_of(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

Hasher::Hasher() : m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_ctx(EVP_MD_CTX_new()) {
    if (!m_md || !m_ctx) {
        EVP_MD_CTX_free(ctx_of(m_ctx));
        EVP_MD_free(static_cast<EVP_MD*>(m_md));
        throw std::runtime_error("SHA-256 is not available");
    }
}

Hasher::~Hasher() {
    EVP_MD_CTX_free(ctx_of(m_ctx));
    EVP_MD_free(static_cast<EVP_MD*>(m_md));
}

Hash Hasher::leaf(std::string_view key_prefix, std::string_view key_rest,
                  std::span<const std::uint8_t> value) {
    const auto len = static_cast<std::uint32_t>(key_prefix.size() + key_rest.size());
    const std::uint8_t head[5] = {
        0x00, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
        static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    EVP_DigestInit_ex2(ctx_of(m_ctx), static_cast<EVP_MD*>(m_md), nullptr);
    EVP_DigestUpdate(ctx_of(m_ctx), head, sizeof head);
    EVP_DigestUpdate(ctx_of(m_ctx), key_prefix.data(), key_prefix.size());
    EVP_DigestUpdate(ctx_of(m_ctx), key_rest.data(), key_rest.size());
    EVP_DigestUpdate(ctx_of(m_ctx), value.data(), value.size());
    return finish();
}

Hash Hasher::node(const Hash& left, const Hash& right) {
    std::uint8_t input[65];
    input[0] = 0x01;
    std::copy(left.begin(), left.end(), input + 1);
    std::copy(right.begin(), right.end(), input + 33);
    EVP_DigestInit_ex2(ctx_of(m_ctx), static_cast<EVP_MD*>(m_md), nullptr);
    EVP_DigestUpdate(ctx_of(m_ctx), input, sizeof input);
    return finish();
}

Hash Hasher::finish() {
    Hash out;
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_of(m_ctx), out.data(), &len);
    return out;
}

namespace {

/// One level up, in place: parent i overwrites slot i, which was read before (i <= 2i).
void fold_level(std::vector<Hash>& level, Hasher& hasher) {
    const std::size_t n = level.size();
    std::size_t parents = 0;
    for (std::size_t i = 0; i < n; i += 2)
        level[parents++] = hasher.node(level[i], i + 1 < n ? level[i + 1] : level[i]);
    level.resize(parents);
}

std::size_t sibling_of(std::size_t i, std::size_t level_size) {
    if (i % 2 == 1)
        return i - 1;
    // An odd last node was paired with itself.
    return i + 1 < level_size ? i + 1 : i;
}

}  // namespace

Hash fold_to_root(std::vector<Hash>& level, Hasher& hasher) {
    if (level.empty())
        return empty_tree_hash();
    while (level.size() > 1)
        fold_level(level, hasher);
    return level.front();
}

Hash fold_to_root(std::vector<Hash>& level, Hasher& hasher, std::size_t index, Proof& steps) {
    while (level.size() > 1) {
        steps.push_back({util::to_hex(level[sibling_of(index, level.size())]), index % 2 == 1});
        index /= 2;
        fold_level(level, hasher);
    }
    return level.front();
}

Hash leaf_hash(std::string_view key, std::span<const std::uint8_t> value) {
    return Hasher().leaf(key, value);
}

Hash node_hash(const Hash& left, const Hash& right) {
    return Hasher().node(left, right);
}

Hash empty_tree_hash() {
    return util::sha256(kEmptyTreeText);
}

LeafList::LeafList() : m_hasher(std::make_unique<Hasher>()) {
    m_offsets.push_back(0);
}
LeafList::~LeafList() = default;
LeafList::LeafList(LeafList&&) noexcept = default;
LeafList& LeafList::operator=(LeafList&&) noexcept = default;

void LeafList::reserve(std::size_t count, std::size_t key_bytes) {
    m_keys.reserve(key_bytes);
    m_offsets.reserve(count + 1);
    m_hashes.reserve(count);
    m_values.reserve(count);
}

void LeafList::add(std::string_view key_prefix, std::string_view key_rest,
                   std::span<const std::uint8_t> value) {
    m_keys.append(key_prefix);
    m_keys.append(key_rest);
    m_offsets.push_back(m_keys.size());
    m_hashes.push_back(m_hasher->leaf(key_prefix, key_rest, value));
    m_values.emplace_back(value.begin(), value.end());
}

MerkleTree MerkleTree::build(std::span<const Leaf> leaves) {
    LeafList list;
    std::size_t key_bytes = 0;
    for (const Leaf& leaf : leaves)
        key_bytes += leaf.key.size();
    list.reserve(leaves.size(), key_bytes);
    for (const Leaf& leaf : leaves)
        list.add(leaf.key, leaf.value);
    return build(std::move(list));
}

MerkleTree MerkleTree::build(LeafList leaves) {
    MerkleTree tree;
    const std::size_t n = leaves.size();
    auto key_of = [&](std::size_t i) {
        return std::string_view(leaves.m_keys)
            .substr(leaves.m_offsets[i], leaves.m_offsets[i + 1] - leaves.m_offsets[i]);
    };

    // std::string_view compares through char_traits<char>, which orders bytes as unsigned
    // char: byte-wise lexicographic UTF-8 order, a prefix before its extensions.
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i)
        sorted = key_of(i - 1) < key_of(i);

    tree.m_keys.reserve(n);
    if (sorted) {
        for (std::size_t i = 0; i < n; ++i)
            tree.m_keys.emplace_back(key_of(i));
        tree.m_levels.push_back(std::move(leaves.m_hashes));
        tree.m_values = std::move(leaves.m_values);
    } else {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
        std::vector<Hash> level0;
        level0.reserve(n);
        tree.m_values.reserve(n);
        for (std::size_t i : order) {
            tree.m_keys.emplace_back(key_of(i));
            level0.push_back(leaves.m_hashes[i]);
            tree.m_values.push_back(std::move(leaves.m_values[i]));
        }
        tree.m_levels.push_back(std::move(level0));
    }
    if (n == 0)
        tree.m_levels.back().push_back(empty_tree_hash());
    tree.build_levels(*leaves.m_hasher);
    return tree;
}

void MerkleTree::build_levels(Hasher& hasher) {
    while (m_levels.back().size() > 1) {
        const std::vector<Hash>& below = m_levels.back();
        std::vector<Hash> level;
        level.reserve((below.size() + 1) / 2);
        for (std::size_t i = 0; i < below.size(); i += 2) {
            const Hash& right = i + 1 < below.size() ? below[i + 1] : below[i];
            level.push_back(hasher.node(below[i], right));
        }
        m_levels.push_back(std::move(level));
    }
}

std::string MerkleTree::root_hex() const {
    return util::to_hex(root());
}

std::size_t MerkleTree::lower_bound(std::string_view key) const {
    // std::string_view compares bytes as unsigned char: the order the leaves are sorted in.
    const auto it = std::lower_bound(
        m_keys.begin(), m_keys.end(), key,
        [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return static_cast<std::size_t>(it - m_keys.begin());
}

std::optional<std::span<const std::uint8_t>> MerkleTree::value(std::string_view key) const {
    const std::size_t i = lower_bound(key);
    if (i == m_keys.size() || m_keys[i] != key)
        return std::nullopt;
    return std::span<const std::uint8_t>(m_values[i].data(), m_values[i].size());
}

void MerkleTree::update(std::span<const LeafUpdate> updates) {
    if (updates.empty())
        return;
    Hasher hasher;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Hash>& level0 = m_levels.front();
    const bool was_empty = m_keys.empty();
    if (was_empty)
        level0.clear();  // the empty-tree hash is not a leaf
    std::vector<std::size_t> dirty;
    std::size_t moved = kNone;
    for (const LeafUpdate& u : updates) {
        const std::size_t i = lower_bound(u.key);
        const bool present = i < m_keys.size() && m_keys[i] == u.key;
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (u.value) {
            const Hash h = hasher.leaf(u.key, *u.value);
            if (!present) {
                m_keys.insert(m_keys.begin() + at, u.key);
                m_values.emplace(m_values.begin() + at, u.value->begin(), u.value->end());
                level0.insert(level0.begin() + at, h);
                moved = std::min(moved, i);
            } else if (level0[i] != h) {
                m_values[i].assign(u.value->begin(), u.value->end());
                level0[i] = h;
                dirty.push_back(i);
            }
        } else if (present) {
            m_keys.erase(m_keys.begin() + at);
            m_values.erase(m_values.begin() + at);
            level0.erase(level0.begin() + at);
            moved = std::min(moved, i);
        }
    }
    if (m_keys.empty()) {
        m_values.clear();
        m_levels.assign(1, std::vector<Hash>{empty_tree_hash()});
        return;
    }
    if (was_empty)
        moved = 0;
    if (dirty.empty() && moved == kNone)
        return;
    rehash(std::move(dirty), moved, hasher);
}

namespace {

/// Parent `k` of a level, an odd last node paired with itself.
Hash parent(const std::vector<Hash>& below, std::size_t k, Hasher& hasher) {
    const std::size_t n = below.size();
    return hasher.node(below[2 * k], 2 * k + 1 < n ? below[2 * k + 1] : below[2 * k]);
}

/// Recomputes parents [from, to) of `below` into `up`. A long run (the nodes after an inserted
/// or removed leaf of a big tree) is split with a second thread: the parents are independent.
void recompute_range(const std::vector<Hash>& below, std::vector<Hash>& up, std::size_t from,
                     std::size_t to, Hasher& hasher) {
    constexpr std::size_t kSplitAbove = 16384;
    if (to <= from)
        return;
    std::size_t mid = to;
    std::future<void> upper;
    if (to - from > kSplitAbove) {
        mid = from + (to - from) / 2;
        upper = util::run_alongside([&below, &up, mid, to] {
            Hasher own;
            for (std::size_t k = mid; k < to; ++k)
                up[k] = parent(below, k, own);
        });
    }
    for (std::size_t k = from; k < mid; ++k)
        up[k] = parent(below, k, hasher);
    if (upper.valid())
        upper.get();
}

}  // namespace

void MerkleTree::rehash(std::vector<std::size_t> dirty, std::size_t moved, Hasher& hasher) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // A dirty position recorded before a later insertion or removal further left has moved
    // since; it lies at or after `moved`, which is recomputed anyway.
    std::sort(dirty.begin(), dirty.end());
    std::size_t level = 0;
    for (; m_levels[level].size() > 1; ++level) {
        if (m_levels.size() == level + 1)
            m_levels.emplace_back();
        const std::vector<Hash>& below = m_levels[level];
        std::vector<Hash>& up = m_levels[level + 1];
        const std::size_t n = below.size();
        const std::size_t m = (n + 1) / 2;
        const std::size_t up_moved = moved == kNone ? kNone : moved / 2;
        up.resize(m);
        auto recompute = [&](std::size_t k) { up[k] = parent(below, k, hasher); };
        std::vector<std::size_t> parents;
        for (std::size_t i : dirty) {
            if (i >= moved)
                break;
            const std::size_t k = i / 2;
            if (k < up_moved && (parents.empty() || parents.back() != k)) {
                parents.push_back(k);
                recompute(k);
            }
        }
        recompute_range(below, up, std::min(up_moved, m), m, hasher);
        dirty = std::move(parents);
        moved = up_moved;
    }
    m_levels.resize(level + 1);
}

std::optional<Proof> MerkleTree::prove(std::string_view key) const {
    // Keys are sorted and distinct, so a binary search finds the same leaf a scan would.
    const std::size_t lo = lower_bound(key);
    if (lo == size() || this->key(lo) != key)
        return std::nullopt;

    Proof steps;
    steps.reserve(m_levels.size() - 1);
    std::size_t i = lo;
    for (std::size_t level = 0; level + 1 < m_levels.size(); ++level) {
        const std::vector<Hash>& hashes = m_levels[level];
        steps.push_back({util::to_hex(hashes[sibling_of(i, hashes.size())]), i % 2 == 1});
        i /= 2;
    }
    return steps;
}

bool verify_proof(std::string_view key, std::span<const std::uint8_t> value,
                  std::span<const MerkleProofStep> steps, std::string_view root_hex) {
    Hasher hasher;
    Hash current = hasher.leaf(key, value);
    for (const MerkleProofStep& step : steps) {
        const auto sibling_bytes = util::from_hex(step.sibling);
        if (!sibling_bytes || sibling_bytes->size() != 32)
            return false;
        Hash sibling;
        std::copy(sibling_bytes->begin(), sibling_bytes->end(), sibling.begin());
        current =
            step.sibling_is_left ? hasher.node(sibling, current) : hasher.node(current, sibling);
    }
    const auto expected = util::from_hex(root_hex);
    return expected &&
           std::equal(expected->begin(), expected->end(), current.begin(), current.end());
}

void write(util::json::Writer& w, std::span<const MerkleProofStep> steps) {
    w.begin_array();
    for (const MerkleProofStep& step : steps) {
        w.begin_object();
        w.key("sibling");
        w.string(step.sibling);
        w.key("sibling_is_left");
        w.boolean(step.sibling_is_left);
        w.end_object();
    }
    w.end_array();
}

}  // namespace merkle
