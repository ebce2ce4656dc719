// One test per injected fault kind (drop-reply over a table of request kinds).

#include <gtest/gtest.h>

#include "common/vError.h"
#include "sim_client_support.h"
#include "sim_upgrade_support.h"
#include "tools/sim/FirmwareImage.h"

using namespace simtest;

namespace {

/// A module with `fault` (and no heartbeats), connected; not synced (sync requests count for faults).
void start(Connected& k, const std::string& fault) {
    // Every module here runs on an ephemeral TCP port with heartbeats off and restarts 50 ms
    // apart. The fault text is appended as the last option.
    startConnected(k, {"--module", "serial=31,tcp=127.0.0.1:0,heartbeat-ms=0,restart-ms=50,fault=" + fault});
}

}  // namespace

// For each request kind, the fault drop-reply:KIND:2 must leave requests 1 and 3 answered and only
// request 2 unanswered. Requests of other kinds are not counted.
TEST(SimFaults, DropReplyDropsOnlyTheNthRequestOfItsKind) {
    const uint32_t ram = hxfw::kLoaderLoadAddress;
    struct Case {
        const char* kind;
        uint8_t address;
        Bytes request;
        Bytes prefix;
    };
    // Each case gives the frame address, the request payload and the reply prefix to wait for. A
    // sync probe is a frame to 0xAD with no payload, and its empty prefix matches any reply.
    const Case cases[] = {
        {"sync", 0xAD, {}, {}},
        {"uei", 2, uei(3, 0x48), {3, 8}},
        {"build", 2, {0x49, 0xFF}, {0x49, 0xFF}},
        {"introspect", 2, {73, 4, 3}, {73, 4}},
        {"echo", 2, {23, 9}, {23}},
        {"i2c", 2, {8, 0, 4, 0, 0}, {8, 0, 4, 0}},
        {"slot", 2, {4, 1, 0, 0}, {4, 1}},
        {"init", 2, {0x5F, 0}, {0x5F, 0}},
        {"prepare", 2, {0x5F, 3, 0, uint8_t(ram >> 24), 0, 0, 0}, {0x5F, 7}},
        {"sum", 2, {0x5F, 4}, {0x5F, 7}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.kind);
        // A fresh simulator per kind keeps each fault's counter at zero.
        Connected k;
        start(k, std::string("drop-reply:") + t.kind + ":2");
        for (int n = 1; n <= 3; ++n) {
            k.c.sendFrame(t.address, t.request);
            // Only the dropped request gets the short 200 ms wait, because its reply can be
            // confirmed absent only by timing out.
            auto reply = k.c.awaitPrefix(t.prefix, n == 2 ? 200 : 1000);
            EXPECT_EQ(reply.has_value(), n != 2) << "request " << n;
        }
    }
}

TEST(SimFaults, DropReplyLoadDropsTheLoadersAnnouncement) {
    Connected k;
    start(k, "drop-reply:load:1");
    // The loader is still loaded and entered. Only the reply starting 0x5F 2 for the first load is
    // dropped.
    ASSERT_TRUE(loadLoader(k.c, k.port, false));
    EXPECT_FALSE(k.c.awaitPrefix({0x5F, 2}, 300));
    EXPECT_TRUE(k.sim->modules()[0]->inLoader());
}

// Under short-data:2, the second DATA reply reports one byte fewer than was sent, and those bytes
// are not kept. The resend is then counted in full, once: the device sum is 1+2+3+10+20 = 36.
TEST(SimFaults, ShortDataCountIsNotTakenAndTheRepeatCountsOnce) {
    Connected k;
    start(k, "short-data:2");
    ASSERT_TRUE(prepare(k.c, 0, hxfw::kLoaderLoadAddress));
    auto first = k.c.request(2, {0x5F, 1, 1, 2, 3}, {0x5F, 1});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, (Bytes{0x5F, 1, 3}));
    auto shortReply = k.c.request(2, {0x5F, 1, 10, 20}, {0x5F, 1});
    ASSERT_TRUE(shortReply);
    // Two data bytes were sent, and the reply reports 1.
    EXPECT_EQ(shortReply->payload, (Bytes{0x5F, 1, 1})) << "one byte short";
    auto again = k.c.request(2, {0x5F, 1, 10, 20}, {0x5F, 1});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, (Bytes{0x5F, 1, 2}));
    EXPECT_EQ(deviceSum(k.c), 1u + 2 + 3 + 10 + 20);
}

TEST(SimFaults, BadSumAtTheKthSumOnly) {
    Connected k;
    start(k, "bad-sum:2");
    ASSERT_TRUE(prepare(k.c, 0, hxfw::kLoaderLoadAddress));
    for (int n = 1; n <= 3; ++n) {
        uint32_t sum = 0;
        ASSERT_TRUE(sendData(k.c, Bytes(40, uint8_t(n)), &sum));
        // Only the second SUM reply is off, by exactly one. The first and third match the bytes
        // sent.
        EXPECT_EQ(deviceSum(k.c), n == 2 ? sum + 1 : sum) << "SUM " << n;
    }
}

