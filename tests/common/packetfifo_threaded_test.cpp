/*
 * Multithreaded tests of the packet FIFO. Producers and consumers share one handle, and the check
 * is that nothing is lost or reordered per producer. Destroy must wake blocked Await and
 * AwaitFirst callers long before their 20 s time-outs. Waiters with different filters must each
 * get their own packet, and each queued packet is offered to a waiter's filter at most once. Calls
 * racing Destroy must get vErrParam or null. The threads report progress through atomic counters
 * that the filters bump, and waitFor polls those counters until every waiter has been offered a
 * packet and so is known to be inside its call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/packetfifo.h"

namespace {

using Packet = vPacketPtr;

// Payload bytes are the command, then two free bytes. The producer test puts its producer index
// and sequence number in those two bytes.
vErr put(vPacketFifo fifo, uint8_t command, uint8_t a = 0, uint8_t b = 0) {
    const uint8_t payload[] = {command, a, b};
    Packet p(vPacket_CreateWithData(0x04, 3, payload));
    return vPacketFifo_Put(fifo, p.get());
}

uint8_t commandIs(const vPacket* p, void* ref) {
    return p->data[0] == *static_cast<const int*>(ref);
}

/// A filter that accepts nothing and counts what it was offered.
uint8_t countNothing(const vPacket*, void* ref) {
    static_cast<std::atomic<int>*>(ref)->fetch_add(1);
    return 0;
}

// Spins in 1 ms steps until counter reaches value. It never gives up, so a waiter that is never
// offered a packet hangs the test.
void waitFor(const std::atomic<int>& counter, int value) {
    // Only test scaffolding: the FIFO itself never polls.
    while (counter.load() < value) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PacketFifoThreads, ProducersAndConsumersLoseNothing) {
    vPacketFifo fifo = vPacketFifo_Create();
    // 4 × 200 = 800 packets, fewer than the 1000 at which a put drops the whole backlog.
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 200;  // stays below the bound
    std::atomic<int> taken{0};
    std::mutex resultsMutex;
    std::map<int, std::vector<int>> seen;  // producer -> numbers, in the order one consumer saw them
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            std::map<int, std::vector<int>> mine;
            // Each consumer stops once all 800 are counted. The 50 ms await makes an idle consumer
            // recheck the total instead of blocking forever after the last packet is taken.
            while (taken.load() < kProducers * kPerProducer) {
                Packet p(vPacketFifo_Await(fifo, 50));
                if (!p) continue;
                taken.fetch_add(1);
                // data[1] is the producer index and data[2] its sequence number, both set by
                // put().
                mine[p->data[1]].push_back(p->data[2]);
            }
            std::lock_guard lock(resultsMutex);
            for (auto& [producer, numbers] : mine) {
                // One consumer sees each producer's packets in rising order, because the FIFO
                // keeps the order of the puts.
                EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "producer " << producer;
                seen[producer].insert(seen[producer].end(), numbers.begin(), numbers.end());
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                EXPECT_EQ(put(fifo, 1, static_cast<uint8_t>(p), static_cast<uint8_t>(i)), vErrNone);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int p = 0; p < kProducers; ++p) {
        // Merged over all consumers and sorted, each producer's numbers must be exactly 0..199:
        // none lost and none duplicated.
        std::sort(seen[p].begin(), seen[p].end());
        std::vector<int> expected(kPerProducer);
        for (int i = 0; i < kPerProducer; ++i) expected[i] = i;
        EXPECT_EQ(seen[p], expected) << "producer " << p;
    }
    EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
}

TEST(PacketFifoThreads, DestroyWakesEveryWaiterAtOnce) {
    vPacketFifo fifo = vPacketFifo_Create();
    ASSERT_EQ(put(fifo, 9), vErrNone);  // offered to each filtered waiter, so we know it is waiting
    constexpr int kFiltered = 3;
    std::atomic<int> offered{0};
    std::atomic<int> returnedNull{0};
    std::vector<std::thread> waiters;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiltered; ++i) {
        waiters.emplace_back([&] {
            // The filter accepts nothing, so the waiter stays blocked until Destroy or its 20 s
            // time-out.
            Packet p(vPacketFifo_AwaitFirst(fifo, countNothing, &offered, 20000));
            if (!p) returnedNull.fetch_add(1);
        });
    }
    // All three have been offered the packet queued before them, so all three are waiting before
    // Destroy runs.
    waitFor(offered, kFiltered);
    EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(returnedNull.load(), kFiltered);
    EXPECT_EQ(offered.load(), kFiltered);  // the queued packet was offered once per waiter
    // Far below the 20 s the waiters would sleep without the wake-up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(PacketFifoThreads, DestroyWakesAPlainAwait) {
    vPacketFifo fifo = vPacketFifo_Create();
    // Destroy sets fifo to 0. The waiter reads its own copy, so it does not read a variable that
    // another thread writes.
    vPacketFifo handle = fifo;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        Packet p(vPacketFifo_Await(handle, 20000));
        EXPECT_FALSE(p);
        done = true;
    });
    auto start = std::chrono::steady_clock::now();
    // The waiter may or may not be asleep yet; either way it must come back with nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A filter for one command that also counts every packet offered to it.
struct CountingFilter {
    int command;
    std::atomic<int> offered{0};
    static uint8_t accept(const vPacket* p, void* ref) {
        auto* self = static_cast<CountingFilter*>(ref);
        self->offered.fetch_add(1);
        return p->data[0] == self->command;
    }
};

TEST(PacketFifoThreads, WaitersWithDifferentFiltersEachGetTheirPacket) {
    vPacketFifo fifo = vPacketFifo_Create();
    ASSERT_EQ(put(fifo, 7), vErrNone);
    CountingFilter five{5}, six{6};
    Packet gotFive, gotSix;
    std::thread a([&] { gotFive.reset(vPacketFifo_AwaitFirst(fifo, CountingFilter::accept, &five, 20000)); });
    std::thread b([&] { gotSix.reset(vPacketFifo_AwaitFirst(fifo, CountingFilter::accept, &six, 20000)); });
    // Each waiter has rejected the first 7, so both are blocked in AwaitFirst before more packets
    // arrive.
    waitFor(five.offered, 1);
    waitFor(six.offered, 1);
    // Many unrelated packets, each waking both waiters, before the wanted ones.
    constexpr int kUnrelated = 100;
    // Each 7 wakes both waiters, and both reject it.
    for (int i = 0; i < kUnrelated; ++i) ASSERT_EQ(put(fifo, 7), vErrNone);
    ASSERT_EQ(put(fifo, 6), vErrNone);
    ASSERT_EQ(put(fifo, 5), vErrNone);
    a.join();
    b.join();
    ASSERT_TRUE(gotFive);
    ASSERT_TRUE(gotSix);
    EXPECT_EQ(gotFive->data[0], 5);
    EXPECT_EQ(gotSix->data[0], 6);
    // Each waiter was offered each packet at most once, however often it woke.
    const int everQueued = 1 + kUnrelated + 2;
    EXPECT_LE(five.offered.load(), everQueued);
    EXPECT_LE(six.offered.load(), everQueued);
    int seven = 7;
    // The two waiters took the 5 and the 6, and all 101 sevens are still queued.
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, commandIs, &seven), 1u + kUnrelated);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);
    vPacketFifo_Destroy(&fifo);
}

TEST(PacketFifoThreads, OperationsRacingDestroyAreHarmless) {
    for (int round = 0; round < 20; ++round) {
        vPacketFifo fifo = vPacketFifo_Create();
        // The users keep this copy, which is still the destroyed value after Destroy zeroes fifo.
        const vPacketFifo handle = fifo;
        std::atomic<bool> stop{false};
        std::vector<std::thread> users;
        for (int i = 0; i < 3; ++i) {
            users.emplace_back([&] {
                while (!stop.load()) {
                    put(handle, 1);
                    // drainAll accepts anything. The 5 ms time-out keeps each loop short, so the
                    // threads notice stop soon.
                    Packet p(vPacketFifo_AwaitFirst(handle, drainAll, nullptr, 5));
                    vPacketFifo_DrainPackets(handle, drainAll, nullptr);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
        // The destroyed handle is refused while the users may still be calling with it.
        EXPECT_EQ(put(handle, 1), vErrParam);
        stop = true;
        for (auto& t : users) t.join();
    }
}

}  // namespace
