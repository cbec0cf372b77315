#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, DecimalNumbersAreDigitsOnlyAndFit64Bits) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"0042", 42},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::parse_decimal_u64(c.text), c.value) << c.text;
}

TEST(Text, LowerCasingTouchesAsciiCapitalsOnly) {
    EXPECT_EQ(util::to_lower_ascii("0xABcdEF-Long_SHORT"), "0xabcdef-long_short");
    // Bytes of UTF-8 sequences are kept: "Ä" stays as it is.
    EXPECT_EQ(util::to_lower_ascii("\xc3\x84Z"), "\xc3\x84z");
}

}  // namespace
