// The link engine against a scripted module on loopback TCP: start and route, heartbeats, framing
// errors and resync, the FIFO bound, concurrent waiters, reset and destroy.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ScriptedModule_support.h"
#include "common/packetfifo.h"
#include "common/vLink.h"
#include "common/vLinkManagerInternal.h"
#include "common/vStreamsocket.h"

using linktest::Bytes;
using linktest::ScriptedModule;

namespace {

// Copies a packet's data bytes, without address and length, for comparison with expected bytes.
Bytes sPayload(const vPacket* p) {
    return Bytes(p->data, p->data + p->dataSize);
}

// Filter for vLink_AwaitFirst. It matches a packet whose first data byte equals the byte that ref
// points to. A packet with no data never matches.
uint8_t sCommandIs(const vPacket* p, void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<uint8_t*>(ref);
}

// Reads the incoming FIFO length from the link's registry entry, and gives 0 when the ID has no
// entry.
uint32_t sIncomingLength(uint32_t id) {
    auto entry = helixport::link::sLookupEntryByID(id);
    return entry ? vPacketFifo_GetLength(entry->record->inFifo.load()) : 0;
}

// Total user plus system CPU time of the whole process in seconds, so time used by the link's own
// threads counts too.
double sCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Fixture that opens a link over loopback TCP to a fresh ScriptedModule before each test, and
// destroys it afterwards unless the test already did.
class LinkEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        id_ = vLink_CreateTCPIP(ScriptedModule::loopback(), module_.port());
        ASSERT_NE(id_, 0u);
    }
    void TearDown() override {
        // A successful vLink_Destroy sets the ID to 0, so nothing is left to do for a test that
        // destroyed the link itself.
        if (id_ != 0) vLink_Destroy(&id_);
    }
    // Frames in these tests are written as address, data length, then data. The first two bytes
    // become the packet's first two arguments and the rest its data. The test's own packet is
    // destroyed as soon as vLink_PutPacket returns.
    vErr put(const Bytes& frame) {
        vPacket* p = vPacket_CreateWithData(frame[0], frame[1], frame.data() + 2);
        const vErr err = vLink_PutPacket(id_, p);
        vPacket_Destroy(&p);
        return err;
    }

    ScriptedModule module_;
    uint32_t id_ = 0;
};

TEST_F(LinkEngine, StartsRoutedAndTearsDownOnlyAfterLastUse) {
    EXPECT_EQ(vLink_GetStatus(id_), linkStatusRunning);
    // The first frame the module sees after start is {0xAF, 0x01, 0x01}; the same frame ending in
    // 0x00 goes out at destroy.
    EXPECT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x01}));
    EXPECT_EQ(vLink_Start(id_), vErrNone);  // already running: nothing happens

    // A second create for the same address and port returns the same ID rather than a new link.
    uint32_t again = vLink_CreateTCPIP(ScriptedModule::loopback(), module_.port());
    EXPECT_EQ(again, id_);
    const size_t registered = helixport::link::sRegisteredCount();
    // Destroying one of two handles only drops a use; the link keeps running for the other.
    EXPECT_EQ(vLink_Destroy(&again), vErrNone);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(vLink_GetStatus(id_), linkStatusRunning);

    EXPECT_EQ(vLink_Destroy(&id_), vErrNone);
    // The last Destroy removes the registry entry, leaving one entry fewer than before.
    EXPECT_EQ(helixport::link::sRegisteredCount(), registered - 1);
    // The route-off packet goes out before the threads end.
    EXPECT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x00}));
    uint32_t gone = 12345678;
    // An ID that was never created is rejected by Destroy, GetStatus and AwaitFirst alike.
    EXPECT_EQ(vLink_Destroy(&gone), vErrParam);
    EXPECT_EQ(vLink_GetStatus(12345678), linkStatusInvalid);
    EXPECT_EQ(vLink_AwaitFirst(12345678, drainAll, nullptr, 10), nullptr);
}

