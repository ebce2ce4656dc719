// A UEI round trip through the link broker against the same round trip on the direct link, in the same
// run. Both read the model of one helixport-sim module on loopback TCP with SystemClass::getModel:
// directly (caller -> link engine -> socket -> module) and through a local-only link server on that
// link (caller -> client link -> client stream -> broker -> sync worker -> the same link and back).
// The server is local-only and no discovery request is made, so nothing leaves loopback.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <string>

#include "bench/RoundTripReporter.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vLink.h"
#include "common/vServer.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kSerial = 0x1A2B3C4D;

std::unique_ptr<linktest::SimProcess> sStartSim() {
    return std::make_unique<linktest::SimProcess>(std::vector<std::string>{
        "--module", "serial=1A2B3C4D,model=0x13,address=2,tcp=127.0.0.1:0,heartbeat-ms=0"});
}

bool sConnect(Module& module, linkType type, uint16_t port, bool ether) {
    vEtherConfig config;
    config.enabled = ether ? 1 : 0;
    config.fallback = 0;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = type;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = port;
    return module.connectFromSpec(spec) == vErrNone;
}

void sGetModels(benchmark::State& state, Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    for (auto _ : state) {
        if (system.getModel(&model) != vErrNone || model != 0x13) {
            state.SkipWithError("UEI get failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectUEIGet(benchmark::State& state) {
    auto sim = sStartSim();
    Module module(2, 0);
    if (!sim->ready() || !sConnect(module, linkTypeTCPIP, sim->port(kSerial), false)) {
        state.SkipWithError("helixport-sim did not start or connect");
        return;
    }
    sGetModels(state, module);
}

void BM_BrokerUEIGet(benchmark::State& state) {
    auto sim = sStartSim();
    uint32_t link = sim->ready() ? vLink_CreateTCPIP(htonl(INADDR_LOOPBACK), sim->port(kSerial)) : 0;
    vServer* server = link != 0 ? vServer_Create(link, 0, 1) : nullptr;
    uint16_t port = 0;
    if (server == nullptr || vServer_Start(server) != vErrNone ||
        vServer_GetPort(server, &port) != vErrNone) {
        state.SkipWithError("the link server did not start");
    } else {
        Module module(2, 0);
        if (!sConnect(module, linkTypeVEther, port, true))
            state.SkipWithError("no client link through the broker");
        else
            sGetModels(state, module);
    }
    if (server != nullptr) vServer_Destroy(&server);
    if (link != 0) vLink_Destroy(&link);
}

BENCHMARK(BM_DirectUEIGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BrokerUEIGet)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    RoundTripReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto direct = reporter.nsPerRoundTrip.find("BM_DirectUEIGet/min_time:2.000/real_time");
    const auto broker = reporter.nsPerRoundTrip.find("BM_BrokerUEIGet/min_time:2.000/real_time");
    if (direct != reporter.nsPerRoundTrip.end() && broker != reporter.nsPerRoundTrip.end()) {
        printf(
            "direct UEI get %.1f us, through the broker %.1f us per round trip; ratio (broker rate / direct "
            "rate) %.2f\n",
            direct->second / 1000, broker->second / 1000, direct->second / broker->second);
    }
    return 0;
}
