/*
 * Tests the UEI helpers: big-endian packing of 16- and 32-bit values, sorting payloads into UEI
 * commands and stream reports, building get and set requests, cutting byte arrays into numbered
 * 24-byte chunks and taking them back in order, and reading replies whose value type follows from
 * their length. Each test builds its packets through packet(), which holds the result of
 * vPacket_CreateWithData in a vPacketPtr, and compares contents through payload(). Request values
 * come from request(), so every request in these tests targets module 0x06 with command 0x10.
 */
#include "common/vUEI.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

using Packet = vPacketPtr;

// The result is held in vPacketPtr so tests can call get(), use -> and test it for null, as the
// request tests do with ASSERT_TRUE.
Packet packet(uint8_t address, std::vector<uint8_t> payload) {
    return Packet(vPacket_CreateWithData(address, static_cast<uint32_t>(payload.size()), payload.data()));
}

// Copies exactly dataSize bytes from data, so a payload compares with EXPECT_EQ against a plain
// byte list.
std::vector<uint8_t> payload(const Packet& p) {
    return {p->data, p->data + p->dataSize};
}

// The = {} start zeroes the value union and every other field, so callers set v.byteVal,
// v.shortVal or v.bytes afterwards and the rest stays zero.
uei request(uint8_t option, uint8_t index, ueiType type = ueiTypeVoid) {
    uei u = {};
    u.module = 0x06;
    u.command = 0x10;
    u.option = option;
    u.specifier = index;
    u.type = type;
    return u;
}

// StoreShort keeps only the low 16 bits: 0xAB1234 is written as 0x12 then 0x34, high byte first.
// Words stored with htonl read back as host values after ModifyIntBuffer, so it turns network
// order into host order in place.
TEST(vUEI, BigEndianValues) {
    uint8_t b[4] = {};
    vUEI_StoreShort(b, 0xAB1234);  // only the low 16 bits
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(vUEI_RetrieveShort(b), 0x1234);
    const uint8_t in[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(vUEI_RetrieveInt(in), 0x01020304u);
    vUEI_StoreInt(b, 0xDEADBEEF);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    uint32_t words[2] = {htonl(0x11223344), htonl(5)};
    vUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 0x11223344u);
    EXPECT_EQ(words[1], 5u);
}

// The table traces the rules: a UEI payload starts with 0x10; a stream report also has at least
// five bytes, 0x40 set in its third byte and 0x40 clear in its second, which is why 0x45 (a get
// request) is no report and the four-byte payload is too short.
TEST(vUEI, PayloadClassification) {
    struct Case {
        std::vector<uint8_t> payload;
        bool uei;
        bool stream;
    } cases[] = {
        {{0x08, 0x01, 0x02}, false, false},              // not a UEI command
        {{0x00, 0x01}, false, false},                    // heartbeat
        {{0xAD}, false, false},                          // link level
        {{0x10, 0x05, 0x40, 0x00, 0x01}, true, true},    // stream report
        {{0x10, 0x05, 0x40, 0x01}, true, false},         // too short for a stream report
        {{0x10, 0x45, 0x40, 0x00, 0x01}, true, false},   // a get request is no report
        {{0x10, 0x05, 0x00, 0x00, 0x01}, true, false},   // no stream flag
        {{0x08, 0x05, 0x40, 0x00, 0x01}, false, false},  // stream flag on a non-UEI command
    };
    // Every case uses address 0x04; isNotUEIPayload must be the exact negation of isUEIPayload,
    // and a failure prints the first payload byte.
    for (const Case& c : cases) {
        Packet p = packet(0x04, c.payload);
        EXPECT_EQ(vUEI_isUEIPayload(p.get()), c.uei) << int(c.payload[0]);
        EXPECT_EQ(vUEI_isNotUEIPayload(p.get()), !c.uei) << int(c.payload[0]);
        EXPECT_EQ(vUEI_isStreamPacket(p.get()), c.stream) << int(c.payload[0]);
    }
    // The two checks treat null differently: as a UEI payload, but never as a stream packet.
    EXPECT_TRUE(vUEI_isUEIPayload(nullptr));
    EXPECT_FALSE(vUEI_isStreamPacket(nullptr));
}