TEST_F(LinkEngine, SyncSendsSixProbesAndDrainsTheirSurplusAnswers) {
    ASSERT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x01}));
    // The module answers by hand once every probe of the handshake has arrived.
    module_.setAnswerProbes(false);
    vErr synced = vErrUnknown;
    std::thread sync([&] { synced = vLink_Sync(id_); });
    auto probes = [this] {
        size_t n = 0;
        for (const Bytes& f : module_.frames()) n += f == Bytes{0xAD, 0x00};
        return n;
    };
    // Polls for up to 200 × 10 ms = 2 s until six probe frames {0xAD, 0x00} have reached the
    // module.
    for (int i = 0; i < 200 && probes() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Three empty packets to address 0x02, each 2 bytes: a length of 0 and no data.
    ASSERT_TRUE(module_.send({0x02, 0x00, 0x02, 0x00, 0x02, 0x00}));
    sync.join();
    EXPECT_EQ(synced, vErrNone);
    EXPECT_EQ(vLink_GetStatus(id_), linkStatusRunning);
    EXPECT_EQ(vLink_GetPacket(id_), nullptr);  // the third answer was drained
    // The module saw only the start frame and the six probes, so Sync sent nothing else.
    EXPECT_EQ(module_.frames(), (std::vector<Bytes>{{0xAF, 0x01, 0x01},
                                                    {0xAD, 0x00},
                                                    {0xAD, 0x00},
                                                    {0xAD, 0x00},
                                                    {0xAD, 0x00},
                                                    {0xAD, 0x00},
                                                    {0xAD, 0x00}}));
}

TEST_F(LinkEngine, HeartbeatIsAnsweredAndNeverQueued) {
    // The callback is a capture-less lambda, so the value it stores must be static.
    static std::atomic<int> notified{-1};
    vLink_SetHeartbeatNotification(id_, [](uint8_t s) { notified = s; });
    // A heartbeat is a 2-byte packet whose first data byte is 0x00. Each one must draw its own
    // reply from the link, and the reply is checked before the next heartbeat is sent.
    ASSERT_TRUE(module_.send({0x02, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(module_.awaitFrame({0x02, 0x02, 0x00, 0x03}));
    ASSERT_TRUE(module_.send({0x02, 0x02, 0x00, 0x00}));
    EXPECT_TRUE(module_.awaitFrame({0x02, 0x02, 0x00, 0x02}));
    // A packet sent after the heartbeats arrives alone: they were not queued before it.
    ASSERT_TRUE(module_.send({0x02, 0x01, 0x42}));
    vPacket* p = vLink_AwaitPacket(id_, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sPayload(p), Bytes{0x42});
    vPacket_Destroy(&p);
    EXPECT_EQ(vLink_GetPacket(id_), nullptr);
    // The notification holds the last heartbeat's second data byte, which is 0.
    EXPECT_EQ(notified.load(), 0);
}

TEST_F(LinkEngine, TwoThreadsWaitForDifferentReplies) {
    // The module holds the first request and answers both in reverse order.
    module_.setHandler([](const Bytes& f) -> Bytes {
        // Only the second request, command 0x11, draws a reply. That reply carries two packets,
        // with 0x21 ahead of 0x20.
        if (f.size() > 2 && f[2] == 0x11) return {0x02, 0x01, 0x21, 0x02, 0x01, 0x20};
        return {};
    });
    uint8_t first = 0x20, second = 0x21;
    vPacket* gotFirst = nullptr;
    // The waiter thread waits for 0x20 while this thread waits for 0x21, so each must skip the
    // other's packet and leave it for its owner.
    std::thread waiter([&] { gotFirst = vLink_AwaitFirst(id_, sCommandIs, &first, 2000); });
    ASSERT_EQ(put({0x02, 0x01, 0x10}), vErrNone);
    ASSERT_EQ(put({0x02, 0x01, 0x11}), vErrNone);
    vPacket* gotSecond = vLink_AwaitFirst(id_, sCommandIs, &second, 2000);
    waiter.join();
    ASSERT_NE(gotFirst, nullptr);
    ASSERT_NE(gotSecond, nullptr);
    EXPECT_EQ(gotFirst->data[0], 0x20);
    EXPECT_EQ(gotSecond->data[0], 0x21);
    vPacket_Destroy(&gotFirst);
    vPacket_Destroy(&gotSecond);
}

TEST_F(LinkEngine, CorruptByteStartsResyncAndTrafficResumes) {
    ASSERT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x01}));
    ASSERT_TRUE(module_.send({0x03}));  // an odd address byte: boundaries are lost
    // The lost boundaries start a resync, which shows up as a probe frame.
    ASSERT_TRUE(module_.awaitFrame({0xAD, 0x00}));
    ASSERT_EQ(vLink_AwaitStatus(id_, linkStatusRunning, 2000), vErrNone);
    vLink_DrainPackets(id_, drainAll, nullptr);  // surplus probe answers
    module_.setHandler([](const Bytes& f) -> Bytes {
        return f[2] == 0x10 ? Bytes{0x02, 0x01, 0x30} : Bytes{};
    });
    ASSERT_EQ(put({0x02, 0x01, 0x10}), vErrNone);
    uint8_t command = 0x30;
    vPacket* p = vLink_AwaitFirst(id_, sCommandIs, &command, 2000);
    ASSERT_NE(p, nullptr);
    vPacket_Destroy(&p);
}

