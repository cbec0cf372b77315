/*
 * Stores a chain as the compact JSON text of each block packed into shared append-only chunks,
 * plus one fixed-size header slot per block that keeps the timestamp, hash and state root in
 * binary when they are 64 lowercase hex characters. m_chunks and m_starts are parallel:
 * m_starts[c] is the chain position of chunk c's first slot, so lookups binary-search it. prefix
 * and append share chunks through shared_ptr, and a chunk's used counter, claimed by
 * compare-exchange, lets only the list that has filled a chunk so far take its next slot. Full
 * blocks are rebuilt by parsing the stored text.
 */
#include "blockchain/block_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/hex.hpp"

namespace blockchain {

namespace {

// Only lowercase is accepted, so to_hex64 reproduces the original string exactly; any other hash
// stays text and is reread from the JSON.
bool is_lower_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The caller must have checked is_lower_hex64 first; nibble handles only '0'-'9' and 'a'-'f'.
std::array<std::uint8_t, 32> from_hex64(std::string_view s) {
    std::array<std::uint8_t, 32> out{};
    auto nibble = [](char c) {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return out;
}

std::string to_hex64(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

BlockList::Chunk::Chunk(std::size_t capacity)
    : slots(new Slot[kSlots]),
      owned(new char[capacity]),
      text(owned.get()),
      text_capacity(capacity) {}

// Borrowing chunk: text points into memory that keep holds alive, and owned stays null.
BlockList::Chunk::Chunk(const char* base, std::shared_ptr<const void> keep)
    : slots(new Slot[kSlots]), text(base), text_capacity(0), owner(std::move(keep)) {}

BlockList::BlockList(const std::vector<block::Block>& blocks) {
    for (const auto& b : blocks)
        push_back(b);
}

// upper_bound finds the first chunk starting after i, so the one before holds i. Example: starts
// {0,100,250} and i 120 give chunk 1, slot 20. Requires i < size().
const BlockList::Slot& BlockList::slot(std::size_t i) const {
    const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), i);
    const auto c = static_cast<std::size_t>(it - m_starts.begin()) - 1;
    return m_chunks[c]->slots[i - m_starts[c]];
}

std::string_view BlockList::json(std::size_t i) const {
    const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), i);
    const auto c = static_cast<std::size_t>(it - m_starts.begin()) - 1;
    const Chunk& chunk = *m_chunks[c];
    return text_of(chunk, chunk.slots[i - m_starts[c]]);
}

std::string_view BlockList::text_of(const Chunk& c, const Slot& s) const {
    return {c.text + s.text_begin, s.text_end - s.text_begin};
}

// Each call parses the whole stored block; hash, timestamp and state_root read the slot instead
// when they can.
block::Block BlockList::operator[](std::size_t i) const {
    // The text was written from a valid block, so it reads back; a failure here would be a
    // fault of this class, not of any input.
    auto b = block::block_from_json(json(i));
    if (!b)
        throw std::logic_error("stored block does not read back: " + b.error());
    return std::move(*b);
}

block::Block BlockList::at(std::size_t i) const {
    if (i >= m_size)
        throw std::out_of_range("block position " + std::to_string(i) + " past the chain");
    return (*this)[i];
}

std::string BlockList::hash(std::size_t i) const {
    const Slot& s = slot(i);
    return s.hash_is_hex ? to_hex64(s.hash) : (*this)[i].hash;
}

std::uint64_t BlockList::timestamp(std::size_t i) const {
    return slot(i).timestamp;
}

std::optional<std::string> BlockList::state_root(std::size_t i) const {
    const Slot& s = slot(i);
    switch (s.root_kind) {
        case Slot::Root::absent:
            return std::nullopt;
        case Slot::Root::hex:
            return to_hex64(s.root);
        case Slot::Root::other:
            return (*this)[i].state_root;
    }
    // Reached only for a root_kind outside the three enumerators.
    return std::nullopt;
}

void BlockList::push_back(const block::Block& b) {
    push_back(b, block::to_json(b));
}

template <class Fits, class Make>
BlockList::Slot& BlockList::next_slot(Fits fits, Make make, Chunk*& chunk) {
    chunk = nullptr;
    std::uint32_t slot_no = 0;
    if (!m_chunks.empty()) {
        Chunk& tail = *m_chunks.back();
        // mine counts this list's slots in the tail chunk, which is also the slot it would take
        // next.
        const auto mine = static_cast<std::uint32_t>(m_size - m_starts.back());
        std::uint32_t expected = mine;
        // Only the list that has filled every slot so far may take the next one; a list that
        // shares the chunk with a longer one starts a chunk of its own.
        if (mine < Chunk::kSlots && fits(tail, mine) &&
            tail.used.compare_exchange_strong(expected, mine + 1)) {
            chunk = &tail;
            slot_no = mine;
        }
    }
    if (!chunk) {
        std::shared_ptr<Chunk> fresh = make();
        // Slot 0 of the new chunk is taken here, so used starts at 1.
        fresh->used = 1;
        m_chunks.push_back(std::move(fresh));
        m_starts.push_back(m_size);
        chunk = m_chunks.back().get();
    }
    ++m_size;
    return chunk->slots[slot_no];
}

