// The chain file: chain.json in the data directory, a compact JSON array of blocks. A new
// block is appended in place (",{block}]" over the closing bracket) and flushed to the device
// before the change is acknowledged; a whole new chain goes through chain.json.tmp, a flush,
// a rename and a flush of the directory. An append cut short by a crash leaves a torn tail,
// which the next start cuts back to the last complete block.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "blockchain/blockchain.hpp"
#include "state/snapshot.hpp"
#include "util/async.hpp"
#include "util/sha256.hpp"

namespace blockchain {

namespace {

namespace fs = std::filesystem;

/// An operating-system error the way the log lines show it: "No such file or directory
/// (os error 2)".
std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

/// Owns one open file descriptor.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    /// Closes now, so a failing close is reported (written data may be lost with it).
    util::Status close() {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            return util::fail(os_error_text(errno));
        return {};
    }

private:
    int m_fd;
};

}  // namespace

/// A whole regular file mapped read-only: start-up reads a long chain.json without holding a
/// copy of it, and the pages go when the mapping does.
class MappedFile {
public:
    static util::Result<MappedFile> open(const fs::path& path) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.ok())
            return util::fail(os_error_text(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return util::fail(os_error_text(errno));
        if (S_ISDIR(st.st_mode))
            return util::fail(os_error_text(EISDIR));
        MappedFile f;
        if (st.st_size == 0)
            return f;
        // Mapped in one go: faulting it in page by page costs more than reading it.
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                         MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
        if (p == MAP_FAILED)
            return util::fail(os_error_text(errno));
        ::madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
        f.m_data = static_cast<const char*>(p);
        f.m_size = static_cast<std::size_t>(st.st_size);
        return f;
    }
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (m_data)
            ::munmap(const_cast<char*>(m_data), m_size);
    }
    std::string_view text() const { return {m_data, m_size}; }
    std::size_t size() const { return m_size; }

    /// Puts private copies of the pages from `offset` on in place of the file's, so that the
    /// file may be cut or overwritten there while blocks still borrow text from those bytes:
    /// a cut file's pages would fault, and rewritten ones would change under their readers.
    /// The new pages take the place of the old in one step and hold the same bytes, so a
    /// reader on another thread sees the same text throughout. Logically const: the bytes
    /// stay what they were.
    bool detach_from(std::size_t offset) const {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t from = offset / page * page;
        if (!m_data || from >= m_size)
            return true;
        const std::size_t length = m_size - from;
        void* copy =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED)
            return false;
        std::memcpy(copy, m_data + from, length);
        if (::mprotect(copy, length, PROT_READ) != 0 ||
            ::mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED,
                     const_cast<char*>(m_data) + from) == MAP_FAILED) {
            ::munmap(copy, length);
            return false;
        }
        return true;
    }

private:
    const char* m_data = nullptr;
    std::size_t m_size = 0;
};

namespace {

/// Writes all of `data` at `offset`, or at the current position when `offset` is negative.
util::Status write_all(int fd, std::string_view data, off_t offset = -1) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                                     : ::pwrite(fd, data.data() + done, data.size() - done,
                                                offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return util::fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

/// Makes the names in `dir` (a rename or a new file) survive a power loss.
util::Status sync_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok())
        return util::fail(os_error_text(errno));
    if (::fsync(fd.get()) != 0)
        return util::fail(os_error_text(errno));
    return {};
}

/// block::extends, with the actions digest taken from the block's compact JSON `json` (which
/// the list stores anyway) instead of writing the envelopes a second time: in that text the
/// actions array is exactly the envelope list the digest is defined over. It sits between the
/// first "actions" key (the members before it are two integers and the 64-character previous
/// hash) and the last "state_root" key (a quote inside a string is always escaped, so ","
/// followed by a quote never occurs inside one).
bool extends_as_written(const block::Block& b, const block::Block& prev, std::string_view json) {
    if (b.index != prev.index + 1 || b.prev_hash != prev.hash)
        return false;
    constexpr std::string_view kActions = "\"actions\":";
    constexpr std::string_view kRoot = ",\"state_root\":";
    const std::size_t begin = json.find(kActions);
    const std::size_t end = json.rfind(kRoot);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin)
        return block::extends(b, prev);
    const std::string_view actions =
        json.substr(begin + kActions.size(), end - begin - kActions.size());
    return b.compute_hash_with(util::sha256_hex(actions)) == b.hash;
}

/// A chain file read block by block: parse errors as the whole-file reader reports them, and
/// whether the blocks read form a structurally valid chain.
struct ReadChain {
    BlockList blocks;
    bool valid = true;
};

