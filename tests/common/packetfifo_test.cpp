/*
 * Single-threaded tests of the packet FIFO's C API, which works on integer handles. The Fifo
 * fixture creates one handle per test and destroys it on tear-down. put() queues two-byte packets
 * whose first byte is the command the checks look at, and takeAll() empties the queue oldest
 * first. The tests cover the copy taken on put, the 1000-packet bound past which the backlog is
 * dropped, filtered takes and awaits, draining, time-outs, refused packets, and handles that are
 * unknown or already destroyed.
 */
#include "common/packetfifo.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Packet = vPacketPtr;

/// A FIFO for one test, destroyed at its end.
class Fifo : public testing::Test {
  protected:
    // Destroy leaves a handle at 0, and 0 is refused as unknown, so every test must start from a
    // nonzero handle.
    void SetUp() override { ASSERT_NE(fifo, 0u); }
    // A test that destroys the FIFO itself leaves the handle at 0, and the destroy here is then
    // skipped.
    void TearDown() override {
        if (fifo != 0) vPacketFifo_Destroy(&fifo);
    }

    // The FIFO keeps a copy of the packet, so the local packet is freed when p leaves scope. A
    // failed ASSERT here ends only this helper, not the test.
    void put(uint8_t command, uint8_t tag = 0) {
        const uint8_t payload[] = {command, tag};
        Packet p(vPacket_CreateWithData(0x04, 2, payload));
        ASSERT_EQ(vPacketFifo_Put(fifo, p.get()), vErrNone);
    }

    /// Commands of everything queued, oldest first, taken out.
    std::vector<int> takeAll() {
        // Get hands back null once the queue is empty, which ends the loop.
        std::vector<int> commands;
        while (Packet p{vPacketFifo_Get(fifo)}) commands.push_back(p->data[0]);
        return commands;
    }

    vPacketFifo fifo = vPacketFifo_Create();
};

// Accepts a packet when its first payload byte equals the int that ref points to.
uint8_t commandIs(const vPacket* p, void* ref) {
    return p->data[0] == *static_cast<int*>(ref);
}

TEST_F(Fifo, KeepsOrderAndHandsOutCopies) {
    const uint8_t payload[] = {7, 0};
    vPacket* mine = vPacket_CreateWithData(0x04, 2, payload);
    ASSERT_EQ(vPacketFifo_Put(fifo, mine), vErrNone);
    mine->data[0] = 99;  // the FIFO holds its own copy
    vPacket_Destroy(&mine);
    put(8);
    put(9);
    // The packet edited after the put still counts here, and it comes out as 7, not 99.
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 3u);
    EXPECT_EQ(takeAll(), (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(vPacketFifo_Get(fifo), nullptr);
}

TEST_F(Fifo, ThePutBeyondTheBoundDropsTheBacklog) {
    // 1000 packets fill the FIFO exactly to its bound.
    for (int i = 0; i < 1000; ++i) put(static_cast<uint8_t>(i));
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 1000u);
    put(1);  // returns vErrNone, checked in put()
    // The length is 0, so the packet that crossed the bound is dropped together with the backlog.
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);
    put(2);
    // The queue works again at once, holding only what came after the drop.
    EXPECT_EQ(takeAll(), (std::vector<int>{2}));
}

TEST_F(Fifo, FiltersTakeTheOldestAcceptedPacketAndKeepTheRestInOrder) {
    // The two 5s carry the tag 0xAA. They are the only packets the filter will accept.
    for (uint8_t c : {1, 5, 2, 5, 3}) put(c, c == 5 ? 0xAA : 0);
    int five = 5;
    Packet p(vPacketFifo_GetFirst(fifo, commandIs, &five));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data[0], 5);
    // A time-out of 0 still returns the second 5, because it is already queued.
    Packet awaited(vPacketFifo_AwaitFirst(fifo, commandIs, &five, 0));
    ASSERT_TRUE(awaited);
    EXPECT_EQ(awaited->data[0], 5);
    EXPECT_EQ(vPacketFifo_GetFirst(fifo, commandIs, &five), nullptr);
    // With no 5 left, this waits the full 20 ms and then gives null.
    EXPECT_EQ(vPacketFifo_AwaitFirst(fifo, commandIs, &five, 20), nullptr);
    // The rejected packets keep their original order around the removed ones.
    EXPECT_EQ(takeAll(), (std::vector<int>{1, 2, 3}));
}

