/*
 * Checks vDefs_GetModelName against fixed codes. Named codes map to their own strings. Codes just
 * outside them, negative codes and 255 map to "Unknown". A sweep of 0 to 255 then checks that the
 * named codes give distinct names.
 */
#include "common/vDefs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(vDefs, ModelNames) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {{4, "Nodal Hub 4"},   {5, "Nodal Hub 7"}, {13, "Strand Ctl"}, {20, "Spindle 16"},
                 {23, "Braid Router"}, {26, "Coil Sense"}, {0, "Unknown"},     {3, "Unknown"},
                 {6, "Unknown"},       {12, "Unknown"},    {27, "Unknown"},    {-4, "Unknown"},
                 {255, "Unknown"}};
    for (const Case& c : cases) EXPECT_STREQ(vDefs_GetModelName(c.code), c.name) << c.code;
}

TEST(vDefs, EveryModelHasItsOwnName) {
    std::set<std::string> names;
    for (int code = 0; code < 256; ++code) {
        std::string name = vDefs_GetModelName(code);
        // The named codes are 4, 5 and 13 through 26, which is 2 + 14 = 16 codes, so 16 distinct
        // names are expected below.
        bool named = code == 4 || code == 5 || (code >= 13 && code <= 26);
        EXPECT_EQ(name != "Unknown", named) << code;
        if (named) names.insert(name);
    }
    EXPECT_EQ(names.size(), 16u);
}
