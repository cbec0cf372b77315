#include "evmledger/rlp_decode.hpp"

#include <limits>

namespace evmledger::rlp {
namespace {

struct Header {
    bool is_list = false;
    std::size_t header_len = 0;
    std::size_t payload_len = 0;
};

/// The header at the start of `in` (which may hold more than the item).
Decoded<Header> read_header(std::span<const std::uint8_t> in) {
    if (in.empty())
        return tl::unexpected(RlpError::too_short);
    const std::uint8_t b = in[0];
    if (b < 0x80)
        return Header{false, 0, 1};
    if (b <= 0xb7)
        return Header{false, 1, static_cast<std::size_t>(b - 0x80)};
    if (b >= 0xc0 && b <= 0xf7)
        return Header{true, 1, static_cast<std::size_t>(b - 0xc0)};

    // Long form: 1 to 8 bytes of big-endian length follow the first byte.
    const bool is_list = b > 0xbf;
    const std::size_t len_of_len = is_list ? b - 0xf7u : b - 0xb7u;
    if (in.size() < 1 + len_of_len)
        return tl::unexpected(RlpError::too_short);
    if (in[1] == 0)
        return tl::unexpected(is_list ? RlpError::list_len_with_zero_prefix
                                      : RlpError::data_len_with_zero_prefix);
    std::uint64_t len = 0;
    for (std::size_t i = 1; i <= len_of_len; ++i)
        len = len << 8 | in[i];
    // A length below 56 has a short form, which is the only canonical one.
    if (len <= 55)
        return tl::unexpected(RlpError::invalid_indirection);
    if (len > std::numeric_limits<std::size_t>::max() - 1 - len_of_len)
        return tl::unexpected(RlpError::invalid_length);
    return Header{is_list, 1 + len_of_len, static_cast<std::size_t>(len)};
}

}  // namespace

const char* rlp_error_name(RlpError error) {
    switch (error) {
        case RlpError::too_big:
            return "RlpIsTooBig";
        case RlpError::too_short:
            return "RlpIsTooShort";
        case RlpError::expected_list:
            return "RlpExpectedToBeList";
        case RlpError::expected_data:
            return "RlpExpectedToBeData";
        case RlpError::incorrect_list_len:
            return "RlpIncorrectListLen";
        case RlpError::data_len_with_zero_prefix:
            return "RlpDataLenWithZeroPrefix";
        case RlpError::list_len_with_zero_prefix:
            return "RlpListLenWithZeroPrefix";
        case RlpError::invalid_indirection:
            return "RlpInvalidIndirection";
        case RlpError::inconsistent_length_and_data:
            return "RlpInconsistentLengthAndData";
        case RlpError::invalid_length:
            return "RlpInvalidLength";
    }
    return "RlpInvalidLength";
}

Decoded<std::vector<Item>> decode_list(std::span<const std::uint8_t> input) {
    const auto outer = read_header(input);
    if (!outer)
        return tl::unexpected(outer.error());
    if (!outer->is_list)
        return tl::unexpected(RlpError::expected_list);
    // Header length plus payload length cannot overflow (read_header guards it).
    const std::size_t total = outer->header_len + outer->payload_len;
    if (total > input.size())
        return tl::unexpected(RlpError::too_short);
    if (total < input.size())
        return tl::unexpected(RlpError::too_big);

    std::vector<Item> items;
    auto rest = input.subspan(outer->header_len);
    while (!rest.empty()) {
        const auto h = read_header(rest);
        if (!h)
            return tl::unexpected(h.error());
        if (h->payload_len > rest.size() - h->header_len)
            return tl::unexpected(RlpError::inconsistent_length_and_data);
        items.push_back({h->is_list, h->header_len, rest.subspan(h->header_len, h->payload_len)});
        rest = rest.subspan(h->header_len + h->payload_len);
    }
    return items;
}

Decoded<std::span<const std::uint8_t>> as_bytes(const Item& item) {
    if (item.is_list)
        return tl::unexpected(RlpError::expected_data);
    // A single byte below 0x80 is its own encoding; 0x81 in front of it is not canonical.
    if (item.header_len == 1 && item.payload.size() == 1 && item.payload[0] < 0x80)
        return tl::unexpected(RlpError::invalid_indirection);
    return item.payload;
}

Decoded<util::Uint128> as_uint(const Item& item, std::size_t max_bytes) {
    const auto bytes = as_bytes(item);
    if (!bytes)
        return tl::unexpected(bytes.error());
    if (bytes->size() > max_bytes)
        return tl::unexpected(RlpError::too_big);
    // Zero is the empty string, so no integer starts with a zero byte (this also refuses the
    // single byte 0x00).
    if (!bytes->empty() && (*bytes)[0] == 0)
        return tl::unexpected(RlpError::invalid_indirection);
    util::Uint128 value = 0;
    for (const std::uint8_t b : *bytes)
        value = value << 8 | b;
    return value;
}

}  // namespace evmledger::rlp
