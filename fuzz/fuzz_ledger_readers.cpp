// The readers of actions, envelopes and blocks (HTTP bodies, peer messages and chain.json all
// reach them). The first byte picks the reader; the rest is the JSON text. Whatever a reader
// accepts must write as canonical JSON that reads back to the same thing.
#include "action/action.hpp"
#include "action/envelope.hpp"
#include "block/block.hpp"
#include "fuzz_check.hpp"

namespace {

template <typename T, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
    const util::Result<T> first = read(text);
    if (!first) {
        fuzz::check(!first.error().empty(), "a refusal says why");
        return;
    }
    const std::string written = write(*first);
    fuzz::check_json(written, "written canonical JSON reads as JSON");
    const util::Result<T> again = read(written);
    fuzz::check(again.has_value(), "written canonical JSON is accepted again");
    fuzz::check(*again == *first, "reading what was written gives the same thing");
    fuzz::check(write(*again) == written, "writing is stable");
}

util::Result<action::ActionEnvelope> envelope_from_json(std::string_view text) {
    auto v = util::json::parse(text);
    if (!v)
        return util::fail(std::move(v.error()));
    return action::read_envelope(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            round_trip<action::Action>(
                text, [](std::string_view t) { return action::from_json(t); },
                [](const action::Action& a) { return action::to_json(a); });
            break;
        case 1:
            round_trip<action::ActionEnvelope>(
                text, envelope_from_json,
                [](const action::ActionEnvelope& e) { return action::to_json(e); });
            break;
        default:
            round_trip<block::Block>(
                text, [](std::string_view t) { return block::block_from_json(t); },
                [](const block::Block& b) { return block::to_json(b); });
            break;
    }
    return 0;
}