/// Reads the blocks of `text` (a JSON array) onto `out`, each checked to extend `prev`, or to
/// be the genesis block when there is none.
util::Result<ReadChain> read_chain(std::string_view text, ReadChain out = {},
                                   std::optional<block::Block> prev = std::nullopt) {
    util::json::ReadLimits limits;
    // Each block is checked and stored as soon as it is read, so the file is never held as one
    // parsed tree. Once the chain is known to be invalid the rest is still read, because a
    // parse error anywhere is what the file is reported for.
    limits.take_top_level_item = [&](util::json::Value& item) -> util::Result<bool> {
        auto b = block::read_block(item);
        if (!b)
            return util::fail(b.error());
        if (!out.valid)
            return true;
        util::json::Writer w;
        block::write(w, *b);
        const std::string& json = w.str();
        if (prev ? !extends_as_written(*b, *prev, json) : *b != block::genesis()) {
            out.valid = false;
            return true;
        }
        out.blocks.push_back(*b, json);
        prev = std::move(*b);
        return true;
    };
    auto v = util::json::parse(text, limits);
    if (!v)
        return util::fail(v.error());
    if (!v->is_array())
        return util::fail(util::json::at(
            "invalid type: " + util::json::describe(*v) + ", expected a sequence", v->end));
    if (out.blocks.empty())
        out.valid = false;
    return out;
}

bool is_lower_hex64(std::string_view s) {
    static constexpr auto kHex = [] {
        std::array<bool, 256> t{};
        for (char c : std::string_view("0123456789abcdef"))
            t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    if (s.size() != 64)
        return false;
    bool ok = true;
    for (char c : s)
        ok &= kHex[static_cast<unsigned char>(c)];
    return ok;
}

/// Takes a plain decimal integer as the writer spells it (no sign, no leading zero, within
/// 64 bits) from the front of `t`.
bool take_u64(std::string_view& t, std::uint64_t& out) {
    std::size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9')
        ++n;
    if (n == 0 || n > 20 || (n > 1 && t[0] == '0'))
        return false;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + n, out);
    if (ec != std::errc() || end != t.data() + n)
        return false;
    t.remove_prefix(n);
    return true;
}

bool take(std::string_view& t, std::string_view expected) {
    if (!t.starts_with(expected))
        return false;
    t.remove_prefix(expected.size());
    return true;
}

/// The members of a block in the writer's compact form, found without parsing its actions:
/// {"index":N,"timestamp":N,"prev_hash":"H","actions":[...],"state_root":"H"|null,"hash":"H"}
/// with every hash 64 lower-case hex digits. Anything else is nothing.
struct CompactBlock {
    block::Block header;  // every member but the actions
    std::string_view actions;
};

std::optional<CompactBlock> scan_compact_block(std::string_view t) {
    CompactBlock out;
    block::Block& h = out.header;
    if (!take(t, "{\"index\":") || !take_u64(t, h.index) || !take(t, ",\"timestamp\":") ||
        !take_u64(t, h.timestamp) || !take(t, ",\"prev_hash\":\"") || t.size() < 64 ||
        !is_lower_hex64(t.substr(0, 64)))
        return std::nullopt;
    h.prev_hash = t.substr(0, 64);
    t.remove_prefix(64);
    if (!take(t, "\",\"actions\":"))
        return std::nullopt;
    constexpr std::string_view kHash = ",\"hash\":\"";
    if (t.size() < kHash.size() + 66 || !t.ends_with("\"}"))
        return std::nullopt;
    h.hash = t.substr(t.size() - 66, 64);
    t.remove_suffix(66);
    if (!is_lower_hex64(h.hash) || !t.ends_with(kHash))
        return std::nullopt;
    t.remove_suffix(kHash.size());
    constexpr std::string_view kNoRoot = ",\"state_root\":null";
    constexpr std::string_view kRoot = ",\"state_root\":\"";
    if (t.ends_with(kNoRoot)) {
        t.remove_suffix(kNoRoot.size());
    } else {
        if (t.size() < kRoot.size() + 65 || !t.ends_with('"'))
            return std::nullopt;
        const std::string_view root = t.substr(t.size() - 65, 64);
        t.remove_suffix(65);
        if (!is_lower_hex64(root) || !t.ends_with(kRoot))
            return std::nullopt;
        t.remove_suffix(kRoot.size());
        h.state_root = std::string(root);
    }
    if (!t.starts_with('[') || !t.ends_with(']'))
        return std::nullopt;
    out.actions = t;
    return out;
}

