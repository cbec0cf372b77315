/*
 * Converts between peer messages and their one-line JSON text, for the basic or the block-sync
 * dialect. decode_line strips the line ending and white space, then parses with a value budget and
 * a hook that turns each item of a ChainResponse or Blocks list into a block as soon as it is
 * read; read_message then maps the parsed value onto a Message, moving those collected blocks in.
 * encode_line writes each message with the JSON writer, except a ChainResponse holding a stored
 * chain, which is joined from the stored block texts. The dialect decides which variant names are
 * known and which expected list an error names.
 */
#include "network/message.hpp"

#include <array>

#include "util/utf8.hpp"

namespace network {

namespace {

using util::json::at;
using util::json::Kind;
using util::json::Value;

// Listed in unknown-variant errors; the sync list is used only in the block_sync dialect.
constexpr std::string_view kBasicExpected =
    "expected one of `NewBlock`, `RequestChain`, `ChainResponse`";
constexpr std::string_view kSyncExpected =
    "expected one of `NewBlock`, `RequestChain`, `ChainResponse`, `Status`, `GetBlocks`, "
    "`Blocks`";

// Names whose list payload the parse hook turns into blocks item by item; in the basic dialect a
// Blocks payload is not streamed and ends as an unknown variant.
bool carries_blocks(std::string_view name, Dialect dialect) {
    return name == "ChainResponse" || (dialect == Dialect::block_sync && name == "Blocks");
}

// Only used to tell a bare string naming a payload variant, such as "NewBlock", from an unknown
// name.
bool has_payload(std::string_view name, Dialect dialect) {
    return name == "NewBlock" || name == "ChainResponse" ||
           (dialect == Dialect::block_sync &&
            (name == "Status" || name == "GetBlocks" || name == "Blocks"));
}

/// The members of a record named in `names`, each found once; `what` names the record in errors.
template <std::size_t N>
util::Result<std::array<const Value*, N>> fields(const Value& v, std::string_view what,
                                                 const std::array<std::string_view, N>& names) {
    // Keys not in `names` are ignored; a repeated wanted key fails at its value, and a missing one
    // fails at the record's end. For {"height":1,"height":2,"tip":"x"} the result is `duplicate
    // field height`.
    if (!v.is_object())
        return util::fail(at(
            "invalid type: " + util::json::describe(v) + ", expected struct " + std::string(what),
            v.end));
    // Value-initialised to null pointers, which mark fields not yet seen.
    std::array<const Value*, N> found{};
    for (const auto& [key, value] : v.members)
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == key) {
                if (found[i])
                    return util::fail(at("duplicate field `" + key + "`", value.end));
                found[i] = &value;
            }
    for (std::size_t i = 0; i < N; ++i)
        if (!found[i])
            return util::fail(at("missing field `" + std::string(names[i]) + "`", v.end));
    return found;
}

util::Result<Status> read_status(const Value& v) {
    // The order of the names fixes the slots: [0] is height, [1] is tip.
    auto f = fields<2>(v, "Status", {"height", "tip"});
    if (!f)
        return util::fail(f.error());
    auto height = util::json::read_u64(*(*f)[0]);
    if (!height)
        return util::fail(height.error());
    auto tip = util::json::read_string(*(*f)[1]);
    if (!tip)
        return util::fail(tip.error());
    return Status{*height, std::move(*tip)};
}

// An empty array gives an empty locator; each item must be a record with exactly the index and
// hash fields.
util::Result<GetBlocks> read_get_blocks(const Value& v) {
    if (!v.is_array())
        return util::fail(
            at("invalid type: " + util::json::describe(v) + ", expected a sequence", v.end));
    GetBlocks g;
    for (const auto& item : v.items) {
        auto f = fields<2>(item, "BlockRef", {"index", "hash"});
        if (!f)
            return util::fail(f.error());
        auto index = util::json::read_u64(*(*f)[0]);
        if (!index)
            return util::fail(index.error());
        auto hash = util::json::read_string(*(*f)[1]);
        if (!hash)
            return util::fail(hash.error());
        g.locator.push_back({*index, std::move(*hash)});
    }
    return g;
}

/// `streamed` holds the blocks already taken from a ChainResponse or Blocks list while reading.
util::Result<Message> read_message(const Value& v, Dialect dialect,
                                   std::vector<block::Block>& streamed) {
    const std::string_view expected =
        dialect == Dialect::block_sync ? kSyncExpected : kBasicExpected;
    // Bare string form: only RequestChain is a unit variant.
    if (v.kind == Kind::string) {
        if (v.text == "RequestChain")
            return RequestChain{};
        if (has_payload(v.text, dialect))
            return util::fail(at("invalid type: unit variant, expected newtype variant", v.end));
        return util::fail(at("unknown variant `" + v.text + "`, " + std::string(expected), v.end));
    }
    // Otherwise the message must be an object with exactly one member, the variant name and its
    // payload; {} or two members are refused.
    if (v.kind != Kind::object || v.members.size() != 1)
        return util::fail(
            at("invalid type: " + util::json::describe(v) + ", expected enum Message", v.end));
    const auto& [name, payload] = v.members[0];
    // RequestChain is also accepted in object form, but only with a null payload.
    if (name == "RequestChain") {
        if (payload.kind != Kind::null)
            return util::fail(
                at("invalid type: " + util::json::describe(payload) + ", expected unit variant",
                   payload.end));
        return RequestChain{};
    }
    if (name == "NewBlock") {
        auto b = block::read_block(payload);
        if (!b)
            return util::fail(b.error());
        return NewBlock{std::move(*b)};
    }
    // The parse hook has already turned this list's items into blocks in `streamed`, so only the
    // payload's type is checked here.
    if (carries_blocks(name, dialect)) {
        if (!payload.is_array())
            return util::fail(
                at("invalid type: " + util::json::describe(payload) + ", expected a sequence",
                   payload.end));
        // Reached only in the block_sync dialect, since carries_blocks admits Blocks there alone.
        if (name == "Blocks")
            return Blocks{std::move(streamed)};
        return ChainResponse{std::move(streamed)};
    }
    // Status and GetBlocks are known only in block_sync; in the basic dialect they fall through to
    // the unknown-variant error.
    if (dialect == Dialect::block_sync && name == "Status") {
        auto s = read_status(payload);
        if (!s)
            return util::fail(s.error());
        return std::move(*s);
    }
    if (dialect == Dialect::block_sync && name == "GetBlocks") {
        auto g = read_get_blocks(payload);
        if (!g)
            return util::fail(g.error());
        return std::move(*g);
    }
    return util::fail(at("unknown variant `" + name + "`, " + std::string(expected), v.end));
}

/// The compact text of the i-th block of a response.
std::string block_text(const ChainResponse& r, std::size_t i) {
    // Stored responses yield their stored compact text; parsed ones are written afresh, so both
    // forms can be compared as text.
    return r.stored ? std::string(r.stored->json(i)) : block::to_json(r.blocks[i]);
}

void write_blocks(util::json::Writer& w, std::string_view name,
                  const std::vector<block::Block>& blocks) {
    w.begin_object();
    w.key(name);
    w.begin_array();
    for (const auto& b : blocks)
        block::write(w, b);
    w.end_array();
    w.end_object();
}

/// The ChainResponse line of a stored chain, joined from the blocks' own compact texts: the
/// bytes the writer would produce from the parsed blocks.
std::string stored_chain_line(const blockchain::BlockList& blocks) {
    // The head and tail match what write_blocks produces through the writer, plus the line feed
    // encode_line adds.
    constexpr std::string_view kHead = "{\"ChainResponse\":[";
    constexpr std::string_view kTail = "]}\n";
    // One extra byte is counted per block for a comma, one more than is written: two blocks of 100
    // and 120 bytes reserve 18+3+101+121 = 243 bytes and fill 242.
    std::size_t total = kHead.size() + kTail.size();
    for (std::size_t i = 0; i < blocks.size(); ++i)
        total += blocks.json(i).size() + 1;
    std::string line;
    line.reserve(total);
    line += kHead;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            line += ',';
        line += blocks.json(i);
    }
    line += kTail;
    return line;
}

}  // namespace

