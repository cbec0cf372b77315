/*
 * Tests the RLP decoding used for legacy transaction bytes. decode_list must find one top-level
 * list that fills the whole input and returns its items. Truncated, trailing or non-canonical
 * encodings are reported as named faults. as_uint reads canonical big-endian integers up to a byte
 * bound, and as_bytes returns string payloads but refuses nested lists. Faults are compared by
 * their rlp_error_name text.
 */
#include "evmledger/rlp_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "signer.hpp"

namespace evmledger::rlp {
namespace {

using evmledger_test::hex;

// Each row holds an input and either an item count or the name of the fault decode_list must
// report.
struct ListCase {
    const char* name;
    std::string input;
    /// Number of items, or the fault name.
    std::variant<std::size_t, std::string> expected;
};

TEST(RlpDecodeList, StructureFaultsAndItemCounts) {
    // "f838" announces 56 payload bytes; 112 zero digits are 56 zero bytes, each a one-byte item.
    // The long form for a length under 56, or a length prefixed with zeros, is not canonical. "bf"
    // announces eight length bytes, all ff here.
    const ListCase cases[] = {
        {"empty list", "c0", std::size_t{0}},
        {"three short items", "c3010203", std::size_t{3}},
        {"nested list counts as one", "c4c20102 03", std::size_t{2}},
        {"long list form", "f838" + std::string(112, '0'), std::size_t{56}},
        {"empty input", "", std::string("RlpIsTooShort")},
        {"typed transaction byte", "02c0", std::string("RlpExpectedToBeList")},
        {"string instead of list", "83010203", std::string("RlpExpectedToBeList")},
        {"bytes after the list", "c20102ff", std::string("RlpIsTooBig")},
        {"payload cut short", "c30102", std::string("RlpIsTooShort")},
        {"length bytes missing", "f9", std::string("RlpIsTooShort")},
        {"list length with zero prefix", "f90038" + std::string(112, '0'),
         std::string("RlpListLenWithZeroPrefix")},
        {"long list form for a short length", "f80101", std::string("RlpInvalidIndirection")},
        {"item runs past the list", "c3830102", std::string("RlpInconsistentLengthAndData")},
        {"item long form with zero prefix", "c4b9000101", std::string("RlpDataLenWithZeroPrefix")},
        {"item long form for a short length", "c3b80101", std::string("RlpInvalidIndirection")},
        {"item length near 2^64", "c9bfffffffffffffffff", std::string("RlpInvalidLength")},
    };
    for (const auto& c : cases) {
        std::string text = c.input;
        // Spaces are removed so the table can group bytes for reading.
        std::erase(text, ' ');
        const util::Bytes input = hex(text);
        const auto got = decode_list(input);
        if (const auto* count = std::get_if<std::size_t>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << rlp_error_name(got.error());
            EXPECT_EQ(got->size(), *count) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(rlp_error_name(got.error()), std::get<std::string>(c.expected)) << c.name;
        }
    }
}

TEST(RlpDecodeItems, IntegersAreCanonicalAndBounded) {
    struct Case {
        std::string item;
        std::size_t max_bytes;
        const char* expected;  // decimal value or fault name
    };
    // A lone 00 must be written as 80, a single byte below 80 must stand for itself, and a leading
    // zero is refused. Nine bytes exceed a bound of 8, and 17 exceed a bound of 16.
    const Case cases[] = {
        {"80", 8, "0"},
        {"01", 8, "1"},
        {"7f", 8, "127"},
        {"8180", 8, "128"},
        {"88ffffffffffffffff", 8, "18446744073709551615"},
        {"90ffffffffffffffffffffffffffffffff", 16, "340282366920938463463374607431768211455"},
        {"00", 8, "RlpInvalidIndirection"},
        {"8105", 8, "RlpInvalidIndirection"},
        {"820001", 8, "RlpInvalidIndirection"},
        {"89010000000000000000", 8, "RlpIsTooBig"},
        {"9101" + std::string(32, '0'), 16, "RlpIsTooBig"},
        {"c0", 8, "RlpExpectedToBeData"},
    };
    for (const auto& c : cases) {
        // Each item is wrapped in a list because decode_list is the entry point that yields items.
        const util::Bytes list = evm::rlp::wrap_list(hex(c.item));
        const auto items = decode_list(list);
        ASSERT_TRUE(items.has_value()) << c.item;
        ASSERT_EQ(items->size(), 1u) << c.item;
        const auto value = as_uint(items->front(), c.max_bytes);
        const std::string got =
            value ? util::to_decimal(*value) : std::string(rlp_error_name(value.error()));
        EXPECT_EQ(got, c.expected) << c.item;
    }
}

TEST(RlpDecodeItems, ByteStringsKeepTheirPayload) {
    // The items are an empty string, the byte 01, the string 0102 and a nested list of three.
    const util::Bytes list = hex("c98001820102c3010203");
    const auto items = decode_list(list);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 4u);
    EXPECT_TRUE(as_bytes((*items)[0])->empty());
    EXPECT_EQ(util::Bytes(as_bytes((*items)[1])->begin(), as_bytes((*items)[1])->end()),
              util::Bytes{1});
    EXPECT_EQ(util::Bytes(as_bytes((*items)[2])->begin(), as_bytes((*items)[2])->end()),
              (util::Bytes{1, 2}));
    // The nested list is refused as bytes with expected_data.
    EXPECT_EQ(as_bytes((*items)[3]).error(), RlpError::expected_data);
}

}  // namespace
}  // namespace evmledger::rlp
