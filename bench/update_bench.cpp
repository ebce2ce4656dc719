// Firmware transfer speed against this machine's stop-and-wait limit, measured in the same run.
//
// BM_RawDataPingPong: one process writes a DATA request frame (28 payload bytes: 5F 01 and 26 image
// bytes) on a loopback TCP socket, a second process answers its 3-byte reply (5F 01 1A); nothing
// else. That is the fastest a host can push image bytes when each packet waits for its reply.
// BM_FirmwareBlockTcp: UpdaterEntity::TransferPrepare and FirmwareTransfer of one 256 KiB firmware
// block to helixport-sim's loader over loopback TCP (DATA, SUM and WRITE per 256-byte chunk).
// BM_RawDataAgainstSim: the raw DATA ping-pong against helixport-sim's loader (the simulator's share).
// BM_RawDataUsb and BM_FirmwareBlockUsb: the raw ping-pong (libusb alone) and the block over the
// emulated USB bus; the program runs itself again as the command of `helixport-sim --usb` for them.
// The program prints bytes per second for each and the ratio to the raw rate (target >= 0.7).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/RawPeer.h"
#include "common/Module.h"
#include "tests/support/NullDisplay.h"
#include "tests/support/SimProcess.h"
#include "updater/UpdaterEntity.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kBlockBytes = 256 * 1024;
constexpr uint8_t kDataBytes = 26;
constexpr const char* kUsbChildVariable = "HELIXPORT_UPDATE_BENCH_USB";

/// DATA requests and their replies, nothing else, until the state ends.
void sDataPingPong(benchmark::State& state, int fd) {
    uint8_t request[2 + 28] = {0x02, 28, 0x5F, 0x01};
    uint8_t reply[2 + 28];
    for (auto _ : state) {
        if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
            !rawpeer::readFrame(fd, reply)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDataBytes);
}

void BM_RawDataPingPong(benchmark::State& state) {
    uint16_t port = 0;
    const auto server = rawpeer::startServer({0x02, 0x03, 0x5F, 0x01, kDataBytes}, 0, &port);
    const int fd = rawpeer::connectLoopback(port);
    if (fd < 0)
        state.SkipWithError("connect failed");
    else
        sDataPingPong(state, fd);
    close(fd);
}

/// The same raw DATA ping-pong against helixport-sim's loader: the simulated module's own share of a
/// round trip (its receive path, decoding, reply). Its staging buffer fills after a block, so later
/// DATA packets are answered with a count of 0: the same frames, not taken.
void BM_RawDataAgainstSim(benchmark::State& state) {
    linktest::SimProcess sim({"--module", "serial=DEADDEAD,flash=empty,heartbeat-ms=0,tcp=127.0.0.1:0"});
    const int fd = sim.ready() ? rawpeer::connectLoopback(sim.port(0xDEADDEAD)) : -1;
    const uint8_t prepare[] = {0x02, 7, 0x5F, 0x03, 0, 0, 0, 0, 0};
    uint8_t reply[2 + 28];
    if (fd < 0 || write(fd, prepare, sizeof prepare) != static_cast<ssize_t>(sizeof prepare) ||
        !rawpeer::readFrame(fd, reply)) {
        state.SkipWithError("helixport-sim did not start or answer");
    } else {
        sDataPingPong(state, fd);
    }
    if (fd >= 0) close(fd);
}

/// One firmware block: load address 0, then kBlockBytes of image.
std::vector<uint8_t> sBlock() {
    std::vector<uint8_t> block(4 + kBlockBytes);
    for (size_t i = 4; i < block.size(); ++i) block[i] = uint8_t(i * 13);
    return block;
}

/// Sends the block to the connected loader once per iteration.
void sTransferBlocks(benchmark::State& state, Module& module) {
    const std::vector<uint8_t> block = sBlock();
    NullDisplay display;
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    for (auto _ : state) {
        uint16_t blockSize = 0;
        vErr err = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize);
        if (err == vErrNone)
            err = entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display);
        if (err != vErrNone) {
            state.SkipWithError(("transfer failed: " + entity.trail()).c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlockBytes);
}

vErr sDirect(Module& module) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return module.setConfig(config);
}

void BM_FirmwareBlockTcp(benchmark::State& state) {
    // flash=empty: the module starts in its loader (serial DEADDEAD).
    linktest::SimProcess sim({"--module", "serial=DEADDEAD,flash=empty,heartbeat-ms=0,tcp=127.0.0.1:0"});
    Module module(2, 0);
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = sim.port(0xDEADDEAD);
    if (!sim.ready() || sDirect(module) != vErrNone || module.connectFromSpec(spec) != vErrNone) {
        state.SkipWithError("helixport-sim did not start or connect");
        return;
    }
    sTransferBlocks(state, module);
}

/// The loader on the emulated bus opened with libusb alone: its FF/88/10 interface and endpoints.
struct RawUsb {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    uint8_t in = 0, out = 0;
    std::vector<uint8_t> buffered;