// The expected bytes trace the request layout: 0x10, then the option with 0x40 added for a get or
// 0x80 for a set (0x08 gives 0x48 or 0x88), then 0x20 plus the specifier (2 gives 0x22), then a
// subindex byte when one is given, then the value high byte first for a set.
TEST(vUEI, GetAndSetRequests) {
    struct Case {
        const char* name;
        bool set;
        uei u;
        int subindex;
        std::vector<uint8_t> expected;
    };
    uei byteValue = request(0x08, 2, ueiTypeByte);
    byteValue.v.byteVal = 0x7F;
    uei shortValue = request(0x08, 2, ueiTypeShort);
    shortValue.v.shortVal = 0x1234;
    // With option 0x48 the set request still sends 0x88: the 0x40 of the caller's option is
    // dropped before 0x80 is added.
    uei intValue = request(0x48 /* request bits are replaced */, 0x22, ueiTypeInt);
    intValue.v.intVal = 0x01020304;
    const Case cases[] = {
        {"get", false, request(0x08, 2), vUEI_NO_SUBINDEX, {0x10, 0x48, 0x22}},
        {"get with subindex", false, request(0x08, 2), 9, {0x10, 0x48, 0x22, 0x09}},
        {"call", true, request(0x03, 0), vUEI_NO_SUBINDEX, {0x10, 0x83, 0x20}},
        {"set byte", true, byteValue, vUEI_NO_SUBINDEX, {0x10, 0x88, 0x22, 0x7F}},
        {"set short", true, shortValue, vUEI_NO_SUBINDEX, {0x10, 0x88, 0x22, 0x12, 0x34}},
        {"set int", true, intValue, vUEI_NO_SUBINDEX, {0x10, 0x88, 0x22, 0x01, 0x02, 0x03, 0x04}},
        {"set int with subindex", true, intValue, 1, {0x10, 0x88, 0x22, 0x01, 0x01, 0x02, 0x03, 0x04}},
        {"call with subindex", true, request(0x03, 0), 0, {0x10, 0x83, 0x20, 0x00}},
    };
    // Address 0x06 in every case matches module 0x06 that request() sets.
    for (const Case& c : cases) {
        Packet p(c.set ? vUEI_CreateSetRequest(&c.u, c.subindex) : vUEI_CreateGetRequest(&c.u, c.subindex));
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->address, 0x06) << c.name;
        EXPECT_EQ(payload(p), c.expected) << c.name;
    }
    // A byte-array value cannot go out as one set request, and a null uei gives no packet either.
    uei bytes = request(0x08, 2, ueiTypeBytes);
    EXPECT_EQ(vUEI_CreateSetRequest(&bytes, vUEI_NO_SUBINDEX), nullptr);
    EXPECT_EQ(vUEI_CreateGetRequest(nullptr, vUEI_NO_SUBINDEX), nullptr);
}

// Expected chunk sizes: 0 bytes still make one empty chunk, 25 make 24 and 1, 60 make 24, 24 and
// 12, and 3072 make the largest count, 128 full chunks.
TEST(vUEI, ByteArraysAreCutIntoChunksOf24) {
    struct Case {
        uint32_t length;
        std::vector<uint32_t> chunkSizes;
    } cases[] = {{0, {0}},      {1, {1}},           {24, {24}},
                 {25, {24, 1}}, {60, {24, 24, 12}}, {3072, std::vector<uint32_t>(128, 24)}};
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.length);
        // iota numbers the bytes 0, 1, 2 and on, wrapping at 256, so a chunk sent out of place
        // shows in the reassembled data.
        std::iota(data.begin(), data.end(), 0);
        uei u = request(0x0C, 1, ueiTypeBytes);
        ASSERT_EQ(vUEI_BytesChunkCount(c.length), c.chunkSizes.size()) << c.length;
        std::vector<uint8_t> sent;
        for (uint32_t i = 0; i < c.chunkSizes.size(); ++i) {
            Packet p(vUEI_CreateBytesChunk(&u, data.data(), c.length, i));
            ASSERT_TRUE(p) << c.length << " chunk " << i;
            // Each chunk is four bytes longer than its data: the three header bytes checked next
            // (0x8C is option 0x0C plus 0x80 for a set, 0x21 is 0x20 plus specifier 1) and one
            // byte after the data.
            ASSERT_EQ(p->dataSize, c.chunkSizes[i] + 4);
            EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + 3), (std::vector<uint8_t>{0x10, 0x8C, 0x21}));
            bool last = i + 1 == c.chunkSizes.size();
            EXPECT_EQ(vUEI_getBytesSequence(p.get()), i);
            EXPECT_EQ(vUEI_getBytesContinue(p.get()), !last);
            EXPECT_EQ(vUEI_getBytesFullPacket(p.get()), c.chunkSizes[i] == 24);
            // The data bytes start at offset 3; joined in order over all chunks they must rebuild
            // the input.
            sent.insert(sent.end(), p->data + 3, p->data + 3 + c.chunkSizes[i]);
        }
        EXPECT_EQ(sent, data);
        // An index equal to the chunk count is past the end and gives null.
        EXPECT_EQ(vUEI_CreateBytesChunk(&u, data.data(), c.length, c.chunkSizes.size()), nullptr);
    }
    // 3073 bytes need a 129th chunk, so the count is reported as zero and not even chunk 0 is
    // built.
    std::vector<uint8_t> tooMany(3073);
    uei u = request(0x0C, 1, ueiTypeBytes);
    EXPECT_EQ(vUEI_BytesChunkCount(3073), 0u);
    EXPECT_EQ(vUEI_CreateBytesChunk(&u, tooMany.data(), 3073, 0), nullptr);
}

