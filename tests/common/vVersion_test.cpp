/*
 * Tests the version helpers: the library's own version numbers and string, packing major, minor
 * and patch into one 32-bit word and parsing it back, the boundary between the legacy and current
 * packed layouts, bounded formatting into a caller's buffer, ordering comparisons, and the feature
 * list. The packing cases are the worked examples for both layouts, and the comparison cases pin
 * how values above one byte are ordered.
 */
#include "common/vVersion.h"

#include <gtest/gtest.h>

#include <string>

TEST(vVersion, LibraryVersion) {
    EXPECT_EQ(vVersion_GetMajor(), 2);
    EXPECT_EQ(vVersion_GetMinor(), 10);
    EXPECT_EQ(vVersion_GetPatch(), 8);
    EXPECT_STREQ(vVersion_GetString(), "2.10.8");
    // EXPECT_EQ on two const char* compares the pointers, not the text.
    EXPECT_EQ(vVersion_GetString(), vVersion_GetString());  // one buffer
}

// The cases trace two layouts. Legacy: major in the top 4 bits, minor in the next 4, patch in the
// low 24, so 2.14.3 packs to 0x2E000003. Current: 0x2F, then major, minor and patch a byte each,
// so 2.15.3 packs to 0x2F020F03; 3.0.1 also takes it since 3 and 0 would not fit below 0x2F. Major
// 0x102 keeps its low byte 2.
TEST(vVersion, PackAndParse) {
    struct Case {
        uint32_t major, minor, patch;
        uint32_t packed;
        bool legacy;
        uint32_t parsed[3];  // major, minor and patch parsed back from packed
        const char* text;
    } cases[] = {
        {2, 14, 3, 0x2E000003, true, {2, 14, 3}, "2.14.3"},
        {2, 15, 3, 0x2F020F03, false, {2, 15, 3}, "2.15.3"},
        {1, 2, 0x123456, 0x12123456, true, {1, 2, 0x123456}, "1.2.1193046"},  // legacy patch: all 24 bits
        {0, 0, 0, 0x00000000, true, {0, 0, 0}, "0.0.0"},
        {3, 0, 1, 0x2F030001, false, {3, 0, 1}, "3.0.1"},
        {255, 255, 255, 0x2FFFFFFF, false, {255, 255, 255}, "255.255.255"},
        {0x102, 20, 1, 0x2F021401, false, {2, 20, 1}, "2.20.1"},  // major judged by its low 8 bits
    };
    for (const Case& c : cases) {
        uint32_t v = vVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(v, c.packed) << c.text;
        EXPECT_EQ(vVersion_IsLegacyFormat(v), c.legacy) << c.text;
        EXPECT_EQ(vVersion_ParseMajor(c.packed), c.parsed[0]) << c.text;
        EXPECT_EQ(vVersion_ParseMinor(c.packed), c.parsed[1]) << c.text;
        EXPECT_EQ(vVersion_ParsePatch(c.packed), c.parsed[2]) << c.text;
        char text[32];
        // The return value is the length of the full text, like snprintf.
        EXPECT_EQ(vVersion_ParseString(v, text, sizeof text), static_cast<int>(std::string(c.text).size()));
        EXPECT_STREQ(text, c.text);
    }
}

// Every value below 0x2F000000 is legacy, 0x2F000000 itself is not.
TEST(vVersion, LegacyFormatBoundary) {
    EXPECT_TRUE(vVersion_IsLegacyFormat(0x1FFFFFFF));
    EXPECT_TRUE(vVersion_IsLegacyFormat(0x2EFFFFFF));
    EXPECT_FALSE(vVersion_IsLegacyFormat(0x2F000000));
    EXPECT_FALSE(vVersion_IsLegacyFormat(0x30000000));
}

// Four bytes hold "2.1" and the terminator while the result still gives 6, the length of "2.15.3";
// a null buffer only measures.
TEST(vVersion, ParseStringTruncatesSafely) {
    char small[4] = "xxx";
    EXPECT_EQ(vVersion_ParseString(0x2F020F03, small, sizeof small), 6);
    EXPECT_STREQ(small, "2.1");
    EXPECT_EQ(vVersion_ParseString(0x2F020F03, nullptr, 10), 6);
}

// Comparison goes major, then minor, then patch, on full values: minor 256 is not cut to a byte,
// so 2.256.0 is at least 2.0.0 and 2.0.0 is below 2.256.1.
TEST(vVersion, IsAtLeastCompare) {
    struct Case {
        uint32_t a[3], b[3];
        bool atLeast;
    } cases[] = {
        {{2, 10, 8}, {2, 10, 8}, true},  {{2, 10, 8}, {2, 11, 0}, false},  {{2, 10, 8}, {1, 99, 99}, true},
        {{2, 10, 8}, {2, 10, 9}, false}, {{3, 0, 0}, {2, 255, 255}, true}, {{2, 256, 0}, {2, 0, 0}, true},
        {{2, 0, 0}, {2, 256, 1}, false}, {{0, 0, 0}, {0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.atLeast)
            << c.a[0] << "." << c.a[1] << "." << c.a[2] << " vs " << c.b[0] << "." << c.b[1] << "." << c.b[2];
    }
    // These compare against the library's own version, so they move together with LibraryVersion.
    EXPECT_TRUE(vVersion_IsAtLeast(2, 10, 8));
    EXPECT_FALSE(vVersion_IsAtLeast(2, 10, 9));
}

// Names match case-sensitively, and null is no feature. The list is returned for the caller to
// release through DestroyFeatureList, which sets the pointer to null.
TEST(vVersion, Features) {
    EXPECT_TRUE(vVersion_HasFeature("VERSION"));
    EXPECT_FALSE(vVersion_HasFeature("version"));
    EXPECT_FALSE(vVersion_HasFeature("Helixport2-Discovery"));
    EXPECT_FALSE(vVersion_HasFeature(nullptr));
    char* list = vVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    vVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
    vVersion_DestroyFeatureList(&list);  // harmless twice
}
