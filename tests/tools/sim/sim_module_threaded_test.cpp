// The simulated module's link protocol, driven by the tests' own raw TCP client.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/vError.h"
#include "sim_client_support.h"

using simtest::Bytes;
using simtest::Connected;
using simtest::Frame;
using simtest::startConnected;
using simtest::uei;

namespace {

// The process id keeps names apart when test processes run at the same time.
std::string tempPath(const char* name) {
    return "/tmp/hxsim_" + std::to_string(getpid()) + "_" + name;
}

// A missing file yields an empty string rather than an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// A sync probe is the two bytes 0xAD 0x00. It is answered with an empty frame to the module's own
// address.
TEST(SimSync, AnswersEachProbeWithItsAddressWhateverTheSplit) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=11,address=6,tcp=127.0.0.1:0,heartbeat-ms=0"}));
    // A stray odd byte first, then six probes one byte at a time.
    s.c.send({0x03});
    for (int i = 0; i < 6; ++i) {
        s.c.send({0xAD});
        s.c.send({0x00});
    }
    for (int i = 0; i < 6; ++i) {
        auto f = s.c.await([](const Frame&) { return true; });
        ASSERT_TRUE(f) << "answer " << i;
        EXPECT_EQ(f->address, 6);
        EXPECT_TRUE(f->payload.empty());
    }
    // Six probes must yield exactly six answers, even with each byte arriving in its own send.
    EXPECT_FALSE(s.c.await([](const Frame&) { return true; }, 200)) << "one answer per probe";
    EXPECT_EQ(s.c.sync(), 6);
}

TEST(SimHeartbeat, SendsHeartbeatsWhileConnectedAndTakesTheHostsReplies) {
    const std::string record = tempPath("hb.jsonl");
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=12,tcp=127.0.0.1:0,heartbeat-ms=50", "--record", record}));
    // A heartbeat is the payload 00 00 sent to address 2.
    auto hb = s.c.await([](const Frame& f) { return f.payload == Bytes{0, 0}; });
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->address, 2);
    // The client answered [02 02 00 02]; a further heartbeat proves the module carried on.
    ASSERT_TRUE(s.c.await([](const Frame& f) { return f.payload == Bytes{0, 0}; }));
    s.sim->stop();
    const std::string text = readFile(record);
    // The record is JSON lines. The host's heartbeat reply shows up as an event, and the module's
    // heartbeat as an outgoing frame.
    EXPECT_NE(text.find("\"event\":\"heartbeat-reply\",\"detail\":\"2\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"dir\":\"out\",\"address\":2,\"payload\":\"0000\""), std::string::npos);
    unlink(record.c_str());
}

