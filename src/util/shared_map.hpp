#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace util {

/// An ordered map from text to V whose copies share their entries. Copying one costs a pointer,
/// and an insertion copies only the few tree nodes on its path, so every copy keeps seeing
/// exactly what it held. Meant for records that only grow with history (receipts), in states
/// that are copied often: a copy of such a state no longer costs a copy of all history.
///
/// Nodes never change once built, so copies may be read on several threads at once; a single
/// copy follows the usual rules (no reads during its own insertions). Insertions invalidate
/// iterators into the map inserted into, not into its copies.
template <class V>
class SharedMap {
public:
    using value_type = std::pair<const std::string, V>;
    using key_type = std::string;
    using mapped_type = V;

private:
    /// A key's first 16 bytes (zero-padded), as two big-endian words: where two keys' prefixes
    /// differ they order as the keys do, so most comparisons read no key text. Receipt keys
    /// ("0x" and a hash) almost always differ within their first 16 bytes.
    struct Prefix {
        std::array<std::uint64_t, 2> words{};
        explicit Prefix(std::string_view key) {
            for (std::size_t i = 0; i < std::min<std::size_t>(key.size(), 16); ++i)
                words[i / 8] |= std::uint64_t{static_cast<unsigned char>(key[i])}
                                << (56 - 8 * (i % 8));
        }
        auto operator<=>(const Prefix&) const = default;
    };

    struct Node;
    using NodePtr = std::shared_ptr<const Node>;
    struct Node {
        std::shared_ptr<const value_type> entry;
        NodePtr left, right;
        /// The entry's key prefix, kept in the node so that a walk down the tree touches one
        /// node per level instead of a node, its entry and the key text.
        Prefix prefix{std::string_view()};
        std::uint8_t height = 1;
    };

    /// `key` (whose prefix is `prefix`) against the key of `n`, as std::string::compare.
    static int compare(std::string_view key, const Prefix& prefix, const Node& n) {
        if (prefix != n.prefix)
            return prefix < n.prefix ? -1 : 1;
        return key.compare(n.entry->first);
    }

public:
    /// In key order. Holds the path from the root, so it stays small (the tree is balanced).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SharedMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return *m_path.back()->entry; }
        pointer operator->() const { return m_path.back()->entry.get(); }
        const_iterator& operator++() {
            const Node* n = m_path.back();
            if (n->right) {
                descend_left(n->right.get());
                return *this;
            }
            // Up until we leave a left subtree.
            m_path.pop_back();
            while (!m_path.empty() && m_path.back()->right.get() == n) {
                n = m_path.back();
                m_path.pop_back();
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.m_path.empty() || b.m_path.empty())
                return a.m_path.empty() == b.m_path.empty();
            return a.m_path.back() == b.m_path.back();
        }

    private:
        friend class SharedMap;
        void descend_left(const Node* n) {
            for (; n; n = n->left.get())
                m_path.push_back(n);
        }
        /// The nodes from the root down, kept inline: an AVL tree of h levels holds at least
        /// Fibonacci(h + 2) - 1 entries, so 64 levels would take some 10^13 of them.
        struct Path {
            std::array<const Node*, 64> nodes{};
            std::uint8_t size = 0;
            bool empty() const { return size == 0; }
            const Node* back() const { return nodes[size - 1]; }
            void push_back(const Node* n) { nodes[size++] = n; }
            void pop_back() { --size; }
        };
        Path m_path;
    };
    using iterator = const_iterator;

    SharedMap() = default;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    const_iterator begin() const {
        const_iterator it;
        it.descend_left(m_root.get());
        return it;
    }
    const_iterator end() const { return {}; }

    const_iterator find(std::string_view key) const {
        const Prefix prefix(key);
        const_iterator it;
        for (const Node* n = m_root.get(); n;) {
            it.m_path.push_back(n);
            const int c = compare(key, prefix, *n);
            if (c == 0)
                return it;
            n = c < 0 ? n->left.get() : n->right.get();
        }
        return end();
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    /// The value of `key`; throws std::out_of_range when it is absent, as std::map does.
    const V& at(std::string_view key) const {
        const auto it = find(key);
        if (it == end())
            throw std::out_of_range("SharedMap::at: no such key");
        return it->second;
    }

    /// Sets `key` to `value`, adding the key when it is new.
    void insert_or_assign(std::string key, V value) {
        bool added = false;
        auto entry = std::make_shared<const value_type>(std::move(key), std::move(value));
        m_root = insert(m_root, entry, Prefix(entry->first), added);
        m_size += added;
    }
    /// The same, for readers that build a map from sorted input as they would a std::map; the
    /// hint is not needed.
    void emplace_hint(const_iterator, std::string key, V value) {
        insert_or_assign(std::move(key), std::move(value));
    }

    friend bool operator==(const SharedMap& a, const SharedMap& b) {
        return a.m_size == b.m_size &&
               (a.m_root == b.m_root || std::equal(a.begin(), a.end(), b.begin()));
    }

private:
    static int height(const NodePtr& n) { return n ? n->height : 0; }

    static NodePtr make(std::shared_ptr<const value_type> entry, const Prefix& prefix, NodePtr left,
                        NodePtr right) {
        auto n = std::make_shared<Node>();
        n->height = static_cast<std::uint8_t>(1 + std::max(height(left), height(right)));
        n->prefix = prefix;
        n->entry = std::move(entry);
        n->left = std::move(left);
        n->right = std::move(right);
        return n;
    }
    /// A new node for the entry of `n`.
    static NodePtr make(const Node& n, NodePtr left, NodePtr right) {
        return make(n.entry, n.prefix, std::move(left), std::move(right));
    }

    /// A node for the entry of `n` over `left` and `right` (whose heights differ by at most
    /// two), rotated back into balance.
    static NodePtr balance(const Node& n, NodePtr left, NodePtr right) {
        const int lh = height(left), rh = height(right);
        if (lh > rh + 1) {
            if (height(left->left) >= height(left->right))
                return make(*left, left->left, make(n, left->right, right));
            const Node& mid = *left->right;
            return make(mid, make(*left, left->left, mid.left),
                        make(n, mid.right, std::move(right)));
        }
        if (rh > lh + 1) {
            if (height(right->right) >= height(right->left))
                return make(*right, make(n, left, right->left), right->right);
            const Node& mid = *right->left;
            return make(mid, make(n, std::move(left), mid.left),
                        make(*right, mid.right, right->right));
        }
        return make(n, std::move(left), std::move(right));
    }

    static NodePtr insert(const NodePtr& n, const std::shared_ptr<const value_type>& entry,
                          const Prefix& prefix, bool& added) {
        if (!n) {
            added = true;
            return make(entry, prefix, nullptr, nullptr);
        }
        const int c = compare(entry->first, prefix, *n);
        if (c < 0)
            return balance(*n, insert(n->left, entry, prefix, added), n->right);
        if (c > 0)
            return balance(*n, n->left, insert(n->right, entry, prefix, added));
        return make(entry, prefix, n->left, n->right);
    }

    NodePtr m_root;
    std::size_t m_size = 0;
};

}  // namespace util
