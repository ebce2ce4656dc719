// LPC recovery speed against the line: 512 KiB programmed through helixport's ISP ROM simulator
// paced at 115200 baud (10 bits a character), compared with the line-rate time of the characters
// that crossed the line in the same run (counted by the simulator). Target: at most 1.05 times it.
// Where lpc21isp is installed, the time it takes to program the same 512 KiB into the same simulator
// at the same rate is reported beside it (target: ours is faster).

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/Updater_recovery_lpc.h"
#include "tests/support/IspSimProcess.h"
#include "tests/support/NullDisplay.h"
#include "tools/isp-sim/IspRom.h"
#include "tools/sim/transport/PtyTransport.h"
#include "updater/BirdLayout.h"

namespace {

// Paces the simulated line and converts counted characters into line time; at 10 bits a character,
// 115200 baud carries 11520 characters a second.
constexpr uint32_t kRate = 115200;
constexpr size_t kImage = 512 * 1024;

// The same bytes on every call, so both benchmarks program identical data; the i / 4093 term
// shifts the pattern so it does not repeat every 256 bytes as i * 29 alone would.
std::vector<uint8_t> image() {
    std::vector<uint8_t> out(kImage);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 29 + i / 4093);
    return out;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Recover512KiB(benchmark::State& state) {
    char path[] = "/tmp/recovery-bench-XXXXXX.bird";
    // The suffix length 5 keeps ".bird" at the end while the six X characters are replaced.
    int fd = mkstemps(path, 5);
    if (fd < 0) {
        state.SkipWithError("cannot make a temporary file");
        return;
    }
    // One firmware block at address 0 holding the whole image, wrapped into a complete file on
    // disk for BirdFile to load.
    const std::vector<uint8_t> file = BirdBuilder().Firmware(0, image()).Info(1, "1.0.0", 1, "bench").File();
    if (write(fd, file.data(), file.size()) != ssize_t(file.size()))
        state.SkipWithError("cannot write the file");
    close(fd);
    for (auto _ : state) {
        // A new ROM simulator and pty line are built each iteration, so nothing from an earlier
        // run is carried over.
        hxisp::IspRom rom(hxisp::IspRomConfig{});
        hxsim::PtyTransport::Options options;
        options.lineRate = kRate;
        hxsim::PtyTransport line(&rom, options);
        std::string error;
        if (!line.start(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        BirdFile bird(path);
        NullDisplay display;
        std::string port = line.slavePath();
        Fingerprint fp;
        // The timer starts after the line is up and the file is loaded, so it covers only the
        // fingerprint and the recovery; the recovery runs only if the fingerprint succeeds.
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            _get_fingerprint_lpc(port, kRate, fp) && _recover_firmware_lpc(display, bird, port, kRate, fp);
        const double elapsed = seconds(start);
        line.stop();
        if (!ok) {
            state.SkipWithError("the recovery failed");
            break;
        }
        // Characters in both directions count: for example 600000 characters * 10 / 115200 gives
        // about 52.1 s of line time.
        const double characters = double(line.charactersToHost() + line.charactersFromHost());
        const double lineTime = characters * 10.0 / kRate;
        // With UseManualTime the reported time is this elapsed value, not the loop's wall time,
        // which includes the simulator start and stop.
        state.SetIterationTime(elapsed);
        state.counters["seconds"] = elapsed;
        state.counters["line_seconds"] = lineTime;
        state.counters["ratio_to_line"] = elapsed / lineTime;
        printf(
            "recovery of 512 KiB: %.2f s, line-rate time of the %.0f characters %.2f s, ratio %.3f (target "
            "<= "
            "1.05)\n",
            elapsed, characters, lineTime, elapsed / lineTime);
    }
    unlink(path);
}
BENCHMARK(BM_Recover512KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Lpc21isp512KiB(benchmark::State& state) {
    struct stat st;
    // Only this fixed path is checked; an lpc21isp elsewhere on the system is not found and the
    // benchmark is skipped.
    if (stat("/usr/bin/lpc21isp", &st) != 0) {
        state.SkipWithError("lpc21isp is not installed");
        return;
    }
    char dir[] = "/tmp/recovery-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    const std::string base = dir;
    {
        const std::vector<uint8_t> data = image();
        std::ofstream hex(base + "/image.hex");
        char cell[8];
        // Writes the image as Intel HEX: 16 data bytes a record, with an extended linear address
        // record before every 64 KiB.
        for (size_t i = 0; i < data.size(); i += 16) {
            if (i % 0x10000 == 0) {
                const unsigned upper = unsigned(i >> 16);
                // The address record's checksum is the two's complement of its byte sum: for upper
                // = 1 the bytes sum to 2 + 4 + 1 = 7, giving F9 and the record ":020000040001F9".
                snprintf(cell, sizeof cell, "%02X",
                         (0x100 - ((2 + 4 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF);
                char record[32];
                snprintf(record, sizeof record, ":02000004%04X%s\n", upper, cell);
                hex << record;
            }
            // The checksum starts from the length (16) and the two address bytes; record type 00
            // adds nothing, and the 16 data bytes are added below.
            unsigned sum = 16 + ((i >> 8) & 0xFF) + (i & 0xFF);
            hex << ':' << "10";
            snprintf(cell, sizeof cell, "%04X", unsigned(i & 0xFFFF));
            hex << cell << "00";
            for (size_t k = 0; k < 16; ++k) {
                snprintf(cell, sizeof cell, "%02X", data[i + k]);
                hex << cell;
                sum += data[i + k];
            }
            snprintf(cell, sizeof cell, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
            hex << cell;
        }
        // The end-of-file record; its checksum FF is the complement of the byte sum 01.
        hex << ":00000001FF\n";
    }
    for (auto _ : state) {
        IspSimProcess sim({"--rate", std::to_string(kRate)});
        if (!sim.ready()) {
            state.SkipWithError("helixport-isp-sim did not start");
            break;
        }
        const std::string command = "timeout 600 /usr/bin/lpc21isp " + base + "/image.hex " + sim.pty() +
                                    " " + std::to_string(kRate) + " 14746 > " + base + "/lpc21isp.log 2>&1";
        const auto start = std::chrono::steady_clock::now();
        // A nonzero status covers both a failed programming and a run stopped by timeout.
        const int status = system(command.c_str());
        const double elapsed = seconds(start);
        sim.Stop();
        if (status != 0) {
            state.SkipWithError("lpc21isp failed");
            break;
        }
        state.SetIterationTime(elapsed);
        state.counters["seconds"] = elapsed;
        printf("lpc21isp programming the same 512 KiB at the same rate: %.2f s\n", elapsed);
    }
    // Removes the HEX file and the log along with the folder.
    std::string cleanup = "rm -rf " + base;
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
}
BENCHMARK(BM_Lpc21isp512KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