TEST_F(Fifo, AwaitFirstOffersEachQueuedPacketOnce) {
    for (uint8_t c : {1, 2, 3}) put(c);
    int calls = 0;
    // A filter that rejects everything and counts how often it is called.
    auto counting = [](const vPacket*, void* ref) -> uint8_t {
        ++*static_cast<int*>(ref);
        return 0;
    };
    EXPECT_EQ(vPacketFifo_AwaitFirst(fifo, counting, &calls, 30), nullptr);
    // Three calls during a 30 ms wait: each queued packet was offered once and not again each time
    // the waiter rechecked.
    EXPECT_EQ(calls, 3);
}

TEST_F(Fifo, DrainRemovesOnlyAcceptedPackets) {
    for (uint8_t c : {5, 1, 5, 2, 5}) put(c);
    int five = 5;
    // Three 5s are removed. A second drain finds none and leaves 1 and 2 queued.
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, commandIs, &five), 3u);
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, commandIs, &five), 0u);
    put(3);
    // drainAll takes 1, 2 and the new 3, which is three packets.
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, drainAll, nullptr), 3u);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);
}

TEST_F(Fifo, AwaitReturnsAQueuedPacketAtOnceAndNullAfterTheTimeOut) {
    put(4);
    Packet p(vPacketFifo_Await(fifo, 0));
    ASSERT_TRUE(p);
    // The only packet was taken above, so the 20 ms wait ends with null.
    EXPECT_EQ(vPacketFifo_Await(fifo, 20), nullptr);
}

TEST_F(Fifo, RefusesInvalidPackets) {
    // A zero-filled packet that was not made by vPacket_Create* is refused like a null one.
    vPacket forged = {};
    EXPECT_EQ(vPacketFifo_Put(fifo, &forged), vErrParam);
    EXPECT_EQ(vPacketFifo_Put(fifo, nullptr), vErrParam);
    // A null filter gives null and leaves the queue untouched.
    EXPECT_EQ(vPacketFifo_GetFirst(fifo, nullptr, nullptr), nullptr);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);
}

TEST(PacketFifo, UnknownAndDestroyedHandlesAreHarmless) {
    vPacketFifo fifo = vPacketFifo_Create();
    vPacketFifo other = vPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    ASSERT_NE(fifo, other);
    const uint8_t payload[] = {1};
    Packet p(vPacket_CreateWithData(0x02, 1, payload));
    ASSERT_EQ(vPacketFifo_Put(fifo, p.get()), vErrNone);

    vPacketFifo stale = fifo;
    EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
    EXPECT_EQ(fifo, 0u);
    // Each is checked in turn: a destroyed handle, 0, and an all-ones value that was never issued.
    for (vPacketFifo unknown : {stale, vPacketFifo(0), vPacketFifo(~0ull)}) {
        EXPECT_EQ(vPacketFifo_Put(unknown, p.get()), vErrParam);
        EXPECT_EQ(vPacketFifo_Get(unknown), nullptr);
        EXPECT_EQ(vPacketFifo_Await(unknown, 10), nullptr);
        EXPECT_EQ(vPacketFifo_GetFirst(unknown, drainAll, nullptr), nullptr);
        EXPECT_EQ(vPacketFifo_AwaitFirst(unknown, drainAll, nullptr, 10), nullptr);
        EXPECT_EQ(vPacketFifo_DrainPackets(unknown, drainAll, nullptr), 0u);
        EXPECT_EQ(vPacketFifo_GetLength(unknown), 0u);
    }
    const vPacketFifo before = stale;
    // A second destroy of the same handle answers vErrNotFound.
    EXPECT_EQ(vPacketFifo_Destroy(&stale), vErrNotFound);
    EXPECT_EQ(stale, before);  // a failed destroy leaves the handle as it was
    // A null pointer to the handle is a parameter error, not a crash.
    EXPECT_EQ(vPacketFifo_Destroy(nullptr), vErrParam);
    EXPECT_EQ(vPacketFifo_Destroy(&other), vErrNone);
}

}  // namespace