TEST(SimSystemEntity, RepliesAndErrorReplies) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module",
                           "serial=0A1B2C3D,address=4,model=0x15,build=1234,version=2.15.3,tcp=127.0.0.1:0,"
                           "heartbeat-ms=0,system.12=4990000"}));
    // sync returns the address that answers the probe, here the configured address 4.
    ASSERT_EQ(s.c.sync(), 4);
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // A reply echoes the entity and flips bit 0x40 of the option byte: get 0x48 answers 0x08, and
    // set 0x84 answers 0xC4. Next comes a status byte, 0 or 0x80-based on error. Multi-byte values
    // are big-endian: system.12=4990000 reads back as 00 4C 24 30, and build 1234 as 00 00 04 D2.
    const Case cases[] = {
        {"get model", uei(3, 0x48), {3, 8, 0, 0x15}},
        {"get serial", uei(3, 0x49), {3, 9, 0, 0x0A, 0x1B, 0x2C, 0x3D}},
        {"get version", uei(3, 0x47), {3, 7, 0, 0x2F, 0x02, 0x0F, 0x03}},
        {"get module address", uei(3, 0x41), {3, 1, 0, 4}},
        {"configured value", uei(3, 0x4C), {3, 12, 0, 0x00, 0x4C, 0x24, 0x30}},
        {"set LED acks", uei(3, 0x84, {7}), {3, 0xC4, 0}},
        {"LED reads back as on", uei(3, 0x44), {3, 4, 0, 1}},
        {"set power limit (32 bits)", uei(3, 0xA2, {0, 0, 0x30, 0x39}), {3, 0xE2, 0}},
        {"power limit reads back", uei(3, 0x62), {3, 34, 0, 0, 0, 0x30, 0x39}},
        {"unknown option", uei(3, 0x7F), {3, 0x3F, 0x80, vErrInvalidOption}},
        {"unknown index", uei(3, 0x48, {}, 1), {3, 8, 0x81, vErrIndexRange}},
        {"set of a get-only option", uei(3, 0x88, {5}), {3, 0xC8, 0x80, vErrPermission}},
        {"get of a set-only option", uei(3, 0x54), {3, 20, 0x80, vErrPermission}},
        {"set with a short value", uei(3, 0xA2, {1}), {3, 0xE2, 0x80, vErrShortCommand}},
        {"unknown entity", uei(0x10, 0x48), {0x10, 8, 0x80, vErrInvalidEntity}},
        {"build query", {0x49, 0xFF}, {0x49, 0xFF, 0, 0, 0x04, 0xD2}},
        {"echo", {23, 1, 2, 3}, {23, 1, 2, 3}},
        {"introspection: has get of model", {73, 1, 3, 8, 0, 0x40}, {73, 1, 3, 8, 0, 0}},
        {"introspection: no set of model", {73, 1, 3, 8, 0, 0x80}, {73, 1, 3, 8, 0, vErrPermission}},
        {"introspection: unknown entity", {73, 1, 9, 1, 0, 0x40}, {73, 1, 9, 1, 0, vErrInvalidEntity}},
        {"introspection: class quantity", {73, 4, 3}, {73, 4, 3, 1}},
        {"introspection: absent class", {73, 4, 0x10}, {73, 4, 0x10, 0}},
        {"I2C write to an empty bus", {8, 0, 6, 2, 3, 0, 0}, {8, 0, 6, 0, 0x80 | vErrNotFound}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        s.c.sendFrame(4, k.request);
        auto f = s.c.await([](const Frame&) { return true; });
        ASSERT_TRUE(f);
        EXPECT_EQ(f->address, 4);
        EXPECT_EQ(f->payload, k.reply);
    }
    // Frames for other addresses are not for this module.
    s.c.sendFrame(2, uei(3, 0x48));
    // The module sits at address 4, so a frame to address 2 gets no reply.
    EXPECT_FALSE(s.c.await([](const Frame&) { return true; }, 200));
}

TEST(SimByteArrays, NameTravelsInChunksBothWays) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=13,tcp=127.0.0.1:0,heartbeat-ms=0,name=Bench"}));
    ASSERT_EQ(s.c.sync(), 2);

    auto get = s.c.request(2, uei(3, 0x60), {3, 32});
    ASSERT_TRUE(get);
    // A get returns the data followed by a sequence byte. 0x00 means chunk 0 and no more to come.
    EXPECT_EQ(get->payload, (Bytes{3, 32, 0, 'B', 'e', 'n', 'c', 'h', 0x00}));

    Bytes name(50);
    for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('a' + i % 26);
    // Three chunks: 24, 24 and 2 bytes; only the last is acknowledged.
    for (size_t pos = 0, seq = 0; pos < name.size(); pos += 24, ++seq) {
        size_t k = std::min<size_t>(24, name.size() - pos);
        Bytes chunk = uei(3, 0xA0, Bytes(name.begin() + pos, name.begin() + pos + k));
        chunk.push_back(uint8_t(seq | (pos + k < name.size() ? 0x80 : 0)));
        s.c.sendFrame(2, chunk);
    }
    auto ack = s.c.awaitPrefix({3, 0xE0});
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, (Bytes{3, 0xE0, 0}));
    EXPECT_FALSE(s.c.awaitPrefix({3}, 100)) << "one acknowledgement for the whole array";

    s.c.sendFrame(2, uei(3, 0x60));
    Bytes got;
    for (uint8_t seq = 0;; ++seq) {
        auto chunk = s.c.awaitPrefix({3, 32});
        ASSERT_TRUE(chunk);
        ASSERT_GE(chunk->payload.size(), 4u);
        EXPECT_EQ(chunk->payload.back() & 0x7F, seq);
        // The data of each chunk lies between the three header bytes and the trailing sequence
        // byte.
        got.insert(got.end(), chunk->payload.begin() + 3, chunk->payload.end() - 1);
        if (!(chunk->payload.back() & 0x80)) break;
    }
    EXPECT_EQ(got, name);

    // A chunk out of sequence is refused; an empty array is one chunk with no data.
    s.c.sendFrame(2, Bytes{3, 0xA0, 0x20, 'x', 0x81});
    auto err = s.c.awaitPrefix({3, 0xE0});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->payload, (Bytes{3, 0xE0, 0x80, vErrPacket}));
    // An empty array is written as a single last chunk with no data.
    ASSERT_TRUE(s.c.request(2, Bytes{3, 0xA0, 0x20, 0x00}, {3, 0xE0}));
    auto empty = s.c.request(2, uei(3, 0x60), {3, 32});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->payload, (Bytes{3, 32, 0, 0x00}));
}