TEST(SimFaults, RefusePrepareEveryOrNth) {
    for (const char* fault : {"refuse-prepare", "refuse-prepare:2"}) {
        SCOPED_TRACE(fault);
        Connected k;
        start(k, fault);
        for (int n = 1; n <= 2; ++n) {
            auto p = prepare(k.c, 0, hxfw::kLoaderLoadAddress);
            ASSERT_TRUE(p);
            // Without a count, every PREPARE is refused. With :2, only the second is.
            const bool refused = std::string(fault) == "refuse-prepare" || n == 2;
            EXPECT_EQ(p->payload[2], refused ? vErrMode : 0) << "PREPARE " << n;
        }
    }
}

TEST(SimFaults, DropLinkAtTheKthFirmwareDataPacket) {
    Connected k;
    start(k, "drop-link:3");
    // The count runs over firmware DATA packets only, so DATA sent while loading the loader leaves
    // it at zero.
    ASSERT_TRUE(loadLoader(k.c, k.port));  // loader DATA packets do not count
    auto p = prepare(k.c, 1, hxfw::kImageBase);
    ASSERT_TRUE(p);
    for (int n = 1; n <= 2; ++n) ASSERT_TRUE(k.c.request(2, {0x5F, 1, 7}, {0x5F, 1}));
    // This is the third firmware DATA packet: the link closes instead of answering.
    k.c.sendFrame(2, {0x5F, 1, 7});
    EXPECT_FALSE(k.c.awaitPrefix({0x5F, 1}, 300));
    EXPECT_TRUE(k.c.awaitClosed(1000));
    ASSERT_TRUE(reconnect(k.c, k.port));
    // Reconnecting shows the module kept its loader state across the dropped link.
    EXPECT_TRUE(k.sim->modules()[0]->inLoader()) << "the link dropped, the loader kept running";
}

TEST(SimFaults, NoReturnAfterLoadOrReboot) {
    struct Case {
        const char* fault;
        uint8_t subCommand;
    };
    // Sub-command 2 is load and 6 is reboot, the requests these faults act on.
    for (const Case& t : {Case{"no-return-load", 2}, Case{"no-return-reboot", 6}}) {
        SCOPED_TRACE(t.fault);
        Connected k;
        start(k, t.fault);
        k.c.sendFrame(2, {0x5F, t.subCommand});
        ASSERT_TRUE(k.c.awaitClosed(1000));
        RawClient again;
        // With restart-ms=50, the 500 ms connect timeout spans ten restart periods.
        EXPECT_FALSE(again.connect(k.port, 500)) << "still away ten restart times later";
        EXPECT_FALSE(k.sim->modules()[0]->present());
    }
}

TEST(SimFaults, LoadReplyThenRestartAfterTheDelay) {
    Connected k;
    start(k, "load-reply:150");
    const int64_t sent = nowMs();
    auto reply = k.c.request(2, {0x5F, 2}, {0x5F, 2});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, (Bytes{0x5F, 2, 0}));
    ASSERT_TRUE(k.c.awaitClosed(2000));
    EXPECT_GE(nowMs() - sent, 140);
    ASSERT_TRUE(reconnect(k.c, k.port));
    EXPECT_TRUE(k.sim->modules()[0]->inLoader());
}

TEST(SimFaults, CorruptOrInsertedByteForcesAResync) {
    struct Case {
        const char* fault;
        bool frameSurvives;  // an inserted byte stands before an intact frame; a corrupt one breaks it
    };
    // Both faults act on the second reply. The corrupt fault breaks it, while the inserted byte
    // stands before an intact frame.
    for (const Case& t : {Case{"corrupt:2", false}, Case{"insert:2", true}}) {
        SCOPED_TRACE(t.fault);
        Connected k;
        start(k, t.fault);
        ASSERT_TRUE(k.c.request(2, {23, 1, 2, 3, 4, 5}, {23}));
        EXPECT_EQ(k.c.strayBytes(), 0u);
        k.c.sendFrame(2, {23, 1, 2, 3, 4, 5});
        auto second = k.c.await([](const Frame& f) { return f.payload == Bytes({23, 1, 2, 3, 4, 5}); }, 300);
        EXPECT_EQ(second.has_value(), t.frameSurvives);
        EXPECT_EQ(k.c.strayBytes(), 1u) << "one byte that cannot start a frame";
        // Either way a sync restores framing, and the next echo comes back whole.
        ASSERT_EQ(k.c.sync(), 2);
        auto after = k.c.request(2, {23, 7}, {23});
        ASSERT_TRUE(after);
        EXPECT_EQ(after->payload, (Bytes{23, 7}));
    }
}

TEST(SimFaults, LatencyDelaysEveryReply) {
    Connected k;
    start(k, "latency:150");
    for (int n = 0; n < 2; ++n) {
        const int64_t sent = nowMs();
        ASSERT_TRUE(k.c.request(2, {23, uint8_t(n)}, {23}));
        // Each request waits at least the 150 ms latency, less 10 ms of slack, so the delay
        // applies to every reply and not just the first.
        EXPECT_GE(nowMs() - sent, 140);
    }
}

TEST(SimFaults, ShortBuildAnswersTheBuildQueryWithFourBytes) {
    Connected k;
    start(k, "short-build");
    k.c.sendFrame(2, {0x49, 0xFF});
    auto reply = k.c.awaitPrefix({0x49, 0xFF});
    ASSERT_TRUE(reply.has_value());
    // A normal build reply carries four build bytes. This one carries only two, the low 16 bits.
    EXPECT_EQ(reply->payload, (Bytes{0x49, 0xFF, 0, 1}));  // the default build 1, low half only
}