std::vector<block::Block> ChainResponse::take_blocks() {
    // A stored chain is parsed into a new vector; otherwise the parsed blocks are moved out,
    // leaving `blocks` in a moved-from state.
    if (stored)
        return stored->to_vector();
    return std::move(blocks);
}

bool operator==(const ChainResponse& a, const ChainResponse& b) {
    if (a.size() != b.size())
        return false;
    // Both parsed: compare the blocks themselves. Otherwise compare each index's compact text, so
    // a stored and a parsed response are equal when the writer's text of every parsed block equals
    // the stored text.
    if (!a.stored && !b.stored)
        return a.blocks == b.blocks;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (block_text(a, i) != block_text(b, i))
            return false;
    return true;
}

bool is_sync_message(const Message& m) {
    return std::holds_alternative<Status>(m) || std::holds_alternative<GetBlocks>(m) ||
           std::holds_alternative<Blocks>(m);
}

// Example: a line of 1 MiB allows 16384 + 1048576/256 = 20480 values.
std::size_t max_values_for_line(std::size_t length) {
    // A value takes about a hundred bytes, twice that with the slack of a growing list, while
    // its text can be two bytes. One value per 256 bytes of line keeps the values within the
    // line's own size; the fixed part covers any block this network makes with room to spare.
    return 16384 + length / 256;
}