    bool open() {
        if (libusb_init(&ctx) != 0) return false;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_config_descriptor(list[i], 0, &config) != 0) continue;
            for (int k = 0; k < config->bNumInterfaces && handle == nullptr; ++k) {
                const libusb_interface_descriptor& alt = config->interface[k].altsetting[0];
                if (alt.bInterfaceClass != 0xFF || alt.bInterfaceSubClass != 0x88) continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const uint8_t a = alt.endpoint[e].bEndpointAddress;
                    (a & 0x80 ? in : out) = a;
                }
                if (libusb_open(list[i], &handle) != 0 || libusb_claim_interface(handle, k) != 0)
                    handle = nullptr;
            }
            libusb_free_config_descriptor(config);
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        return handle != nullptr;
    }
    ~RawUsb() {
        if (handle != nullptr) libusb_close(handle);
        if (ctx != nullptr) libusb_exit(ctx);
    }
    bool write(const uint8_t* bytes, int size) {
        int done = 0;
        return libusb_bulk_transfer(handle, out, const_cast<uint8_t*>(bytes), size, &done, 1000) == 0 &&
               done == size;
    }
    /// The next frame, within about a second.
    bool readFrame() {
        for (int tries = 0; tries < 5; ++tries) {
            if (buffered.size() >= 2 && buffered.size() >= size_t(buffered[1]) + 2) {
                buffered.erase(buffered.begin(), buffered.begin() + buffered[1] + 2);
                return true;
            }
            uint8_t chunk[512];
            int got = 0;
            const int r = libusb_bulk_transfer(handle, in, chunk, sizeof chunk, &got, 200);
            if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) return false;
            buffered.insert(buffered.end(), chunk, chunk + got);
        }
        return false;
    }
};

/// DATA requests and their replies straight over libusb: the emulated bus's own stop-and-wait limit.
void BM_RawDataUsb(benchmark::State& state) {
    RawUsb usb;
    const uint8_t prepare[] = {0x02, 7, 0x5F, 0x03, 0, 0, 0, 0, 0};
    if (!usb.open() || !usb.write(prepare, sizeof prepare) || !usb.readFrame()) {
        state.SkipWithError("no loader on the emulated USB bus");
        return;
    }
    uint8_t request[2 + 28] = {0x02, 28, 0x5F, 0x01};
    for (auto _ : state) {
        if (!usb.write(request, sizeof request) || !usb.readFrame()) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDataBytes);
}

void BM_FirmwareBlockUsb(benchmark::State& state) {
    Module module(2, 0);
    if (sDirect(module) != vErrNone || module.connect(linkTypeUSB, 0xDEADDEAD) != vErrNone) {
        state.SkipWithError("no module on the emulated USB bus");
        return;
    }
    sTransferBlocks(state, module);
}

/// Keeps each benchmark's bytes per second.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const auto bytes = r.counters.find("bytes_per_second");
            if (r.iterations > 0 && bytes != r.counters.end()) rate[r.run_name.function_name] = bytes->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rate;
};

/// Runs the USB benchmarks in a child under `helixport-sim --usb` (at most 10 minutes); sets their
/// bytes per second (raw ping-pong, firmware block), 0 on failure.
void sUsbRates(const char* self, double* raw, double* block) {
    *raw = *block = 0;
    ChildProcess child(
        {linktest::SimProcess::binary(), "--module", "serial=DEADDEAD,flash=empty,heartbeat-ms=0,usb=yes",
         "--usb", "--", "env", std::string(kUsbChildVariable) + "=1", self, "--benchmark_color=false",
         "--benchmark_filter=Usb"},
        {.err = ChildStream::Inherit});
    if (!child.started()) {
        fprintf(stderr, "%s\n", child.error().c_str());
        return;
    }
    child.Finish(std::chrono::minutes(10));
    const std::string text = child.out();
    fputs(text.c_str(), stdout);
    if (const char* at = strstr(text.c_str(), "usb rates ")) sscanf(at, "usb rates %lf %lf", raw, block);
}

}  // namespace

BENCHMARK(BM_RawDataPingPong)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawDataAgainstSim)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FirmwareBlockTcp)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawDataUsb)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FirmwareBlockUsb)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
    if (rawpeer::isServer(argc, argv)) return rawpeer::serve(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const bool usbChild = getenv(kUsbChildVariable) != nullptr;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    if (usbChild) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printf("usb rates %.0f %.0f\n", reporter.rate["BM_RawDataUsb"], reporter.rate["BM_FirmwareBlockUsb"]);
        return 0;
    }
    benchmark::SetBenchmarkFilter("BM_RawDataPingPong|BM_RawDataAgainstSim|BM_FirmwareBlockTcp");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = reporter.rate["BM_RawDataPingPong"];
    const double tcp = reporter.rate["BM_FirmwareBlockTcp"];
    const double simRaw = reporter.rate["BM_RawDataAgainstSim"];
    double usbRaw = 0, usb = 0;
    sUsbRates(argv[0], &usbRaw, &usb);
    // Per 256-byte chunk the protocol needs 10 DATA round trips, a SUM and a WRITE: even at the raw
    // round-trip time the transfer reaches (256 / 12) / 26 = 0.82 of the raw DATA rate.
    printf("raw DATA ping-pong %.0f B/s; firmware block over TCP %.0f B/s, ratio %.2f (target >= 0.70)\n",
           raw, tcp, raw > 0 ? tcp / raw : 0);
    // Microseconds per DATA-sized round trip: 26 bytes each; a chunk of 256 bytes takes 12 of them.
    const double rawUs = raw > 0 ? 26e6 / raw : 0, simUs = simRaw > 0 ? 26e6 / simRaw : 0;
    const double tcpUs = tcp > 0 ? 256e6 / tcp / 12 : 0;
    printf(
        "where a round trip goes: raw bytes %.1f us; helixport-sim's own path %+.1f us; engine, link and "
        "entity "
        "%+.1f us\n",
        rawUs, simUs - rawUs, tcpUs - simUs);
    printf(
        "raw DATA ping-pong over emulated USB %.0f B/s; firmware block over emulated USB %.0f B/s, ratio "
        "%.2f\n",
        usbRaw, usb, usbRaw > 0 ? usb / usbRaw : 0);
    benchmark::Shutdown();
    return 0;
}