TEST_F(LinkEngine, WaitersWaitThroughAResyncWithinTheirTimeOut) {
    module_.setAnswerProbes(false);
    // Without probe answers, Sync gives up with vErrNotReady and leaves the link syncing.
    EXPECT_EQ(vLink_Sync(id_), vErrNotReady);
    EXPECT_EQ(vLink_GetStatus(id_), linkStatusSyncing);
    EXPECT_EQ(vLink_AwaitFirst(id_, drainAll, nullptr, 200), nullptr);  // the time-out still holds
    // A waiter that starts while the link is syncing gets the packet that follows the resync.
    uint8_t command = 0x44;
    vPacket* got = nullptr;
    // A wait of 5000 ms covers both the 100 ms pause and the resync that follows.
    std::thread waiter([&] { got = vLink_AwaitFirst(id_, sCommandIs, &command, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Turning answers back on lets the ongoing resync finish.
    module_.setAnswerProbes(true);
    EXPECT_EQ(vLink_AwaitStatus(id_, linkStatusRunning, 2000), vErrNone);  // probes go out again
    ASSERT_TRUE(module_.send({0x02, 0x01, 0x44}));
    waiter.join();
    ASSERT_NE(got, nullptr);
    vPacket_Destroy(&got);
}

TEST_F(LinkEngine, UnreadBacklogIsDiscardedAtTheBoundAndUserFilterConsumes) {
    struct Seen {
        // Atomic because the filter runs on the link's thread while the test polls the count.
        std::atomic<int> count{0};
    } seen;
    // The filter sees every packet first; it consumes command 0x77 and lets the rest through.
    ASSERT_EQ(vLink_InstallUserPacketFilter(
                  id_,
                  [](const vPacket* p, void* ref) -> uint8_t {
                      static_cast<Seen*>(ref)->count++;
                      return p->data[0] == 0x77;
                  },
                  &seen),
              vErrNone);
    ASSERT_TRUE(module_.send({0x02, 0x01, 0x77}));
    Bytes burst;
    // 1000 frames of 3 bytes each, sent as one 3000-byte burst.
    for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), {0x02, 0x01, 0x55});
    ASSERT_TRUE(module_.send(burst));
    for (int i = 0; i < 200 && seen.count < 1001; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One consumed 0x77 packet plus 1000 passed-through 0x55 packets.
    ASSERT_EQ(seen.count.load(), 1001);
    // None of the 1000 passed packets was read, so all of them sit in the incoming FIFO.
    EXPECT_EQ(sIncomingLength(id_), 1000u);
    // One more packet on top of 1000 unread ones is expected to clear the backlog, leaving the
    // FIFO empty while the link stays running.
    ASSERT_TRUE(module_.send({0x02, 0x01, 0x55}));
    for (int i = 0; i < 200 && seen.count < 1002; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sIncomingLength(id_), 0u);
    EXPECT_EQ(vLink_GetStatus(id_), linkStatusRunning);
    // A null filter is accepted.
    EXPECT_EQ(vLink_InstallUserPacketFilter(id_, nullptr, nullptr), vErrNone);
}

TEST_F(LinkEngine, ResetReconnectsAfterTheModuleDropsTheLink) {
    ASSERT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x01}));
    // Closing the connection from the module side drives the link into linkStatusIOError.
    module_.dropConnection();
    EXPECT_EQ(vLink_AwaitStatus(id_, linkStatusIOError, 2000), vErrNone);
    // While the link is in I/O error, the wait is expected to end with no packet after its
    // timeout.
    EXPECT_EQ(vLink_AwaitFirst(id_, drainAll, nullptr, 1000), nullptr);
    // Reset reconnects, so the module counts a second connection.
    ASSERT_EQ(vLink_Reset(id_), vErrNone);
    EXPECT_EQ(vLink_GetStatus(id_), linkStatusRunning);
    for (int i = 0; i < 200 && module_.connections() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(module_.connections(), 2);
    // After the reconnect, the module answers every frame with command 0x31, which shows that
    // traffic flows on the new connection.
    module_.setHandler([](const Bytes&) -> Bytes { return {0x02, 0x01, 0x31}; });
    ASSERT_EQ(put({0x02, 0x01, 0x10}), vErrNone);
    uint8_t command = 0x31;
    vPacket* p = vLink_AwaitFirst(id_, sCommandIs, &command, 2000);
    EXPECT_NE(p, nullptr);
    vPacket_Destroy(&p);
}

