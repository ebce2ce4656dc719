// The packet log's circular record buffer.

#include "common/vPacketDebug.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Pops the oldest record into a 256-byte buffer and returns its bytes. Any error, including an
// empty log, gives an empty vector, so callers can compare the result with an expected payload
// directly.
Bytes sTake(vPacketLog* log, uint8_t* direction) {
    uint8_t buffer[256];
    uint32_t length = sizeof buffer;
    if (vPacketLog_Get(log, direction, &length, buffer) != vErrNone) return {};
    return Bytes(buffer, buffer + length);
}

// Each record costs its payload plus two bytes, as the notes below count. After the first two
// records 6 + 7 = 13 of 16 bytes are used, so the third record's 8 bytes fit only once the first
// record is dropped, leaving 15 bytes used and the third record running past the buffer's end.
TEST(PacketLog, DropsOldestRecordsToMakeRoomAndWrapsAround) {
    vPacketLog* log = vPacketLog_Create(16);
    ASSERT_NE(log, nullptr);
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8, 9}, c[] = {10, 11, 12, 13, 14, 15};
    ASSERT_EQ(vPacketLog_Put(log, 1, sizeof a, a), vErrNone);  // 6 bytes
    ASSERT_EQ(vPacketLog_Put(log, 2, sizeof b, b), vErrNone);  // 7 bytes: 13 of 16 used
    ASSERT_EQ(vPacketLog_Put(log, 1, sizeof c, c), vErrNone);  // 8 bytes: the first record goes
    uint8_t direction = 0;
    EXPECT_EQ(sTake(log, &direction), Bytes(b, b + sizeof b));
    EXPECT_EQ(direction, 2);
    EXPECT_EQ(sTake(log, &direction), Bytes(c, c + sizeof c));  // stored across the end of the buffer
    EXPECT_EQ(direction, 1);
    uint32_t length = 8;
    // An empty log answers vErrNotFound even when the buffer pointer is null.
    EXPECT_EQ(vPacketLog_Get(log, &direction, &length, nullptr), vErrNotFound);
    EXPECT_EQ(vPacketLog_Used(log), 0u);
    vPacketLog_Destroy(&log);
    EXPECT_EQ(log, nullptr);
}

TEST(PacketLog, RefusesWhatCannotFitAndKeepsARecordForALargerBuffer) {
    vPacketLog* log = vPacketLog_Create(8);
    ASSERT_NE(log, nullptr);
    const uint8_t big[7] = {}, small[3] = {1, 2, 3};
    // A 7-byte payload needs 9 bytes, more than the whole capacity of 8, so it is refused rather
    // than evicting records. A declared length of 300 gets vErrSize instead of vErrOverrun.
    EXPECT_EQ(vPacketLog_Put(log, 1, sizeof big, big), vErrOverrun);
    EXPECT_EQ(vPacketLog_Put(log, 1, 300, big), vErrSize);
    ASSERT_EQ(vPacketLog_Put(log, 3, sizeof small, small), vErrNone);
    uint8_t direction = 0, buffer[8];
    uint32_t length = 2;
    // A buffer that is too small leaves the record queued and reports the needed length, 3, so a
    // retry with 8 bytes succeeds.
    EXPECT_EQ(vPacketLog_Get(log, &direction, &length, buffer), vErrOverrun);
    EXPECT_EQ(length, 3u);
    length = sizeof buffer;
    EXPECT_EQ(vPacketLog_Get(log, &direction, &length, buffer), vErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(small, small + 3));
    vPacketLog_Destroy(&log);
    EXPECT_EQ(vPacketLog_Create(2), nullptr);
}

}  // namespace
