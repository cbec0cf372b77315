// One line from a peer, as the connection hands it to the message parser. Whatever the parser
// accepts must encode as one JSON line that parses back to the same message.
#include "fuzz_check.hpp"
#include "network/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = network::decode_line(fuzz::text_of(data, size));
    if (!message) {
        fuzz::check(!message.error().empty(), "a refusal says why");
        return 0;
    }
    if (!*message)
        return 0;
    const std::string line = network::encode_line(**message);
    fuzz::check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                "an encoded message is one line");
    fuzz::check_json(std::string_view(line).substr(0, line.size() - 1),
                     "an encoded message is JSON");
    const auto again = network::decode_line(line);
    fuzz::check(again && *again && **again == **message,
                "decoding what was encoded gives the same message");
    return 0;
}
