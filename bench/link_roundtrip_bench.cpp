// Round trips of the link engine against a raw baseline measured in the same run.
//
// BM_RawPingPong: one process writes the 5 request bytes of a UEI get ([02 03 03 48 20]) on a
// loopback TCP socket, a second process answers the 6 reply bytes ([02 04 03 08 00 13]); nothing
// else. BM_LinkUEIGet: SystemClass::getModel through Module, Link and the link engine (caller ->
// writer thread -> socket -> helixport-sim -> socket -> reader thread -> FIFO -> caller). The
// program prints the ratio of the two rates (target >= 0.7) and the CPU that a connected, idle
// link costs (target < 1% of a core).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/RawPeer.h"
#include "bench/RoundTripReporter.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vLink.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;

namespace {

const uint8_t kRequest[] = {0x02, 0x03, 0x03, 0x48, 0x20};
const uint8_t kReply[] = {0x02, 0x04, 0x03, 0x08, 0x00, 0x13};

std::unique_ptr<ChildProcess> sStartRawServer(uint16_t* port) {
    // Only the UEI get is answered, not the link's route packet.
    return rawpeer::startServer(std::vector<uint8_t>(kReply, kReply + sizeof kReply), 3, port);
}

/// Writes the request and reads the reply until the state ends; the baseline's loop.
void sPingPong(benchmark::State& state, int fd) {
    uint8_t reply[sizeof kReply];
    for (auto _ : state) {
        if (write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest) ||
            !rawpeer::readFully(fd, reply, sizeof reply)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPingPong(benchmark::State& state) {
    uint16_t port = 0;
    const auto server = sStartRawServer(&port);
    const int fd = rawpeer::connectLoopback(port);
    if (fd < 0) {
        state.SkipWithError("connect failed");
    } else {
        sPingPong(state, fd);
        close(fd);
    }
}

uint8_t sIsReply(const vPacket* p, void*) {
    return p->dataSize == 4 && p->data[0] == 0x03;
}

/// The engine alone against the raw server: vLink_PutPacket, then vLink_AwaitFirst for the reply.
void BM_EngineAgainstRawServer(benchmark::State& state) {
    uint16_t port = 0;
    const auto server = sStartRawServer(&port);
    uint32_t id = vLink_CreateTCPIP(htonl(INADDR_LOOPBACK), port);
    vPacket* request = vPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    if (id == 0) state.SkipWithError("link failed");
    for (auto _ : state) {
        if (id == 0) break;
        vLink_PutPacket(id, request);
        vPacket* reply = vLink_AwaitFirst(id, sIsReply, nullptr, 1000);
        if (reply == nullptr) {
            state.SkipWithError("no reply");
            break;
        }
        vPacket_Destroy(&reply);
    }
    vPacket_Destroy(&request);
    if (id != 0) vLink_Destroy(&id);
    state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<linktest::SimProcess> sStartSim(const char* heartbeat) {
    return std::make_unique<linktest::SimProcess>(std::vector<std::string>{
        "--module",
        std::string("serial=1A2B3C4D,model=0x13,address=2,tcp=127.0.0.1:0,heartbeat-ms=") + heartbeat});
}

bool sConnect(Module& module, uint16_t port) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = port;
    return module.connectFromSpec(spec) == vErrNone;
}

void BM_LinkUEIGet(benchmark::State& state) {
    auto sim = sStartSim("0");
    Module module(2, 0);
    if (!sim->ready() || !sConnect(module, sim->port(0x1A2B3C4D))) {
        state.SkipWithError("helixport-sim did not start or connect");
        return;
    }
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    for (auto _ : state) {
        if (system.getModel(&model) != vErrNone) {
            state.SkipWithError("UEI get failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/// The same raw request and reply bytes against helixport-sim: how much of a link round trip is the
/// simulated module's own (its receive thread, frame decoding, reply) rather than the engine's.
void BM_RawAgainstSim(benchmark::State& state) {
    auto sim = sStartSim("0");
    const int fd = sim->ready() ? rawpeer::connectLoopback(sim->port(0x1A2B3C4D)) : -1;
    if (fd < 0) {
        state.SkipWithError("helixport-sim did not start or connect");
        return;
    }
    sPingPong(state, fd);
    close(fd);
}

BENCHMARK(BM_RawPingPong)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EngineAgainstRawServer)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawAgainstSim)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LinkUEIGet)->MinTime(2.0)->UseRealTime();

double sCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/// CPU share of one core that this process spends while one link sits connected and idle (the
/// module sends its default heartbeat every second, which the reader answers).
double sIdleLinkCpuPercent(double seconds) {
    auto sim = sStartSim("1000");
    Module module(2, 0);
    if (!sim->ready() || !sConnect(module, sim->port(0x1A2B3C4D))) return -1;
    const double before = sCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = sCpuSeconds() - before;
    return 100.0 * used / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (rawpeer::isServer(argc, argv)) return rawpeer::serve(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    RoundTripReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto raw = reporter.nsPerRoundTrip.find("BM_RawPingPong/min_time:2.000/real_time");
    const auto sim = reporter.nsPerRoundTrip.find("BM_RawAgainstSim/min_time:2.000/real_time");
    const auto link = reporter.nsPerRoundTrip.find("BM_LinkUEIGet/min_time:2.000/real_time");
    if (raw != reporter.nsPerRoundTrip.end() && link != reporter.nsPerRoundTrip.end()) {
        printf(
            "raw ping-pong %.1f us, link UEI get %.1f us per round trip; ratio (link rate / raw rate) %.2f "
            "(target >= 0.70)\n",
            raw->second / 1000, link->second / 1000, raw->second / link->second);
    }
    const auto engine = reporter.nsPerRoundTrip.find("BM_EngineAgainstRawServer/min_time:2.000/real_time");
    if (raw != reporter.nsPerRoundTrip.end() && sim != reporter.nsPerRoundTrip.end() &&
        engine != reporter.nsPerRoundTrip.end() && link != reporter.nsPerRoundTrip.end()) {
        const double r = raw->second / 1000, s = sim->second / 1000, e = engine->second / 1000,
                     l = link->second / 1000;
        printf(
            "where a link round trip goes: raw bytes %.1f us; helixport-sim's own path %+.1f us; the engine "
            "(reader thread hop, FIFOs) %+.1f us; Module/Link/Entity %+.1f us\n",
            r, s - r, e - r, l - s - (e - r));
    }
    const double idle = sIdleLinkCpuPercent(3.0);
    printf("idle connected link: %.2f%% of a core over 3 s (target < 1%%)\n", idle);
    benchmark::Shutdown();
    return 0;
}