TEST_F(LinkEngine, AwaitStatusChangeEndsWhenTheModuleDropsTheLink) {
    ASSERT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x01}));
    // While the status stays running, a 50 ms wait for it to change times out.
    EXPECT_EQ(vLink_AwaitStatusChange(id_, linkStatusRunning, 50), vErrTimeout);
    // The status already differs from linkStatusStopped, so even a 0 ms wait succeeds.
    EXPECT_EQ(vLink_AwaitStatusChange(id_, linkStatusStopped, 0), vErrNone);  // already left
    module_.dropConnection();
    EXPECT_EQ(vLink_AwaitStatusChange(id_, linkStatusRunning, 5000), vErrNone);
    EXPECT_NE(vLink_GetStatus(id_), linkStatusRunning);
    // An unknown ID is rejected with vErrParam.
    EXPECT_EQ(vLink_AwaitStatusChange(0x7FFFFFFF, linkStatusRunning, 0), vErrParam);
}

TEST_F(LinkEngine, PacketLogRecordsBothDirections) {
    ASSERT_TRUE(module_.awaitFrame({0xAF, 0x01, 0x01}));  // written before the log exists
    // Reading before a log size is set gives vErrNotReady.
    EXPECT_EQ(vLink_PacketDebug_Read(id_, nullptr, nullptr, nullptr), vErrNotReady);
    ASSERT_EQ(vLink_PacketDebug_SetLogSize(id_, 1024), vErrNone);
    ASSERT_EQ(vLink_PacketDebug_Enable(id_), vErrNone);
    // Changing the size once logging is on is refused with vErrBusy.
    EXPECT_EQ(vLink_PacketDebug_SetLogSize(id_, 2048), vErrBusy);
    module_.setHandler([](const Bytes&) -> Bytes { return {0x02, 0x02, 0x61, 0x62}; });
    ASSERT_EQ(put({0x02, 0x01, 0x60}), vErrNone);
    vPacket* p = vLink_AwaitPacket(id_, 2000);
    ASSERT_NE(p, nullptr);
    vPacket_Destroy(&p);
    // length works both ways: it passes in the room in bytes and returns the logged frame's size,
    // so it is reset before each read.
    uint8_t direction = 0, bytes[64];
    uint32_t length = sizeof bytes;
    // Entries come back oldest first: the request, then the reply.
    ASSERT_EQ(vLink_PacketDebug_Read(id_, &direction, &length, bytes), vErrNone);
    EXPECT_EQ(direction, vLINK_LOG_OUTGOING);
    EXPECT_EQ(Bytes(bytes, bytes + length), (Bytes{0x02, 0x01, 0x60}));
    length = sizeof bytes;
    ASSERT_EQ(vLink_PacketDebug_Read(id_, &direction, &length, bytes), vErrNone);
    EXPECT_EQ(direction, vLINK_LOG_INCOMING);
    EXPECT_EQ(Bytes(bytes, bytes + length), (Bytes{0x02, 0x02, 0x61, 0x62}));
    length = sizeof bytes;
    // After both entries are read, the log is empty and reports vErrNotFound.
    EXPECT_EQ(vLink_PacketDebug_Read(id_, &direction, &length, bytes), vErrNotFound);
}