TEST(SimStoreSlots, WrittenSlotReadsBackAndErrorsCarryTheirCode) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(startConnected(s, {"--module", "serial=14,tcp=127.0.0.1:0,heartbeat-ms=0"}));
    ASSERT_EQ(s.c.sync(), 2);

    // Store 0 slot 2 reports a capacity of 0x1000, or 4096 bytes.
    auto cap = s.c.request(2, {4, 1, 0, 2}, {4, 1});
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->payload, (Bytes{4, 1, 0, 2, 0x10, 0x00}));
    auto open = s.c.request(2, {4, 4, 0, 2}, {4, 4});
    ASSERT_TRUE(open);
    ASSERT_EQ(open->payload.size(), 5u);
    // The open reply carries the write handle in its fifth byte. Later writes and the close refer
    // to the store by this handle.
    const uint8_t h = open->payload[4];
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    // 40 bytes go out as writes of 25 and 15.
    for (size_t pos = 0; pos < data.size(); pos += 25) {
        Bytes req{4, 7, h};
        size_t k = std::min<size_t>(25, data.size() - pos);
        req.insert(req.end(), data.begin() + pos, data.begin() + pos + k);
        uint8_t sum = 0;
        for (size_t i = 0; i < k; ++i) sum = uint8_t(sum + data[pos + i]);
        auto w = s.c.request(2, req, {4, 7});
        ASSERT_TRUE(w);
        // Each write is acknowledged with the 8-bit sum of its data bytes, wrapping at 256.
        EXPECT_EQ(w->payload, (Bytes{4, 7, h, sum}));
    }
    auto closed = s.c.request(2, {4, 8, h}, {4, 8});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->payload, (Bytes{4, 8, h, 0}));

    auto size = s.c.request(2, {4, 2, 0, 2}, {4, 2});
    ASSERT_TRUE(size);
    // The slot size reads back as the 40 bytes written, in two big-endian bytes.
    EXPECT_EQ(size->payload, (Bytes{4, 2, 0, 2, 0, 40}));
    auto ropen = s.c.request(2, {4, 3, 0, 2}, {4, 3});
    ASSERT_TRUE(ropen);
    const uint8_t r = ropen->payload[4];
    Bytes back;
    // Reads repeat until all 40 bytes are back, so the test does not depend on the module's read
    // chunk size.
    while (back.size() < data.size()) {
        auto chunk = s.c.request(2, {4, 6, r}, {4, 6});
        ASSERT_TRUE(chunk);
        ASSERT_GT(chunk->payload.size(), 3u);
        back.insert(back.end(), chunk->payload.begin() + 3, chunk->payload.end());
    }
    EXPECT_EQ(back, data);
    ASSERT_TRUE(s.c.request(2, {4, 8, r}, {4, 8}));

    // Error replies set 0x80 on the command byte, turning 1 into 0x81 and 6 into 0x86, and end
    // with the error code.
    auto badStore = s.c.request(2, {4, 1, 9, 0}, {4, 0x81});
    ASSERT_TRUE(badStore);
    EXPECT_EQ(badStore->payload, (Bytes{4, 0x81, 9, 0, vErrIndexRange}));
    auto badHandle = s.c.request(2, {4, 6, 200}, {4, 0x86});
    ASSERT_TRUE(badHandle);
    EXPECT_EQ(badHandle->payload, (Bytes{4, 0x86, 200, vErrParam}));
}

