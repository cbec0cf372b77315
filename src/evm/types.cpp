#include "evm/types.hpp"

namespace evm {
namespace {

template <std::size_t N>
bool parse_fixed(std::string_view text, std::uint8_t (&out)[N]) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    return util::from_hex_exact(text, out);
}

}  // namespace

std::optional<Address> parse_address_hex(std::string_view text) {
    Address a;
    if (!parse_fixed(text, a.bytes))
        return std::nullopt;
    return a;
}

std::optional<Bytes32> parse_bytes32_hex(std::string_view text) {
    Bytes32 b;
    if (!parse_fixed(text, b.bytes))
        return std::nullopt;
    return b;
}

}  // namespace evm