/// A transport whose writes of heartbeat replies block (as a USB OUT endpoint that keeps NAKing
/// does) until released, while its reads deliver what the test feeds.
struct StallingTransport {
    // Guards every field below. cv signals new bytes, the release and the start of a stall.
    std::mutex mu;
    std::condition_variable cv;
    // Bytes waiting to be read, taken from the front.
    Bytes incoming;
    bool release = false;
    bool stalled = false;  ///< a write is blocked right now
    // Counts heartbeat reply writes that blocked, so the test can show that no second one started.
    int stalledWrites = 0;

    // Read callback of the stream. It gives one byte, waiting up to 50 ms for one, and returns
    // vErrNotReady if none came.
    static vErr get(uint8_t* byte, void* state) {
        auto* t = static_cast<StallingTransport*>(state);
        std::unique_lock<std::mutex> lock(t->mu);
        if (!t->cv.wait_for(lock, std::chrono::milliseconds(50), [t] { return !t->incoming.empty(); }))
            return vErrNotReady;
        *byte = t->incoming.front();
        t->incoming.erase(t->incoming.begin());
        return vErrNone;
    }
    // Write callback. Only a 4-byte frame whose first data byte is 0, a heartbeat reply, blocks:
    // it waits up to 10 s for unblock and returns vErrTimeout if that never comes. Every other
    // write succeeds at once and is not stored.
    static vErr write(const uint8_t* buffer, uint32_t length, void* state) {
        auto* t = static_cast<StallingTransport*>(state);
        if (length != 4 || buffer[2] != 0) return vErrNone;  // not a heartbeat reply
        std::unique_lock<std::mutex> lock(t->mu);
        t->stalledWrites++;
        t->stalled = true;
        // Wakes the test, which waits for stalled to become true.
        t->cv.notify_all();
        t->cv.wait_for(lock, std::chrono::seconds(10), [t] { return t->release; });
        t->stalled = false;
        return t->release ? vErrNone : vErrTimeout;
    }
    // Appends bytes for get to deliver and wakes a waiting read.
    void feed(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(mu);
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
        cv.notify_all();
    }
    // release stays true, so the blocked heartbeat reply write and any later one finish with
    // vErrNone.
    void unblock() {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
    }
};