std::string encode_line(const Message& m) {
    // A stored chain skips the writer and is joined from its block texts, already ending in a line
    // feed.
    if (const auto* r = std::get_if<ChainResponse>(&m); r && r->stored)
        return stored_chain_line(*r->stored);
    util::json::Writer w;
    std::visit(
        [&](const auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, RequestChain>) {
                w.string("RequestChain");
            } else if constexpr (std::is_same_v<T, NewBlock>) {
                w.begin_object();
                w.key("NewBlock");
                block::write(w, msg.block);
                w.end_object();
            } else if constexpr (std::is_same_v<T, ChainResponse>) {
                write_blocks(w, "ChainResponse", msg.blocks);
            } else if constexpr (std::is_same_v<T, Blocks>) {
                write_blocks(w, "Blocks", msg.blocks);
            } else if constexpr (std::is_same_v<T, Status>) {
                w.begin_object();
                w.key("Status");
                w.begin_object();
                w.key("height");
                w.u64(msg.height);
                w.key("tip");
                w.string(msg.tip);
                w.end_object();
                w.end_object();
            } else {
                // A Message alternative not handled above stops compilation here rather than
                // encoding silently.
                static_assert(std::is_same_v<T, GetBlocks>);
                w.begin_object();
                w.key("GetBlocks");
                w.begin_array();
                for (const auto& ref : msg.locator) {
                    w.begin_object();
                    w.key("index");
                    w.u64(ref.index);
                    w.key("hash");
                    w.string(ref.hash);
                    w.end_object();
                }
                w.end_array();
                w.end_object();
            }
        },
        m);
    std::string line = w.take();
    line += '\n';
    return line;
}

util::Result<std::optional<Message>> decode_line(std::string_view line, Dialect dialect) {
    // At most one line feed and then one carriage return are stripped, before the white-space
    // trim.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = util::trim_unicode_whitespace(line);
    // Blank lines are not an error: they yield no message.
    if (line.empty())
        return std::optional<Message>{};
    std::vector<block::Block> streamed;
    util::json::ReadLimits limits;
    limits.max_values = max_values_for_line(line.size());
    // Items of other lists return false and are presumably kept as plain values; each item of a
    // block list is read as a block at once, so the first item that is not one stops the parse.
    limits.take_item = [&](std::string_view member, Value& item) -> util::Result<bool> {
        if (!carries_blocks(member, dialect))
            return false;
        auto b = block::read_block(item);
        if (!b)
            return util::fail(b.error());
        streamed.push_back(std::move(*b));
        return true;
    };
    auto v = util::json::parse(line, limits);
    if (!v)
        return util::fail(v.error());
    // The dialect is checked only here, after parsing; a failing parse never reaches it.
    auto m = read_message(*v, dialect, streamed);
    if (!m)
        return util::fail(m.error());
    return std::optional<Message>(std::move(*m));
}

}  // namespace network