/// The chain file read with the help of a state snapshot that this node took at block
/// `mark_index`, whose hash is `mark_hash`: blocks up to that one are checked for their links
/// and their hashes over their own bytes, without parsing their actions; the later ones are read
/// in full. Nothing when anything is out of the ordinary (the caller then reads the file the
/// long way, which also reports what is wrong).
///
/// Why the shortcut checks as much as reading every block: the snapshot was written for a
/// chain this node had checked block by block, and it holds text only in the writer's form.
/// When a block's hash, taken over the actions text as the file spells it, comes out right,
/// and the hashes link up to the snapshot's block, each block's hashed members are the ones
/// of the checked chain (SHA-256 does not collide), so its actions text has the digest of
/// the checked actions in the writer's form and is that very text.
/// Where the first block starting at or after `pos` starts (just past its comma), or npos when
/// no "," and "{"index":" follow. A quote inside a string is always escaped, so that text never
/// occurs inside one, and no action has a member named "index"; were one ever to, the block cut
/// short there would fail its hash and the file be read the long way.
std::size_t next_block_start(std::string_view text, std::size_t pos) {
    constexpr std::string_view kStart = "{\"index\":";
    for (;;) {
        const void* brace = std::memchr(text.data() + pos, '{', text.size() - pos);
        if (!brace)
            return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(brace) - text.data());
        if (at > 0 && text[at - 1] == ',' && text.substr(at).starts_with(kStart))
            return at;
        pos = at + 1;
    }
}

/// Blocks of a chain file checked by their links and their hashes over their own bytes.
struct ScannedRange {
    BlockList blocks;
    block::Block first, last;  // header members only
    std::size_t end = 0;       // where the next block starts, or the closing bracket
    bool ok = false;
};

/// Scans the blocks that start at `pos` (the genesis block at position 1), stopping after the
/// block at index `last_index` or before `stop` (a block start), whichever comes first.
ScannedRange scan_blocks(std::string_view text, const std::shared_ptr<const void>& owner,
                         std::size_t pos, std::size_t stop, std::size_t last_index,
                         std::optional<block::Block> prev) {
    ScannedRange out;
    while (pos < stop && pos < text.size()) {
        const std::size_t next = next_block_start(text, pos + 1);
        const std::size_t end = next == std::string_view::npos ? text.size() - 1 : next - 1;
        const std::string_view json = text.substr(pos, end - pos);
        block::Block b;
        if (pos == 1) {
            if (json != block::to_json(block::genesis()))
                return out;
            b = block::genesis();
        } else {
            auto scanned = scan_compact_block(json);
            if (!scanned || scanned->header.compute_hash_with(util::sha256_hex(scanned->actions)) !=
                                scanned->header.hash)
                return out;
            b = std::move(scanned->header);
        }
        if (prev && (b.index != prev->index + 1 || b.prev_hash != prev->hash))
            return out;
        if (out.blocks.empty())
            out.first = b;
        out.blocks.push_back_borrowed(b, json, owner);
        pos = end + 1;
        const bool done = b.index >= last_index;
        prev = std::move(b);
        if (done)
            break;
    }
    if (out.blocks.empty())
        return out;
    out.last = std::move(*prev);
    out.end = pos;
    out.ok = true;
    return out;
}

