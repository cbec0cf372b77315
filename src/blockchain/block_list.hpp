#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/block.hpp"

namespace blockchain {

/// The chain's blocks kept compactly: each block's compact JSON (the bytes chain.json holds)
/// plus the header fields that lookups need, in shared chunks that are only ever appended to.
/// A block's actions are parsed only when the block itself is asked for.
///
/// Copying a list is cheap (a pointer per chunk of blocks) and the copy never changes, even
/// while the original grows: a read route takes a copy under the chain lock and reads it
/// after releasing the lock. Lists that share chunks may each grow; a list never writes into
/// a slot another list has already filled.
class BlockList {
    struct Chunk;

public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = block::Block;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = block::Block;

        iterator() = default;
        iterator(const BlockList* list, std::size_t i) : m_list(list), m_i(i) {}
        block::Block operator*() const { return (*m_list)[m_i]; }
        block::Block operator[](difference_type n) const {
            return (*m_list)[m_i + static_cast<std::size_t>(n)];
        }
        iterator& operator++() {
            ++m_i;
            return *this;
        }
        iterator operator++(int) {
            auto old = *this;
            ++m_i;
            return old;
        }
        iterator& operator--() {
            --m_i;
            return *this;
        }
        iterator operator--(int) {
            auto old = *this;
            --m_i;
            return old;
        }
        iterator& operator+=(difference_type n) {
            m_i = static_cast<std::size_t>(static_cast<difference_type>(m_i) + n);
            return *this;
        }
        iterator& operator-=(difference_type n) { return *this += -n; }
        friend iterator operator+(iterator it, difference_type n) { return it += n; }
        friend iterator operator+(difference_type n, iterator it) { return it += n; }
        friend iterator operator-(iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return static_cast<difference_type>(a.m_i) - static_cast<difference_type>(b.m_i);
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_i == b.m_i; }
        friend auto operator<=>(const iterator& a, const iterator& b) { return a.m_i <=> b.m_i; }

    private:
        const BlockList* m_list = nullptr;
        std::size_t m_i = 0;
    };
    using value_type = block::Block;
    using const_iterator = iterator;
    using size_type = std::size_t;

    /// An empty list; a chain always starts from one holding the genesis block.
    BlockList() = default;
    BlockList(const std::vector<block::Block>& blocks);  // NOLINT: a vector reads as a list

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    /// The block at position `i` (< size()), parsed from its stored text.
    block::Block operator[](std::size_t i) const;
    block::Block at(std::size_t i) const;
    block::Block front() const { return (*this)[0]; }
    block::Block back() const { return (*this)[m_size - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, m_size}; }

    /// The block's compact JSON, exactly as chain.json holds it.
    std::string_view json(std::size_t i) const;
    /// Header fields without parsing the block. The index of a block is its position.
    std::string hash(std::size_t i) const;
    std::uint64_t timestamp(std::size_t i) const;
    std::optional<std::string> state_root(std::size_t i) const;

    /// Appends a block (its text is written here once and kept).
    void push_back(const block::Block& b);
    /// Appends a block whose compact JSON the caller already holds (`json` == to_json(b)).
    void push_back(const block::Block& b, std::string_view json);
    /// The same without copying the text: `json` lies in memory that `owner` keeps, unchanged,
    /// for as long as it lives (a mapped chain file); the list holds on to `owner`.
    void push_back_borrowed(const block::Block& b, std::string_view json,
                            const std::shared_ptr<const void>& owner);

    /// Appends the blocks of `other`, sharing its chunks (lists read in parts are joined so).
    void append(const BlockList& other);
    /// The first `n` blocks, sharing this list's chunks.
    BlockList prefix(std::size_t n) const;
    /// How many leading blocks the two lists hold with the same text (so the same blocks).
    /// Chunks both lists share are skipped without reading them.
    std::size_t common_prefix(const BlockList& other) const;
    std::vector<block::Block> to_vector() const;

    friend bool operator==(const BlockList& a, const BlockList& b);
    friend bool operator==(const BlockList& a, const std::vector<block::Block>& b);

private:
    struct Slot {
        std::uint64_t timestamp = 0;
        std::uint32_t text_begin = 0;
        std::uint32_t text_end = 0;
        std::array<std::uint8_t, 32> hash{};
        /// False for a hash that is not 64 lower-case hex characters (never a valid block's);
        /// it is then read back from the block's JSON.
        bool hash_is_hex = true;
        /// A state root of 64 lower-case hex characters is kept here; any other text (a
        /// hand-edited file may hold one) is read back from the block's JSON.
        std::array<std::uint8_t, 32> root{};
        enum class Root : std::uint8_t { absent, hex, other } root_kind = Root::absent;
    };
    struct Chunk {
        static constexpr std::uint32_t kSlots = 1024;
        static constexpr std::size_t kTextBytes = 512 * 1024;
        /// A chunk that holds its own text.
        explicit Chunk(std::size_t text_capacity);
        /// A chunk whose texts lie from `base` on in memory kept by `owner`; nothing is
        /// written into it.
        Chunk(const char* base, std::shared_ptr<const void> owner);
        std::unique_ptr<Slot[]> slots;
        std::unique_ptr<char[]> owned;
        const char* text;
        /// Bytes of text this chunk may hold; 0 when it borrows its texts.
        std::size_t text_capacity;
        std::shared_ptr<const void> owner;
        /// Slots filled so far, by whichever list sharing the chunk filled them.
        std::atomic<std::uint32_t> used{0};
    };

    const Slot& slot(std::size_t i) const;
    /// The slot for a new block: the next one of the tail chunk when `fits` it, else the first
    /// of a chunk made by `make`.
    template <class Fits, class Make>
    Slot& next_slot(Fits fits, Make make, Chunk*& chunk);
    static void set_header(Slot& s, const block::Block& b);
    std::string_view text_of(const Chunk& c, const Slot& s) const;

    std::vector<std::shared_ptr<Chunk>> m_chunks;
    /// Start position of each chunk (chunks hold varying numbers of blocks).
    std::vector<std::size_t> m_starts;
    std::size_t m_size = 0;
};

}  // namespace blockchain
