// Put/get of packet copies through a packet FIFO, as a ratio against a bare mutex-guarded deque of
// copies measured in the same run: the price of handles, sequence numbers and the dictionary lookup
// on the link's hot path. (That AwaitFirst offers each packet once per call is checked by the
// threaded FIFO tests, which count the filter's calls.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "common/packetfifo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kPayload[] = {0x10, 0x48, 0x22, 0x01};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double baselinePutGet(int rounds) {
    std::mutex mutex;
    std::deque<vPacketPtr> queue;
    vPacketPtr packet(vPacket_CreateWithData(0x04, sizeof kPayload, kPayload));
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        {
            std::lock_guard lock(mutex);
            queue.emplace_back(vPacket_Copy(packet.get()));
        }
        vPacketPtr out;
        {
            std::lock_guard lock(mutex);
            out = std::move(queue.front());
            queue.pop_front();
        }
        benchmark::DoNotOptimize(out.get());
    }
    return secondsSince(start);
}

double fifoPutGet(int rounds) {
    vPacketFifo fifo = vPacketFifo_Create();
    vPacketPtr packet(vPacket_CreateWithData(0x04, sizeof kPayload, kPayload));
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        vPacketFifo_Put(fifo, packet.get());
        vPacketPtr out(vPacketFifo_Get(fifo));
        benchmark::DoNotOptimize(out.get());
    }
    double seconds = secondsSince(start);
    vPacketFifo_Destroy(&fifo);
    return seconds;
}

void BM_PutGetAgainstPlainDeque(benchmark::State& state) {
    constexpr int kRounds = 20000;
    double baseline = 0, fifo = 0;
    for (auto _ : state) {
        baseline += baselinePutGet(kRounds);
        fifo += fifoPutGet(kRounds);
    }
    state.counters["ratio"] = fifo / baseline;
}
BENCHMARK(BM_PutGetAgainstPlainDeque)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