// Chunk 0 carries 24 data bytes and a trailing 0x80, after which more reads 1; chunk 1 carries
// 0xAA, 0xBB and a trailing 0x01 and is taken as the chunk after 0, after which more reads 0.
// received counts the bytes stored so far in the 30-byte buffer.
TEST(vUEI, ReceivedChunksAreTakenInOrderOnly) {
    uint8_t buffer[30] = {};
    uint32_t received = 0;
    uei u = request(0x0C, 1, ueiTypeBytes);
    u.v.bytes.data = buffer;
    u.v.bytes.capacity = sizeof buffer;
    u.v.bytes.received = &received;

    std::vector<uint8_t> first = {0x10, 0x0C, 0x01};
    for (int i = 0; i < 24; ++i) first.push_back(static_cast<uint8_t>(i));
    first.push_back(0x80);
    Packet chunk0 = packet(0x06, first);
    Packet chunk1 = packet(0x06, {0x10, 0x0C, 0x01, 0xAA, 0xBB, 0x01});

    // Chunk 1 before chunk 0 is refused with vErrNotFound and nothing is stored or counted.
    EXPECT_EQ(vUEI_AcceptBytesChunk(chunk1.get(), &u), vErrNotFound);  // out of order: left alone
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(vUEI_AcceptBytesChunk(chunk0.get(), &u), vErrNone);
    EXPECT_EQ(received, 24u);
    EXPECT_EQ(u.v.bytes.more, 1);
    EXPECT_EQ(vUEI_AcceptBytesChunk(chunk0.get(), &u), vErrNotFound);  // a repeat is not taken twice
    EXPECT_EQ(vUEI_AcceptBytesChunk(chunk1.get(), &u), vErrNone);
    // 24 bytes from chunk 0 plus 2 from chunk 1 give 26, with 0xBB landing at index 25.
    EXPECT_EQ(received, 26u);
    EXPECT_EQ(u.v.bytes.more, 0);
    EXPECT_EQ(buffer[23], 23);
    EXPECT_EQ(buffer[25], 0xBB);

    // A chunk that does not fit is refused whole.
    uint32_t small = 0;
    // The copy shares the buffer but resets the expected chunk to 0 and gets its own counter, so
    // chunk 0 is in order again and only the capacity of 10, below its 24 bytes, makes it fail.
    uei tiny = u;
    tiny.v.bytes.capacity = 10;
    tiny.v.bytes.chunk = 0;
    tiny.v.bytes.received = &small;
    EXPECT_EQ(vUEI_AcceptBytesChunk(chunk0.get(), &tiny), vErrMemory);
    EXPECT_EQ(small, 0u);
    // A payload of just the three header bytes, with no byte after them, is refused as a bad
    // packet.
    Packet stub = packet(0x06, {0x10, 0x0C, 0x01});
    EXPECT_EQ(vUEI_AcceptBytesChunk(stub.get(), &u), vErrPacket);
}

// After the three header bytes, the count of value bytes sets the type: 0 void, 1 byte, 2 short, 4
// int, while 3 gives void with no value. An error reply has 0x80 added to the third byte; its next
// byte becomes both the result and byteVal, and a missing or zero code gives vErrUnknown. Two
// bytes are too short to read at all.
TEST(vUEI, RepliesAreReadByLength) {
    struct Case {
        std::vector<uint8_t> payload;
        vErr result;
        ueiType type;
        uint32_t value;
    } cases[] = {
        {{0x10, 0x08, 0x02}, vErrNone, ueiTypeVoid, 0},
        {{0x10, 0x08, 0x02, 0x7F}, vErrNone, ueiTypeByte, 0x7F},
        {{0x10, 0x08, 0x02, 0x12, 0x34}, vErrNone, ueiTypeShort, 0x1234},
        {{0x10, 0x08, 0x02, 0x01, 0x02, 0x03, 0x04}, vErrNone, ueiTypeInt, 0x01020304},
        {{0x10, 0x08, 0x02, 0x01, 0x02, 0x03}, vErrNone, ueiTypeVoid, 0},  // odd length: no value
        {{0x10, 0x08, 0x82, vErrInvalidOption}, vErrInvalidOption, ueiTypeByte, vErrInvalidOption},
        {{0x10, 0x08, 0x82}, vErrUnknown, ueiTypeByte, 0},        // error reply without a code
        {{0x10, 0x08, 0x82, 0x00}, vErrUnknown, ueiTypeByte, 0},  // error reply saying "none"
        {{0x10, 0x08}, vErrPacket, ueiTypeVoid, 0},
    };
    for (const Case& c : cases) {
        Packet p = packet(0x06, c.payload);
        uei u = {};
        EXPECT_EQ(vUEI_ReadReply(p.get(), &u), c.result) << c.payload.size();
        // On vErrPacket the uei contents are not checked.
        if (c.result == vErrPacket) continue;
        // The module read back matches the 0x06 address the packet was built with.
        EXPECT_EQ(u.module, 0x06);
        EXPECT_EQ(u.type, c.type);
        // Only the union member matching the expected type is read; void compares as 0.
        uint32_t value = c.type == ueiTypeByte    ? u.v.byteVal
                         : c.type == ueiTypeShort ? u.v.shortVal
                         : c.type == ueiTypeInt   ? u.v.intVal
                                                  : 0;
        EXPECT_EQ(value, c.value) << c.payload.size();
    }
}

}  // namespace