/// The chain file read with the help of a state snapshot that this node took at block
/// `mark_index`, whose hash is `mark_hash`: blocks up to that one are checked for their links
/// and their hashes over their own bytes, without parsing their actions, on two threads; the
/// later ones are read in full. Nothing when anything is out of the ordinary (the caller then
/// reads the file the long way, which also reports what is wrong).
///
/// Why the shortcut checks as much as reading every block: the snapshot was written for a
/// chain this node had checked block by block, and it holds text only in the writer's form.
/// When a block's hash, taken over the actions text as the file spells it, comes out right,
/// and the hashes link up to the snapshot's block, each block's hashed members are the ones
/// of the checked chain (SHA-256 does not collide), so its actions text has the digest of
/// the checked actions in the writer's form and is that very text.
std::optional<ReadChain> read_chain_after_snapshot(std::string_view text,
                                                   const std::shared_ptr<const void>& owner,
                                                   std::size_t mark_index,
                                                   std::string_view mark_hash) {
    if (!text.starts_with('[') || !text.ends_with(']'))
        return std::nullopt;
    // The second half is scanned on its own thread from the first block start past the middle;
    // the halves must then link.
    const std::size_t middle = next_block_start(text, text.size() / 2);
    std::future<ScannedRange> second;
    if (middle != std::string_view::npos)
        second = util::run_alongside(scan_blocks, text, owner, middle, std::string_view::npos,
                                     mark_index, std::nullopt);
    ScannedRange first = scan_blocks(text, owner, 1, middle, mark_index, std::nullopt);
    if (!first.ok)
        return std::nullopt;
    ReadChain out;
    out.blocks = std::move(first.blocks);
    block::Block prev = std::move(first.last);
    std::size_t pos = first.end;
    if (second.valid() && prev.index < mark_index) {
        ScannedRange rest = second.get();
        if (!rest.ok || rest.first.index != prev.index + 1 || rest.first.prev_hash != prev.hash)
            // The middle was no block start after all: carry on from where the first half ends.
            rest = scan_blocks(text, owner, pos, std::string_view::npos, mark_index, prev);
        if (!rest.ok)
            return std::nullopt;
        out.blocks.append(rest.blocks);
        prev = std::move(rest.last);
        pos = rest.end;
    }
    if (prev.index != mark_index || prev.hash != mark_hash)
        return std::nullopt;
    if (pos >= text.size())
        return out;
    // The blocks after the snapshot's are read and checked in full.
    std::string rest = "[";
    rest += text.substr(pos);
    auto read = read_chain(rest, std::move(out), std::move(prev));
    if (!read || !read->valid)
        return std::nullopt;
    return std::move(*read);
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_json_space(text[i]))
        ++i;
    return i;
}

/// The end (one past the closing brace) of the object starting at `i`, or npos when the text
/// ends inside it. Only strings and nesting are followed; the contents are checked by the
/// parser afterwards.
std::size_t object_end(std::string_view text, std::size_t i) {
    std::size_t depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return i + 1;
        }
    }
    return std::string_view::npos;
}

/// Where a chain file torn by an interrupted append can be cut: just after its last complete
/// block. An append writes "," and one block (or a few) over the closing bracket, so what a
/// crash leaves after the last complete block is nothing, a lone "]" or "," and the start of
/// a block, possibly followed by zero bytes that the file system had allocated but not yet
/// written. Anything else (a readable block after the damage, other trailing text) is not a
/// torn append but damage further in, and cutting there could drop blocks that were
/// acknowledged: nothing then.
std::optional<std::size_t> torn_tail_cut(std::string_view text) {
    std::size_t i = skip_space(text, 0);
    if (i == text.size() || text[i] != '[')
        return std::nullopt;
    std::size_t last_end = std::string_view::npos;
    for (++i;;) {
        i = skip_space(text, i);
        if (i == text.size() || text[i] != '{')
            break;
        const std::size_t end = object_end(text, i);
        if (end == std::string_view::npos)
            break;
        last_end = end;
        i = skip_space(text, end);
        if (i == text.size() || text[i] != ',')
            break;
        ++i;
    }
    if (last_end == std::string_view::npos)
        return std::nullopt;

    std::string_view tail = text.substr(last_end);
    while (!tail.empty() && tail.back() == '\0')
        tail.remove_suffix(1);
    if (tail.empty() || tail == "]" || tail == ",")
        return last_end;
    if (!tail.starts_with(",{"))
        return std::nullopt;
    // A quote inside a block's strings is always escaped, so this byte sequence only ever
    // starts a block: a second one means a later block exists beyond the damage.
    constexpr std::string_view kBlockStart = "{\"index\":";
    const std::size_t first = tail.find(kBlockStart);
    if (first != std::string_view::npos &&
        tail.find(kBlockStart, first + 1) != std::string_view::npos)
        return std::nullopt;
    return last_end;
}

