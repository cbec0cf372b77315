// The JSON reader and the canonical writer: whatever the reader accepts, the writer writes so
// that reading it again gives the same value, and writing that again gives the same bytes.
#include "fuzz_check.hpp"

namespace {

using util::json::Kind;
using util::json::Value;
using util::json::Writer;

// Replays a parsed value into writer calls by walking its tree. Numbers go through raw, so the
// reader's own digit text is written back unchanged, which is what lets the later byte comparison
// hold.
void write_value(Writer& w, const Value& v) {
    switch (v.kind) {
        case Kind::null:
            w.null();
            return;
        case Kind::boolean:
            w.boolean(v.boolean);
            return;
        case Kind::number:
            w.raw(v.text);
            return;
        case Kind::string:
            w.string(v.text);
            return;
        case Kind::array:
            w.begin_array();
            for (const auto& item : v.items)
                write_value(w, item);
            w.end_array();
            return;
        case Kind::object:
            w.begin_object();
            for (const auto& [key, member] : v.members) {
                w.key(key);
                write_value(w, member);
            }
            w.end_object();
            return;
    }
}

// Deep comparison: kind, boolean, text and child counts first, then children pairwise. Member
// order counts, and boolean and text are compared for every kind, so the reader must leave unused
// fields the same on both reads.
bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i]))
            return false;
    for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].first != b.members[i].first ||
            !same(a.members[i].second, b.members[i].second))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = util::json::parse(fuzz::text_of(data, size));
    if (!parsed) {
        fuzz::check(!parsed.error().empty(), "a refusal says why");
        return 0;
    }
    // Compact and indented output must each round-trip on their own.
    for (const bool indented : {false, true}) {
        Writer w(indented);
        write_value(w, *parsed);
        const std::string written = w.take();
        fuzz::check(util::is_valid_utf8(written), "written JSON is UTF-8");
        const auto again = util::json::parse(written);
        fuzz::check(again.has_value(), "written JSON reads again");
        fuzz::check(same(*parsed, *again), "reading what was written gives the same value");
        Writer w2(indented);
        write_value(w2, *again);
        // Writing the re-read value must give the first output byte for byte, so the writer's
        // output is a fixed point.
        fuzz::check(w2.str() == written, "writing is stable");
    }
    (void)util::json::describe(*parsed);
    return 0;
}
