// helixport-sdp-sim: the i.MX ROM in serial download mode on a pseudo-terminal (UART), for tests of
// i.MX recovery without hardware.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "helixport_version.h"
#include "tools/sim/rom/SdpRom.h"
#include "tools/sim/transport/PtyTransport.h"
#include "tools/sim/transport/RomProgram.h"

namespace {

const char kUsage[] =
    "Usage: helixport-sdp-sim [options]\n"
    "The i.MX serial download ROM on a pseudo-terminal (its UART): prints the slave's path, serves\n"
    "until SIGINT or SIGTERM, then writes the memory dump and what crossed the line.\n"
    "  --link PATH       a symbolic link at PATH to the slave\n"
    "  --rate BPS        pace both directions at BPS (10 bits a character); 0: unpaced (default)\n"
    "  --dump FILE       on exit write the written memory (lowest to highest written address) to FILE\n"
    "  --fault SPEC      inject a fault (repeatable):\n"
    "                      no-answer    never reply, not even to the association\n"
    "                      bad-status   end each write file with 0x12345678 instead of 0x88888888\n"
    "                      busy-data    report an error status during the data phase\n"
    "  --help, --version\n";

// Reports an error under this program's name through the shared ROM helper and returns its exit
// status.
int fail(const std::string& text) {
    return hxsim::romUsageError("helixport-sdp-sim", text);
}

}  // namespace

int main(int argc, char** argv) {
    hxsdp::SdpRomConfig config;
    hxsim::RomOptions options;
    // --fault is its only option of its own.
    const auto own = [&](const std::string& arg, const char* value, std::string* error) {
        // Returns false for every other option and for a bad --fault text; only parseFault sets
        // *error.
        return arg == "--fault" && hxsdp::parseFault(value, &config.faults, error);
    };
    const hxsim::RomCommandLine line = {"helixport-sdp-sim", kUsage, {}, own};
    const int exitStatus = hxsim::parseRomCommandLine(argc, argv, line, &options);
    // A non-negative result is the exit status of a command line that ended early (help, version
    // or an error).
    if (exitStatus >= 0) return exitStatus;

    hxsdp::SdpRom rom(config);
    // Each jump is printed and flushed at once, so a reader of stdout sees it while the ROM is
    // still being served.
    rom.onJump([](uint32_t address) {
        printf("helixport-sdp-sim: jumped 0x%08X\n", address);
        fflush(stdout);
    });
    hxsim::PtyTransport transport(&rom, options.pty);
    std::string error;
    if (!hxsim::serveUntilStopped("helixport-sdp-sim", transport, &error)) return fail(error);
    int status = 0;
    hxsdp::Bytes memory;
    // memoryImage fills memory with the written range from its lowest to its highest written
    // address and returns that lowest address, which the summary prints as the memory base.
    const uint32_t base = rom.memoryImage(&memory);
    if (!options.dumpPath.empty()) {
        // The dump is written straight to the path, with no temporary file; a failed open or short
        // write sets status 1.
        FILE* f = fopen(options.dumpPath.c_str(), "wb");
        if (f == nullptr || fwrite(memory.data(), 1, memory.size(), f) != memory.size()) {
            fprintf(stderr, "helixport-sdp-sim: cannot write %s\n", options.dumpPath.c_str());
            status = 1;
        }
        // A failed close also sets status 1, as buffered data may be written only then.
        if (f != nullptr && fclose(f) != 0) status = 1;
    }
    // The summary is printed even when the dump failed.
    printf("helixport-sdp-sim: files %u memory 0x%08X %zu characters to-host %llu from-host %llu\n",
           rom.filesWritten(), base, memory.size(), (unsigned long long)transport.charactersToHost(),
           (unsigned long long)transport.charactersFromHost());
    return status;
}