/// Cuts the file to `length` bytes and closes the array there, flushed.
util::Status cut_file(const fs::path& path, std::size_t length) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.ok())
        return util::fail(os_error_text(errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
        return util::fail(os_error_text(errno));
    if (auto status = write_all(fd.get(), "]", static_cast<off_t>(length)); !status)
        return status;
    if (::fdatasync(fd.get()) != 0)
        return util::fail(os_error_text(errno));
    return fd.close();
}

/// Renames `from` to `to` unless `to` exists.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the no-replace flag: check first (one process per directory).
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

/// A snapshot whose checksum holds: its block and its encoded state, not yet decoded.
struct SnapshotHeader {
    std::size_t index = 0;
    std::string hash;
    /// The chain up to the snapshot's block had been replayed strictly with every declared
    /// root matching when the snapshot was taken.
    bool verified = false;
    std::string_view state_bytes;
};

// The state snapshot: state.snapshot beside chain.json holds the world state after one block
// of the chain, so a start replays only the blocks after it. It is a cache and nothing more:
// it is used only when its block is on the loaded chain, and a missing, damaged or stale one
// means a full replay. Written from a copy of the state on a thread of its own, every
// m_snapshot_every blocks, through a temporary file, a flush and a rename.
//
// Layout: the line "vantorel-state-snapshot 2 <block index> <block hash> <verified|unchecked>\n",
// the encoded state (state/snapshot), and the SHA-256 of everything before it (32 bytes).

namespace {

// Version 2 adds a third word to the header line, "verified" or "unchecked": whether the chain
// up to the snapshot's block was known to replay strictly with every declared root matching.
// Version 1 files are still read, as unchecked.
constexpr std::string_view kSnapshotMagic = "vantorel-state-snapshot ";

std::string snapshot_bytes(std::size_t index, const std::string& hash, bool verified,
                           const state::WorldState& s) {
    std::string out = std::string(kSnapshotMagic) + "2 " + std::to_string(index) + " " + hash +
                      (verified ? " verified\n" : " unchecked\n");
    out += state::encode_state(s);
    const auto digest = util::sha256(out);
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return out;
}

/// Puts `bytes` in place as the snapshot file of `dir`: a temporary file, a flush and a rename.
util::Status write_snapshot_file(const fs::path& dir, const std::string& bytes) {
    const fs::path tmp = dir / (std::string(kSnapshotFile) + ".tmp");
    const fs::path path = dir / kSnapshotFile;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.ok())
        return util::fail(os_error_text(errno));
    if (auto status = write_all(fd.get(), bytes); !status)
        return status;
    if (::fsync(fd.get()) != 0)
        return util::fail(os_error_text(errno));
    if (auto status = fd.close(); !status)
        return status;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return util::fail(os_error_text(errno));
    return sync_directory(dir);
}

util::Result<SnapshotHeader> read_snapshot_header(std::string_view bytes) {
    if (bytes.size() < kSnapshotMagic.size() + 34 || !bytes.starts_with(kSnapshotMagic))
        return util::fail("not a state snapshot of this version");
    const char version = bytes[kSnapshotMagic.size()];
    if ((version != '1' && version != '2') || bytes[kSnapshotMagic.size() + 1] != ' ')
        return util::fail("not a state snapshot of this version");
    const std::size_t header_start = kSnapshotMagic.size() + 2;
    const std::string_view body = bytes.substr(0, bytes.size() - 32);
    const auto digest = util::sha256(body);
    if (std::memcmp(digest.data(), bytes.data() + body.size(), 32) != 0)
        return util::fail("checksum mismatch");
    const std::size_t eol = body.find('\n');
    if (eol == std::string_view::npos || eol < header_start)
        return util::fail("no header line");
    std::string_view header = body.substr(header_start, eol - header_start);
    bool verified = false;
    if (version == '2') {
        const std::size_t last = header.rfind(' ');
        if (last == std::string_view::npos)
            return util::fail("bad header line");
        const std::string_view word = header.substr(last + 1);
        if (word != "verified" && word != "unchecked")
            return util::fail("bad header line");
        verified = word == "verified";
        header = header.substr(0, last);
    }
    const std::size_t space = header.find(' ');
    if (space == std::string_view::npos)
        return util::fail("bad header line");
    SnapshotHeader out;
    const std::string index_text(header.substr(0, space));
    if (index_text.empty() || index_text.size() > 19 ||
        index_text.find_first_not_of("0123456789") != std::string::npos)
        return util::fail("bad block index");
    out.index = static_cast<std::size_t>(std::stoull(index_text));
    out.hash = std::string(header.substr(space + 1));
    out.state_bytes = body.substr(eol + 1);
    out.verified = verified;
    return out;
}

}  // namespace

void Blockchain::set_aside(const fs::path& path) {
    std::string base = path.string() + ".corrupt-" + std::to_string(m_clock());
    fs::path aside = base;
    int err = 0;
    // Never over an earlier one: a second bad start within the same second gets a suffix.
    for (int n = 1; (err = rename_no_replace(path, aside)) == EEXIST; ++n)
        aside = base + "-" + std::to_string(n);
    if (err != 0) {
        // Writing would replace the file, so the chain stays in memory until it is moved.
        m_write_blocked = true;
        log("[chain] could not move " + path.string() + " aside: " + os_error_text(err) +
            " -- not writing the chain until it is moved\n");
        return;
    }
    (void)sync_directory(path.parent_path());
    log("[chain] moved the unreadable " + path.string() + " aside to " + aside.string() + "\n");
}

