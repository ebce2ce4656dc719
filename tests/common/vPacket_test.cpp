/*
 * Tests the packet assembler, which takes a packet one byte at a time and exposes accessors for
 * its fields. On the wire a packet is an address byte, a length byte and that many payload bytes;
 * vPacket_AddByte checks each byte as it arrives, and vPacket_IsComplete turns true once the
 * declared payload is in. Other cases cover building a complete packet from a buffer, copying,
 * resetting and destroying. They also cover the checks each call makes on its handle, including
 * the marker that separates a created packet from a zeroed struct.
 */
#include "common/vPacket.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Packet = vPacketPtr;

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    return std::vector<uint8_t>(list.begin(), list.end());
}

// Builds the address, the length byte, then length + extra payload bytes counting up from 0x30.
// The extra count pushes bytes past the declared length: (0x06, 3, 1) gives 06 03 30 31 32 33.
std::vector<uint8_t> lengthThenPayload(uint8_t address, int length, int extra = 0) {
    std::vector<uint8_t> wire = {address, static_cast<uint8_t>(length)};
    for (int i = 0; i < length + extra; ++i) wire.push_back(static_cast<uint8_t>(0x30 + i));
    return wire;
}

struct AddByteCase {
    const char* name;
    std::vector<uint8_t> wire;
    vErr lastResult;  // result of feeding the last byte (all earlier bytes succeed)
    bool complete;    // after the last byte
    // Makes gtest print the case name instead of the raw struct bytes in failure messages.
    friend void PrintTo(const AddByteCase& c, std::ostream* os) { *os << c.name; }
};

class AddByte : public testing::TestWithParam<AddByteCase> {};

TEST_P(AddByte, FeedsWireBytes) {
    const AddByteCase& c = GetParam();
    Packet p(vPacket_Create());
    ASSERT_TRUE(p);
    // Every byte but the last must be accepted; the i + 1 < form feeds nothing here for a one-byte
    // wire.
    for (size_t i = 0; i + 1 < c.wire.size(); ++i)
        ASSERT_EQ(vPacket_AddByte(p.get(), c.wire[i]), vErrNone) << i;
    EXPECT_EQ(vPacket_AddByte(p.get(), c.wire.back()), c.lastResult);
    EXPECT_EQ(vPacket_IsComplete(p.get()), c.complete);
}

// The address must be even and nonzero, and the length byte at most 28, so 0x1D (29) is refused.
// After a complete packet, one more byte is vErrOverrun when the payload is full at 28 bytes, but
// vErrPacket when it is shorter, including zero length.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddByte,
    testing::Values(AddByteCase{"ZeroLength", bytes({0x02, 0x00}), vErrNone, true},
                    AddByteCase{"OddAddress", bytes({0x03}), vErrPacket, false},
                    AddByteCase{"ZeroAddress", bytes({0x00}), vErrPacket, false},
                    AddByteCase{"LengthTooLarge", bytes({0x04, 0x1D}), vErrPacket, false},
                    AddByteCase{"FullPayload", lengthThenPayload(0x04, 28), vErrNone, true},
                    AddByteCase{"ByteAfterFullPayload", lengthThenPayload(0x04, 28, 1), vErrOverrun, true},
                    AddByteCase{"ByteAfterShortPacket", lengthThenPayload(0x06, 3, 1), vErrPacket, true},
                    AddByteCase{"ByteAfterZeroLength", bytes({0x02, 0x00, 0x05}), vErrPacket, true},
                    AddByteCase{"PartialPayload", bytes({0x04, 0x03, 0x10, 0x11}), vErrNone, false}),
    [](const testing::TestParamInfo<AddByteCase>& info) { return info.param.name; });

TEST(vPacket, AssembledPacketCarriesAddressAndPayload) {
    Packet p(vPacket_Create());
    for (uint8_t b : {0x0A, 0x03, 0x10, 0x45, 0x21}) ASSERT_EQ(vPacket_AddByte(p.get(), b), vErrNone);
    uint8_t cmd = 0, option = 0, index = 0;
    EXPECT_EQ(p->address, 0x0A);
    // The command is payload byte 0 unchanged. The option and index come from bytes 1 and 2 with
    // high bits cleared: 0x45 gives 0x05 and 0x21 gives 0x01.
    EXPECT_EQ(vPacket_GetCmd(p.get(), &cmd), vErrNone);
    EXPECT_EQ(vPacket_GetOption(p.get(), &option), vErrNone);
    EXPECT_EQ(vPacket_GetIndex(p.get(), &index), vErrNone);
    EXPECT_EQ(cmd, 0x10);
    EXPECT_EQ(option, 0x05);  // request bits masked off
    EXPECT_EQ(index, 0x01);   // flag bits masked off
}

TEST(vPacket, RejectedBytesLeaveThePacketUnchanged) {
    // A rejected byte must not count: the next good byte still lands in its proper place.
    Packet p(vPacket_Create());
    EXPECT_EQ(vPacket_AddByte(p.get(), 0x03), vErrPacket);
    // received stays 0 after the rejected odd address, so the later 0x04 is taken as the address.
    EXPECT_EQ(p->received, 0);
    for (uint8_t b : {0x04, 0x01, 0x77}) ASSERT_EQ(vPacket_AddByte(p.get(), b), vErrNone);
    EXPECT_TRUE(vPacket_IsComplete(p.get()));
    EXPECT_EQ(p->data[0], 0x77);
}

