#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "util/uint128.hpp"

/// Reading side of RLP (Ethereum Yellow Paper, appendix B), strict: one item fills the whole
/// input, every length is in its shortest form, integers carry no leading zero byte.
namespace evmledger::rlp {

/// What is wrong with an encoding. The names (rlp_error_name) are the ones Ethereum tooling
/// uses, and they reach users unchanged as refusal texts.
enum class RlpError {
    too_big,                       ///< bytes after the item, or an integer wider than its field
    too_short,                     ///< the input ends inside a header or the outer payload
    expected_list,                 ///< a byte string where a list belongs
    expected_data,                 ///< a list where a byte string belongs
    incorrect_list_len,            ///< a list of the wrong size (for fixed-size readers)
    data_len_with_zero_prefix,     ///< long string length with a leading zero byte
    list_len_with_zero_prefix,     ///< long list length with a leading zero byte
    invalid_indirection,           ///< a length or integer not in its shortest form
    inconsistent_length_and_data,  ///< an inner item runs past the end of its list
    invalid_length,                ///< a declared length that overflows
};

/// "RlpIsTooBig", "RlpIsTooShort", "RlpExpectedToBeList", ...
const char* rlp_error_name(RlpError error);

/// One item of a list: its kind, its encoded header length and its payload.
struct Item {
    bool is_list = false;
    std::size_t header_len = 0;
    std::span<const std::uint8_t> payload;
};

template <typename T>
using Decoded = tl::expected<T, RlpError>;

/// The top-level items of `input`, which must be exactly one list. Headers of the items are
/// checked; the insides of nested lists are not.
Decoded<std::vector<Item>> decode_list(std::span<const std::uint8_t> input);

/// The item as a byte string.
Decoded<std::span<const std::uint8_t>> as_bytes(const Item& item);

/// The item as a canonical unsigned integer (big-endian, no leading zero byte, empty is 0) of
/// at most `max_bytes` bytes (at most 16).
Decoded<util::Uint128> as_uint(const Item& item, std::size_t max_bytes);

}  // namespace evmledger::rlp
