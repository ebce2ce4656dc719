/*
 * Checks the two decimal parsers: parse_decimal_u32 accepts only a run of ASCII digits whose value
 * fits in 32 bits, and build_number_from_text yields 0 for any text that is not such a run.
 */
#include "updater/DecimalNumber.h"

#include <gtest/gtest.h>

#include <optional>

TEST(DecimalNumber, ParsesDigitsOnlyWithin32Bits) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    };
    const Case cases[] = {
        {"0", 0u},
        {"1234", 1234u},
        {"4294967295", 0xFFFFFFFFu},
        {"000000000004294967295", 0xFFFFFFFFu},  // leading zeros are not a size
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal_u32(c.text), c.value) << "'" << c.text << "'";
}

TEST(DecimalNumber, BuildNumberIsZeroForAnythingElse) {
    EXPECT_EQ(build_number_from_text("77"), 77u);
    // A trailing newline makes the text more than digits, so the result is the 0 fallback, not 77.
    EXPECT_EQ(build_number_from_text("77\n"), 0u);
}