TEST(SimRouter, BusModulesAnswerThroughTheRouterOnlyWhileRouted) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(startConnected(
        s, {"--module", "serial=0000A000,tcp=127.0.0.1:0,heartbeat-ms=0", "--bus-module",
            "serial=0000A004,address=4,build=44", "--bus-module", "serial=0000A00A,address=10,build=110"}));
    ASSERT_EQ(s.c.sync(), 2);

    // An I2C write probe reaches the bus modules at 4 and 10. Address 6 has none and answers with
    // 0x80 | vErrNotFound.
    for (uint8_t a : {4, 6, 10}) {
        auto ack = s.c.request(2, {8, 0, a, 2, 3, 0, 0}, {8, 0, a, 0});
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->payload[4], a == 6 ? 0x80 | vErrNotFound : 0) << "bus address " << int(a);
    }
    s.c.sendFrame(4, uei(3, 0x49));
    EXPECT_FALSE(s.c.awaitPrefix({3, 9}, 300)) << "not routed yet";

    auto routed = s.c.request(2, uei(3, 0x94, {1}), {3, 0xD4});
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->payload, (Bytes{3, 0xD4, 0}));
    struct Expect {
        uint8_t address;
        Bytes serial;
        uint8_t build;
    };
    for (const Expect& e : {Expect{4, {0, 0, 0xA0, 0x04}, 44}, Expect{10, {0, 0, 0xA0, 0x0A}, 110}}) {
        auto serial = s.c.request(e.address, uei(3, 0x49), {3, 9});
        ASSERT_TRUE(serial);
        // A routed reply comes back under the bus module's own address, not the router's.
        EXPECT_EQ(serial->address, e.address);
        Bytes want{3, 9, 0};
        want.insert(want.end(), e.serial.begin(), e.serial.end());
        EXPECT_EQ(serial->payload, want);
        auto router = s.c.request(e.address, uei(3, 0x42), {3, 2});
        ASSERT_TRUE(router);
        // A bus module reports the router's address, 2.
        EXPECT_EQ(router->payload, (Bytes{3, 2, 0, 2}));
        auto build = s.c.request(e.address, {0x49, 0xFF}, {0x49, 0xFF});
        ASSERT_TRUE(build);
        EXPECT_EQ(build->payload, (Bytes{0x49, 0xFF, 0, 0, 0, e.build}));
    }

    ASSERT_TRUE(s.c.request(2, uei(3, 0x94, {0}), {3, 0xD4}));
    s.c.sendFrame(4, uei(3, 0x49));
    EXPECT_FALSE(s.c.awaitPrefix({3, 9}, 300)) << "routing switched off";
}

// Random frames for every command the module knows (restarts left out) and noise between them: the
// module keeps answering.
TEST(SimRobustness, RandomFramesAndNoiseLeaveTheModuleAnswering) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(startConnected(
        s, {"--module", "serial=15,tcp=127.0.0.1:0,heartbeat-ms=0", "--bus-module", "serial=16,address=4"}));
    // A fixed seed makes the random stream the same on every run.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // This is a 32-bit linear congruential step. Bits 16 to 23 are taken as the next byte.
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    const uint8_t commands[] = {0, 3, 4, 8, 23, 73, 0x5F, 0x10, 1, 2};
    Bytes stream;
    for (int i = 0; i < 3000; ++i) {
        // About one draw in eight emits a single noise byte instead of a frame.
        if (next() % 8 == 0) {
            stream.push_back(next());  // noise
            continue;
        }
        Bytes payload{commands[next() % std::size(commands)]};
        // Each payload is a command byte followed by 0 to 27 random bytes.
        const size_t n = next() % 28;
        for (size_t k = 0; k < n; ++k) payload.push_back(next());
        // These two rewrites keep out the restarts that the note above excludes. Sub-commands 2
        // and 6 of 0x5F become 4, and option 11 of entity 3 becomes 0x48.
        if (payload[0] == 0x5F && payload.size() > 1 && (payload[1] == 2 || payload[1] == 6)) payload[1] = 4;
        if (payload[0] == 3 && payload.size() > 1 && (payload[1] & 0x3F) == 11) payload[1] = 0x48;
        // One frame in three goes to address 4, the bus module, and the rest to address 2.
        stream.push_back(next() % 3 == 0 ? 4 : 2);
        stream.push_back(uint8_t(payload.size()));
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    s.c.send(stream);
    // The long sync timeout gives the module time to work through the whole stream before its
    // probe answer is due.
    ASSERT_EQ(s.c.sync(3000), 2);
    auto model = s.c.request(2, uei(3, 0x48), {3, 8, 0});
    ASSERT_TRUE(model);
    EXPECT_EQ(model->payload.size(), 4u);
}
