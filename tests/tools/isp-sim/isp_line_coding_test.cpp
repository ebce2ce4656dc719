// The ISP line coding (checked against the ROM simulator's own decoder) and the flash sector
// arithmetic, as tables.

#include <gtest/gtest.h>

#include <string.h>

#include <numeric>
#include <string>
#include <vector>

#include "tools/isp-sim/IspRom.h"
#include "updater/NXPFlashSectors.h"
#include "updater/NXPLineCoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case goes through the updater's encoder, which must return the byte count and produce the
// expected line. The simulator's decoder must then turn that line back into the same bytes, so
// both sides agree on one coding.
TEST(NXPLineCoding, EncodesAndDecodesLines) {
    struct Case {
        Bytes data;
        std::string line;
    } cases[] = {
        {{0x43, 0x61, 0x74}, "#0V%T"},
        {{0x00}, "!````"},
        {{0x00, 0x00, 0x00, 0x04}, "$````!```"},
    };
    // 96 characters fit the longest line built here: 45 bytes give 61 characters (checked below)
    // plus the terminator.
    char line[96];
    for (const Case& c : cases) {
        EXPECT_EQ(NXPLineCoding::uuencode(line, c.data.data(), unsigned(c.data.size())), c.data.size());
        EXPECT_EQ(std::string(line), c.line);
        // The device side's own decoder reads it back.
        Bytes back;
        ASSERT_TRUE(hxisp::uuDecodeLine(line, &back));
        EXPECT_EQ(back, c.data);
    }
    // The values run 200, 201, … and wrap past 255 as uint8_t. 45 bytes is a full line: one length
    // character plus four characters per three bytes, 1 + 15·4 = 61.
    Bytes full(45);
    std::iota(full.begin(), full.end(), 200);
    EXPECT_EQ(NXPLineCoding::uuencode(line, full.data(), 45), 45u);
    EXPECT_EQ(strlen(line), 61u);

    // Both zero characters decode as zero; a line announcing more than the room stores nothing.
    struct Decode {
        const char* line;
        unsigned room, result;
        Bytes data;
    } decodes[] = {
        {"$````!```", 4, 4, {0x00, 0x00, 0x00, 0x04}},
        {"$    !   ", 4, 4, {0x00, 0x00, 0x00, 0x04}},
        {"$````!```", 3, 0, {}},
        {"#0V%T", 8, 3, {0x43, 0x61, 0x74}},
    };
    for (const Decode& d : decodes) {
        // The buffer is pre-filled with the marker 0xEE so the checks after the call can see
        // whether uudecode wrote more than it reported.
        unsigned char out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(NXPLineCoding::uudecode(out, d.room, d.line), d.result) << d.line;
        EXPECT_EQ(Bytes(out, out + d.data.size()), d.data) << d.line;
        // out[d.result] is the first byte past what uudecode reported. For the line that is too
        // long for its room the result is 0, so even out[0] must keep its marker.
        EXPECT_EQ(out[d.result], 0xEE) << d.line << ": only the announced bytes are stored";
    }
}

// The table expects counts to round up to 256, 512, 1024 or 4096 (300 gives 512, 1808 gives 4096),
// and a count above 4096 to come back unchanged (5000 stays 5000).
TEST(NXPFlashSectors, CopyLengthAndSectors) {
    struct Copy {
        unsigned count, length;
    } copies[] = {{1, 256},     {256, 256},   {257, 512},   {300, 512},
                  {1000, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    for (const Copy& c : copies) EXPECT_EQ(NXPFlashSectors::CopyLength(c.count), c.length) << c.count;
    // The expected sectors are 4 KiB each below 0x10000 (0x1000 gives 1, 0xFFFF gives 15) and 32
    // KiB each from there on (0x17FFF is still 16, 0x18000 is 17, 0x7FFFF is 29). Both 0x80000 and
    // 0xFFFFFFFF give 30.
    struct Sector {
        unsigned address, sector;
    } sectors[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const Sector& s : sectors)
        EXPECT_EQ(NXPFlashSectors::SectorFromAddress(s.address), s.sector) << std::hex << s.address;
}

}  // namespace