// A write that cannot proceed must not stop the reading of replies that have arrived behind it.
TEST(LinkEngineWrites, ReplyIsReadWhileTheHeartbeatReplyWriteIsBlocked) {
    StallingTransport transport;
    // The stream reads and writes through the transport's static callbacks, with the transport as
    // their state; the fourth callback only returns vErrNone.
    vStream* stream = vStream_Create(
        StallingTransport::get, nullptr, StallingTransport::write, [](void*) -> vErr { return vErrNone; },
        &transport);
    ASSERT_NE(stream, nullptr);
    uint32_t id = vLink_Create(stream);
    ASSERT_NE(id, 0u);
    // A heartbeat, followed by a reply packet with data 0x42.
    transport.feed({0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x42});  // a heartbeat, then a reply
    vPacket* p = vLink_AwaitPacket(id, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sPayload(p), Bytes{0x42});
    vPacket_Destroy(&p);
    {
        std::unique_lock<std::mutex> lock(transport.mu);
        // The heartbeat reply write must now be blocked inside write.
        EXPECT_TRUE(transport.cv.wait_for(lock, std::chrono::seconds(2), [&] { return transport.stalled; }));
    }
    // A caller's packet is queued behind the blocked write, not held until the write gives up.
    vPacket* request = vPacket_CreateWithData(2, 1, reinterpret_cast<const uint8_t*>("\x10"));
    EXPECT_EQ(vLink_PutPacket(id, request), vErrNone);
    vPacket_Destroy(&request);
    {
        std::lock_guard<std::mutex> lock(transport.mu);
        // The write is still blocked after PutPacket, and no second heartbeat reply write has
        // started.
        EXPECT_TRUE(transport.stalled);
        EXPECT_EQ(transport.stalledWrites, 1);
    }
    // Releasing before Destroy lets the link's writer finish instead of waiting out the 10 s.
    transport.unblock();
    EXPECT_EQ(vLink_Destroy(&id), vErrNone);
}

// A link around a caller's stream cannot be reopened: after the reset it has neither stream nor
// FIFOs, and its threads must idle (no spinning, no touching what is gone) until it is destroyed.
TEST(LinkEngineReset, WithoutNewStreamTheLinkIdlesUntilDestroyed) {
    ScriptedModule module;
    vStream* stream = nullptr;
    // The stream is created by the caller, so Reset cannot reopen it.
    ASSERT_EQ(vStream_CreateSocket(ScriptedModule::loopback(), module.port(), &stream), vErrNone);
    uint32_t id = vLink_Create(stream);
    ASSERT_NE(id, 0u);
    // Reset fails with vErrConnection and leaves the link invalid.
    EXPECT_EQ(vLink_Reset(id), vErrConnection);
    EXPECT_EQ(vLink_GetStatus(id), linkStatusInvalid);

    const double before = sCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(sCpuSeconds() - before, 0.1);  // a spinning thread would burn the whole half second

    vPacket* p = vPacket_CreateWithData(2, 1, reinterpret_cast<const uint8_t*>("\x10"));
    // With no stream, sending fails, waits return nothing and Sync reports vErrNotReady, yet
    // Destroy still succeeds.
    EXPECT_NE(vLink_PutPacket(id, p), vErrNone);
    vPacket_Destroy(&p);
    EXPECT_EQ(vLink_AwaitFirst(id, drainAll, nullptr, 100), nullptr);
    EXPECT_EQ(vLink_Sync(id), vErrNotReady);
    EXPECT_EQ(vLink_Destroy(&id), vErrNone);
}

TEST(LinkEngineCreate, UnsupportedBaudRateLeavesNoEntry) {
    const size_t registered = helixport::link::sRegisteredCount();
    // A baud rate of 14400 is refused and leaves no registry entry behind.
    EXPECT_EQ(vLink_CreateSerial(0x1234, "/dev/null", 14400), 0u);
    EXPECT_EQ(helixport::link::sRegisteredCount(), registered);
    // A client create with these arguments also yields 0.
    EXPECT_EQ(vLink_CreateClient(0, 0, 987654), 0u);
    uint32_t address = 0, port = 0;
    EXPECT_EQ(vLink_CreateServer(0x1234, &address, &port, 1), 0u);  // no such module on USB
    EXPECT_EQ(helixport::link::sRegisteredCount(), registered);
}

}  // namespace