TEST(vPacket, FeedingOnAfterOverrunNeverWritesOutsideThePayload) {
    Packet p(vPacket_Create());
    for (uint8_t b : lengthThenPayload(0x04, 28)) ASSERT_EQ(vPacket_AddByte(p.get(), b), vErrNone);
    // Each byte after the 28-byte payload is refused. The marker and address checked afterwards
    // show that 600 extra bytes changed neither.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(vPacket_AddByte(p.get(), 0xEE), vErrOverrun) << i;
    EXPECT_EQ(p->marker, vPACKET_MARKER);
    EXPECT_EQ(p->address, 0x04);
    EXPECT_TRUE(vPacket_IsComplete(p.get()));
}

TEST(vPacket, ResetMakesRoomForTheNextPacket) {
    Packet p(vPacket_Create());
    for (uint8_t b : {0x04, 0x01, 0x77}) vPacket_AddByte(p.get(), b);
    EXPECT_EQ(vPacket_Reset(p.get()), vErrNone);
    // Reset clears the address and payload and leaves the packet waiting for a fresh address byte.
    EXPECT_FALSE(vPacket_IsComplete(p.get()));
    EXPECT_EQ(p->address, 0);
    EXPECT_EQ(p->data[0], 0);
    EXPECT_EQ(vPacket_AddByte(p.get(), 0x06), vErrNone);
}

TEST(vPacket, CreateWithData) {
    const uint8_t data[29] = {1, 2, 3};
    struct Case {
        uint32_t length;
        const uint8_t* data;
        bool created;
    } cases[] = {{29, data, false}, {0, nullptr, false}, {0x101, data, false},
                 {0, data, true},   {3, data, true},     {28, data, true}};
    // Lengths 29 and 0x101 exceed the 28-byte payload and are refused, as is a null data pointer
    // even for length 0. Zero length with a non-null pointer builds an empty complete packet.
    for (const Case& c : cases) {
        Packet p(vPacket_CreateWithData(0x08, c.length, c.data));
        ASSERT_EQ(p != nullptr, c.created) << c.length;
        if (!p) continue;
        EXPECT_TRUE(vPacket_IsComplete(p.get()));
        EXPECT_EQ(p->address, 0x08);
        EXPECT_EQ(p->dataSize, c.length);
        EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->dataSize),
                  std::vector<uint8_t>(data, data + c.length));
    }
}

TEST(vPacket, CopyIsIndependent) {
    const uint8_t data[] = {0x10, 0x20};
    Packet p(vPacket_CreateWithData(0x02, 2, data));
    // The copy keeps its own payload: writing the original afterwards leaves the copy's first byte
    // at 0x10.
    Packet copy(vPacket_Copy(p.get()));
    ASSERT_TRUE(copy);
    p->data[0] = 0x99;
    EXPECT_EQ(copy->data[0], 0x10);
    EXPECT_EQ(copy->dataSize, 2);
    EXPECT_TRUE(vPacket_IsComplete(copy.get()));
}

TEST(vPacket, InvalidPacketsAreRefused) {
    vPacket forged = {};  // no marker
    uint8_t out = 0;
    // A zeroed struct without the marker is refused like null: mutators answer vErrParam and
    // getters answer vErrPacket.
    EXPECT_EQ(vPacket_AddByte(&forged, 0x02), vErrParam);
    EXPECT_EQ(vPacket_AddByte(nullptr, 0x02), vErrParam);
    EXPECT_EQ(vPacket_Reset(&forged), vErrParam);
    EXPECT_EQ(vPacket_GetCmd(&forged, &out), vErrPacket);
    EXPECT_EQ(vPacket_GetCmd(nullptr, &out), vErrPacket);
    EXPECT_FALSE(vPacket_IsComplete(nullptr));
    EXPECT_EQ(vPacket_Copy(&forged), nullptr);

    Packet p(vPacket_CreateWithData(0x02, 0, &out));
    // A null output is a parameter error, while a payload too short for the requested byte is a
    // packet error. GetCmd needs one byte, GetOption two and GetIndex three.
    EXPECT_EQ(vPacket_GetCmd(p.get(), nullptr), vErrParam);
    EXPECT_EQ(vPacket_GetCmd(p.get(), &out), vErrPacket);  // empty payload
    const uint8_t two[] = {1, 2};
    Packet shortPacket(vPacket_CreateWithData(0x02, 2, two));
    EXPECT_EQ(vPacket_GetOption(shortPacket.get(), &out), vErrNone);
    EXPECT_EQ(vPacket_GetIndex(shortPacket.get(), &out), vErrPacket);
}

TEST(vPacket, DestroyClearsTheHandle) {
    vPacket* p = vPacket_Create();
    EXPECT_EQ(vPacket_Destroy(&p), vErrNone);
    EXPECT_EQ(p, nullptr);
    // Destroy nulls the handle, so a second call sees null and returns vErrParam.
    EXPECT_EQ(vPacket_Destroy(&p), vErrParam);
    EXPECT_EQ(vPacket_Destroy(nullptr), vErrParam);
}

}  // namespace