Blockchain Blockchain::load_or_new(std::optional<std::filesystem::path> data_dir,
                                   state::ChainConfig config, LogSink log, Clock clock,
                                   std::shared_ptr<evmledger::DecodeCache> decode_cache) {
    Blockchain chain(data_dir, std::move(config), std::move(log), std::move(clock),
                     std::move(decode_cache));
    if (!data_dir)
        return chain;

    const fs::path path = *data_dir / "chain.json";
    auto file = MappedFile::open(path);
    if (!file) {
        chain.log("[chain] no existing chain at " + path.string() + " -- starting fresh\n");
        // Something is there but cannot be read (permissions, a directory): keep it.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec)))
            chain.set_aside(path);
        return chain;
    }
    // Blocks read straight from the file keep their text in the mapping, held by the list.
    const auto mapping = std::make_shared<const MappedFile>(std::move(*file));
    std::string_view text = mapping->text();

    // A usable snapshot lets the blocks up to its own be checked without parsing them, and
    // its state is decoded on a second thread while the chain is read.
    auto snapshot_file = MappedFile::open(*data_dir / kSnapshotFile);
    std::optional<util::Result<SnapshotHeader>> snapshot;
    std::future<util::Result<state::WorldState>> snapshot_state;
    if (snapshot_file) {
        snapshot = read_snapshot_header(snapshot_file->text());
        if (*snapshot)
            snapshot_state = util::run_alongside(state::decode_state, (*snapshot)->state_bytes);
    }
    std::optional<ReadChain> quick;
    if (snapshot && *snapshot)
        quick = read_chain_after_snapshot(text, mapping, (*snapshot)->index, (*snapshot)->hash);
    auto blocks = quick ? util::Result<ReadChain>(std::move(*quick)) : read_chain(text);
    std::string repaired;
    if (!blocks) {
        const std::string error = blocks.error();
        const auto cut = torn_tail_cut(text);
        const std::size_t dropped = cut ? text.size() - *cut : 0;
        if (cut) {
            repaired.reserve(*cut + 1);
            repaired.append(text.substr(0, *cut));
            repaired += ']';
            blocks = read_chain(repaired);
        }
        if (!cut || !blocks || !blocks->valid) {
            chain.log("[chain] " + path.string() + " could not be parsed (" + error +
                      ") -- starting fresh\n");
            chain.set_aside(path);
            return chain;
        }
        chain.log("[chain] " + path.string() + " ends in an incomplete block (" + error +
                  "): cut back to " + std::to_string(blocks->blocks.size()) +
                  " block(s), dropping " + std::to_string(dropped) + " byte(s)\n");
        text = repaired;
        if (auto status = cut_file(path, *cut); !status) {
            chain.log("[chain] failed to write " + path.string() + ": " + status.error() + "\n");
            // The next change writes the whole chain instead of appending to the torn file.
            text = {};
        }
    } else if (!blocks->valid) {
        chain.log("[chain] " + path.string() + " failed structural validation -- starting fresh\n");
        chain.set_aside(path);
        return chain;
    }

    chain.log("[chain] loaded " + std::to_string(blocks->blocks.size()) + " block(s) from " +
              path.string() + "\n");
    chain.m_blocks = std::move(blocks->blocks);
    chain.m_tip = chain.m_blocks.back();
    // Appends go over the closing bracket; a file that does not end in it (trailing white
    // space) is rewritten whole by the first change.
    if (!text.empty() && text.back() == ']') {
        chain.m_persisted_blocks = chain.m_blocks.size();
        chain.m_file_bytes = text.size();
        chain.m_kept_end = text.size() - 1;
    }
    chain.m_mapping = mapping;
    // Replayed when first needed, not at start-up.
    chain.m_state.reset();
    chain.m_commitment.reset();
    if (snapshot)
        chain.load_snapshot(std::move(*snapshot), snapshot_state);
    // Reading left many small freed pieces behind; hand the free memory back so a long chain's
    // start-up does not leave the process holding it.
    ::malloc_trim(0);
    return chain;
}

void Blockchain::persist() {
    if (!m_data_dir || m_write_blocked)
        return;
    if (m_persisted_blocks == m_blocks.size())
        return;
    if (m_persisted_blocks > 0 && append_to_file())
        return;
    rewrite_file();
}