void BlockList::set_header(Slot& s, const block::Block& b) {
    s.timestamp = b.timestamp;
    s.hash_is_hex = is_lower_hex64(b.hash);
    if (s.hash_is_hex)
        s.hash = from_hex64(b.hash);
    if (!b.state_root) {
        s.root_kind = Slot::Root::absent;
    } else if (is_lower_hex64(*b.state_root)) {
        s.root_kind = Slot::Root::hex;
        s.root = from_hex64(*b.state_root);
    } else {
        s.root_kind = Slot::Root::other;
    }
}

void BlockList::push_back(const block::Block& b, std::string_view json) {
    // A slot's text begins where the previous slot's ended; slot 0 begins at 0.
    auto text_at = [](const Chunk& c, std::uint32_t slot_no) -> std::size_t {
        return slot_no == 0 ? 0 : c.slots[slot_no - 1].text_end;
    };
    Chunk* chunk = nullptr;
    Slot& s = next_slot(
        [&](const Chunk& tail, std::uint32_t mine) {
            return text_at(tail, mine) + json.size() <= tail.text_capacity;
        },
        [&] { return std::make_shared<Chunk>(std::max(Chunk::kTextBytes, json.size())); }, chunk);
    const auto slot_no = static_cast<std::uint32_t>(&s - chunk->slots.get());
    s.text_begin = static_cast<std::uint32_t>(text_at(*chunk, slot_no));
    s.text_end = s.text_begin + static_cast<std::uint32_t>(json.size());
    std::memcpy(chunk->owned.get() + s.text_begin, json.data(), json.size());
    set_header(s, b);
}

// Nothing is copied: the slot points at json in place, and owner keeps that memory alive.
void BlockList::push_back_borrowed(const block::Block& b, std::string_view json,
                                   const std::shared_ptr<const void>& owner) {
    // Offsets into a borrowing chunk's text are 32 bits wide.
    auto fits = [&](const Chunk& tail, std::uint32_t) {
        // The tail qualifies only with the same owner and with json at or after its base, within a
        // 32-bit offset.
        return tail.owner == owner && json.data() >= tail.text &&
               static_cast<std::size_t>(json.data() - tail.text) + json.size() <=
                   std::numeric_limits<std::uint32_t>::max();
    };
    Chunk* chunk = nullptr;
    Slot& s = next_slot(
        fits, [&] { return std::make_shared<Chunk>(json.data(), owner); }, chunk);
    s.text_begin = static_cast<std::uint32_t>(json.data() - chunk->text);
    s.text_end = s.text_begin + static_cast<std::uint32_t>(json.size());
    set_header(s, b);
}

// other's chunks are shared, with their start positions shifted by this list's size; later pushes
// extend other's tail only while its used count still matches.
void BlockList::append(const BlockList& other) {
    for (std::size_t c = 0; c < other.m_chunks.size(); ++c) {
        m_chunks.push_back(other.m_chunks[c]);
        m_starts.push_back(m_size + other.m_starts[c]);
    }
    m_size += other.m_size;
}

// Keeps every chunk that starts before n; the last may be only partly covered. Example: starts
// {0,100,250} and n 150 keep chunks 0 and 1 with size 150.
BlockList BlockList::prefix(std::size_t n) const {
    BlockList out;
    if (n == 0)
        return out;
    n = std::min(n, m_size);
    for (std::size_t c = 0; c < m_chunks.size() && m_starts[c] < n; ++c) {
        out.m_chunks.push_back(m_chunks[c]);
        out.m_starts.push_back(m_starts[c]);
    }
    out.m_size = n;
    return out;
}

std::size_t BlockList::common_prefix(const BlockList& other) const {
    const std::size_t n = std::min(m_size, other.m_size);
    std::size_t i = 0;
    // A chunk both lists hold at the same position has the same slots as far as both lists
    // reach into it: a filled slot is never written again.
    for (std::size_t c = 0; c < m_chunks.size() && c < other.m_chunks.size(); ++c) {
        if (m_chunks[c] != other.m_chunks[c] || m_starts[c] != i || other.m_starts[c] != i)
            break;
        const std::size_t mine_end = c + 1 < m_starts.size() ? m_starts[c + 1] : m_size;
        const std::size_t other_end =
            c + 1 < other.m_starts.size() ? other.m_starts[c + 1] : other.m_size;
        // When one list reaches further into a shared chunk, skipping stops at the shorter end and
        // text comparison resumes there.
        i = std::min(mine_end, other_end);
        if (mine_end != other_end)
            break;
    }
    // Compares stored compact text byte for byte, without parsing.
    while (i < n && json(i) == other.json(i))
        ++i;
    return i;
}

std::vector<block::Block> BlockList::to_vector() const {
    std::vector<block::Block> out;
    out.reserve(m_size);
    for (std::size_t i = 0; i < m_size; ++i)
        out.push_back((*this)[i]);
    return out;
}

// Compares stored text directly, so no block is parsed.
bool operator==(const BlockList& a, const BlockList& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.json(i) != b.json(i))
            return false;
    return true;
}

// Parses each stored block and compares every field through Block's defaulted operator==.
bool operator==(const BlockList& a, const std::vector<block::Block>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

}  // namespace blockchain