// An adopted chain that shares blocks with the file keeps them there: the file is cut after the
// last shared block and the new blocks are appended, instead of writing the whole chain again.
// A crash part-way leaves the shared blocks plus a torn tail or some of the new blocks, which
// the load repair turns into a valid chain (a prefix of the new one); the cut is flushed before
// anything is written past it, so the old blocks' bytes never mix with the new ones. The blocks
// of the chain we left that the cut drops are gone from the file, as a rewrite would drop them
// at its rename: the adoption replaces them by design, and this node's own actions among them
// live on in memory until they are finalized again on the new tip.
void Blockchain::keep_persisted(std::size_t shared) {
    const std::size_t keep = std::min(shared, m_persisted_blocks);
    if (keep == 0 || m_kept_end == 0) {
        m_persisted_blocks = 0;
        return;
    }
    std::uint64_t end = m_kept_end;
    for (std::size_t i = keep; i < m_persisted_blocks; ++i) {
        const std::uint64_t length = m_blocks.json(i).size() + 1;  // with its comma
        if (length > end) {
            m_persisted_blocks = 0;
            return;
        }
        end -= length;
    }
    m_persisted_blocks = keep;
    m_kept_end = end;
}

bool Blockchain::append_to_file() {
    const fs::path path = *m_data_dir / "chain.json";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    struct stat st {};
    // A file changed behind our back is not appended to: the whole chain replaces it.
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != m_file_bytes || m_file_bytes == 0 ||
        m_kept_end == 0 || m_kept_end >= m_file_bytes) {
        m_persisted_blocks = 0;
        return false;
    }
    if (m_kept_end + 1 != m_file_bytes) {
        // Blocks of the chain we left follow the kept ones. Blocks loaded from the file may
        // still be read from those bytes (a copy of the old chain outlives the adoption), so
        // they get copies of their own before the file changes under them. Copies of more
        // than a few megabytes (a deep fork into a loaded chain) would stay in memory for as
        // long as the old blocks are read: the chain is then written to a new file instead.
        constexpr std::size_t kMostCopied = 16 << 20;
        if (auto mapping = m_mapping.lock();
            mapping && m_kept_end < mapping->size() &&
            (mapping->size() - m_kept_end > kMostCopied || !mapping->detach_from(m_kept_end))) {
            m_persisted_blocks = 0;
            return false;
        }
        if (::ftruncate(fd.get(), static_cast<off_t>(m_kept_end)) != 0 ||
            ::fdatasync(fd.get()) != 0) {
            m_persisted_blocks = 0;
            return false;
        }
        m_file_bytes = m_kept_end + 1;  // as if the closing bracket were still there
    }
    std::string text;
    for (std::size_t i = m_persisted_blocks; i < m_blocks.size(); ++i) {
        text += ',';
        text += m_blocks.json(i);
    }
    text += ']';
    if (!write_all(fd.get(), text, static_cast<off_t>(m_file_bytes - 1)) ||
        ::fdatasync(fd.get()) != 0 || !fd.close()) {
        // The file may now end anywhere inside the new text: replace it whole.
        m_persisted_blocks = 0;
        return false;
    }
    m_file_bytes += text.size() - 1;
    m_kept_end = m_file_bytes - 1;
    m_persisted_blocks = m_blocks.size();
    return true;
}

void Blockchain::rewrite_file() {
    m_persisted_blocks = 0;
    m_file_bytes = 0;
    m_kept_end = 0;
    std::error_code ec;
    if (std::filesystem::create_directories(*m_data_dir, ec))
        (void)sync_directory(m_data_dir->parent_path().empty() ? fs::path(".")
                                                               : m_data_dir->parent_path());
    if (ec) {
        log("[chain] failed to create data dir " + m_data_dir->string() + ": " +
            os_error_text(ec.value()) + "\n");
        return;
    }

    const fs::path tmp = *m_data_dir / "chain.json.tmp";
    const fs::path path = *m_data_dir / "chain.json";
    auto write_tmp = [&]() -> util::Result<std::uint64_t> {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.ok())
            return util::fail(os_error_text(errno));
        // Written in pieces: a long chain's text is never held whole in memory.
        constexpr std::size_t kPiece = 1 << 20;
        std::string piece = "[";
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < m_blocks.size(); ++i) {
            if (i > 0)
                piece += ',';
            piece += m_blocks.json(i);
            if (i + 1 == m_blocks.size())
                piece += ']';
            if (piece.size() >= kPiece || i + 1 == m_blocks.size()) {
                if (auto status = write_all(fd.get(), piece); !status)
                    return util::fail(status.error());
                total += piece.size();
                piece.clear();
            }
        }
        if (::fsync(fd.get()) != 0)
            return util::fail(os_error_text(errno));
        if (auto status = fd.close(); !status)
            return util::fail(status.error());
        return total;
    };
    const auto written = write_tmp();
    if (!written) {
        log("[chain] failed to write " + tmp.string() + ": " + written.error() + "\n");
        return;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        log("[chain] failed to finalize " + path.string() + ": " + os_error_text(errno) + "\n");
        return;
    }
    if (auto status = sync_directory(*m_data_dir); !status) {
        // The new file is in place; only its survival of a power loss is in doubt.
        log("[chain] failed to finalize " + path.string() + ": " + status.error() + "\n");
    }
    m_persisted_blocks = m_blocks.size();
    m_file_bytes = *written;
    m_kept_end = *written - 1;
    // The file is a new one: the mapping holds the old one's bytes, which nothing changes.
    m_mapping.reset();
}

struct Blockchain::SnapshotJob {
    std::thread thread;
    std::atomic<bool> done{false};
    std::string error;
    std::string path;
};

void Blockchain::JobDeleter::operator()(SnapshotJob* job) const {
    if (job->thread.joinable())
        job->thread.join();
    delete job;
}

void Blockchain::wait_for_snapshot() {
    if (!m_snapshot_job)
        return;
    m_snapshot_job->thread.join();
    if (!m_snapshot_job->error.empty())
        log("[chain] failed to write " + m_snapshot_job->path + ": " + m_snapshot_job->error +
            "\n");
    m_snapshot_job.reset();
}

void Blockchain::maybe_snapshot() {
    if (!m_data_dir || m_write_blocked || m_snapshot_every == 0 || !m_state)
        return;
    if (m_snapshot_job) {
        if (!m_snapshot_job->done)
            return;  // one at a time; the next change tries again
        wait_for_snapshot();
    }
    const std::size_t tip = m_blocks.size() - 1;
    if (m_snapshot_at && m_snapshot_at->first <= tip &&
        m_blocks.hash(m_snapshot_at->first) == m_snapshot_at->second &&
        tip - m_snapshot_at->first < m_snapshot_every)
        return;
    if (!m_snapshot_at && tip < m_snapshot_every)
        return;
    // The copy is the only work done under the chain lock; encoding and writing happen on
    // the job's thread.
    auto copy = std::make_shared<state::WorldState>(*m_state);
    std::unique_ptr<SnapshotJob, JobDeleter> job(new SnapshotJob);
    const fs::path dir = *m_data_dir;
    job->path = (dir / kSnapshotFile).string();
    m_snapshot_at = {tip, m_tip.hash};
    const bool verified = m_verified >= m_blocks.size();
    SnapshotJob* raw = job.get();
    raw->thread = std::thread([raw, dir, copy, tip, verified, hash = m_tip.hash] {
        if (auto status = write_snapshot_file(dir, snapshot_bytes(tip, hash, verified, *copy));
            !status)
            raw->error = status.error();
        raw->done = true;
    });
    m_snapshot_job = std::move(job);
}

util::Status Blockchain::write_snapshot(const std::filesystem::path& dir) {
    const state::WorldState& s = world_state();
    return write_snapshot_file(
        dir, snapshot_bytes(m_blocks.size() - 1, m_tip.hash, m_verified >= m_blocks.size(), s));
}

void Blockchain::load_snapshot(util::Result<SnapshotHeader> snap,
                               std::future<util::Result<state::WorldState>>& decoded) {
    const fs::path path = *m_data_dir / kSnapshotFile;
    auto unusable = [&](const std::string& why) {
        log("[chain] state snapshot " + path.string() + " is unusable (" + why +
            ") -- replaying the whole chain\n");
    };
    if (!snap) {
        unusable(snap.error());
        return;
    }
    // Decoding fails on damage the checksum missed, so it is waited for before the block.
    auto state = decoded.get();
    if (!state) {
        unusable(state.error());
        return;
    }
    if (snap->index >= m_blocks.size() || m_blocks.hash(snap->index) != snap->hash) {
        log("[chain] state snapshot " + path.string() + " is for block #" +
            std::to_string(snap->index) + ", which is not on the loaded chain -- replaying the " +
            "whole chain\n");
        return;
    }
    log("[chain] starting from the state snapshot at block #" + std::to_string(snap->index) +
        ", replaying " + std::to_string(m_blocks.size() - 1 - snap->index) + " later block(s)\n");
    m_snapshot_at = {snap->index, snap->hash};
    m_start = StartState{snap->index, std::move(*state)};
    // The blocks up to the snapshot's are the ones that were checked when it was taken: the
    // loaded ones link up to its block by their hashes, so they are those very blocks.
    if (snap->verified)
        m_verified = snap->index + 1;
}

}  // namespace blockchain
