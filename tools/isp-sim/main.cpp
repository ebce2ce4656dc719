// helixport-isp-sim: the LPC17xx ISP ROM bootloader on a pseudo-terminal, for tests of serial
// recovery without hardware.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "helixport_version.h"
#include "tools/isp-sim/IspRom.h"
#include "tools/sim/transport/PtyTransport.h"
#include "tools/sim/transport/RomProgram.h"

namespace {

const char kUsage[] =
    "Usage: helixport-isp-sim [options]\n"
    "The LPC17xx ISP ROM bootloader on a pseudo-terminal: prints the slave's path, serves until\n"
    "SIGINT or SIGTERM, then writes the flash dump and the characters that crossed the line.\n"
    "  --link PATH            a symbolic link at PATH to the slave\n"
    "  --rate BPS             pace both directions at BPS (10 bits a character); 0: unpaced (default)\n"
    "  --follow-host-rate     pace at the rate the host set on its port (--rate until it sets one)\n"
    "  --serial-words W,W,W,W the four words of the N answer, hexadecimal\n"
    "                         (default 11111111,22222222,33333333,44444444)\n"
    "  --part-id N            the J answer (default 0x26013F37, an LPC1768)\n"
    "  --unlock-code N        the code U accepts (default 23130)\n"
    "  --flash-fill N         what flash holds before it is erased (default 0xA5)\n"
    "  --dump FILE            write the 512 KiB flash to FILE when the part is started (G) and on exit\n"
    "  --fault SPEC           inject a fault (repeatable):\n"
    "                           resend:K             answer RESEND to the next K data checksums\n"
    "                           no-sync              never answer the autobaud \"?\"\n"
    "                           refuse:L:CODE[:N]    answer command L with return code CODE\n"
    "                                                (only its N-th use when N is given)\n"
    "                           lost-echo:N          do not echo the N-th line after synchronisation\n"
    "  --help, --version\n";

// Reports a usage or run-time error under this program's name and returns the status that main
// passes on.
int fail(const std::string& text) {
    return hxsim::romUsageError("helixport-isp-sim", text);
}

/// The options of its own: the ROM's answers and faults, and following the host's line rate.
bool ownOption(const std::string& arg, const char* value, hxisp::IspRomConfig* config,
               hxsim::PtyTransport::Options* pty, std::string* error) {
    // Receives each parsed number; the option branches narrow it to the width of their config
    // field.
    unsigned long n = 0;
    if (arg == "--follow-host-rate") {
        pty->followHostRate = true;
    } else if (arg == "--serial-words") {
        // Expects exactly four words: "1,2,3,4" yields words "1", "2", "3" and "4", while three
        // words or five are refused.
        std::string text = value;
        size_t start = 0;
        for (int w = 0; w < 4; ++w) {
            size_t comma = text.find(',', start);
            // For the first three words the text runs up to the next comma; the fourth takes the
            // rest of the text.
            std::string word = text.substr(start, w < 3 ? comma - start : std::string::npos);
            // A comma must follow each of the first three words and none may follow the fourth;
            // this test refuses both too few and too many words.
            if ((w < 3) != (comma != std::string::npos))
                *error = "--serial-words takes four hexadecimal words separated by commas";
            else if (!hxsim::parseRomNumber(word.c_str(), 0xFFFFFFFFul, &n, 16))
                *error = "bad word '" + word + "' in --serial-words";
            // Relies on *error arriving empty: it becomes non-empty only when one of the two
            // checks above fails.
            if (!error->empty()) return false;
            config->serialWords[w] = uint32_t(n);
            // Moves past the comma; after the fourth word the value is never used, because the
            // loop ends.
            start = comma + 1;
        }
    } else if (arg == "--part-id") {
        // Each number is capped by the width of its field: 32 bits for the part id and unlock
        // code, one byte for the flash fill.
        if (!hxsim::parseRomOption(arg, value, 0xFFFFFFFFul, &n, error)) return false;
        config->partId = uint32_t(n);
    } else if (arg == "--unlock-code") {
        if (!hxsim::parseRomOption(arg, value, 0xFFFFFFFFul, &n, error)) return false;
        config->unlockCode = unsigned(n);
    } else if (arg == "--flash-fill") {
        if (!hxsim::parseRomOption(arg, value, 0xFF, &n, error)) return false;
        config->flashFill = uint8_t(n);
    } else if (arg == "--fault") {
        // Repeated --fault options accumulate in the same IspFaults, as parseFault fills in only
        // the fields its kind names.
        return hxisp::parseFault(value, &config->faults, error);
    } else {
        // False with *error left unchanged marks an option this program does not own.
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    hxisp::IspRomConfig config;
    hxsim::RomOptions options;
    // Routes the options not handled by the shared command-line parser into this program's ROM
    // config and the transport's options.
    const auto own = [&](const std::string& arg, const char* value, std::string* error) {
        return ownOption(arg, value, &config, &options.pty, error);
    };
    // Names --follow-host-rate as the one own option that takes no value.
    const hxsim::RomCommandLine line = {"helixport-isp-sim", kUsage, {"--follow-host-rate"}, own};
    const int exitStatus = hxsim::parseRomCommandLine(argc, argv, line, &options);
    // A non-negative result means the command line already decided the exit (help, version or an
    // error), so the ROM is never built.
    if (exitStatus >= 0) return exitStatus;

    hxisp::IspRom rom(config);
    if (!options.dumpPath.empty()) {
        // The hook runs outside the ROM's lock (IspRom.h states so), which lets it call dumpFlash;
        // a failed dump here is only reported and does not stop the ROM.
        rom.onStarted([&rom, &options] {
            std::string error;
            if (!rom.dumpFlash(options.dumpPath, &error))
                fprintf(stderr, "helixport-isp-sim: %s\n", error.c_str());
        });
    }
    // The transport feeds host bytes into the ROM and carries its output; serveUntilStopped
    // returns only on stop or on an error.
    hxsim::PtyTransport transport(&rom, options.pty);
    std::string error;
    if (!hxsim::serveUntilStopped("helixport-isp-sim", transport, &error)) return fail(error);
    int status = 0;
    // The flash is dumped again on exit, so the file also holds writes made after the last "G";
    // only this dump's failure sets a non-zero exit status.
    if (!options.dumpPath.empty() && !rom.dumpFlash(options.dumpPath, &error)) {
        fprintf(stderr, "helixport-isp-sim: %s\n", error.c_str());
        status = 1;
    }
    // The summary line is printed even when the exit dump failed.
    printf("helixport-isp-sim: characters to-host %llu from-host %llu resends %u started %s\n",
           (unsigned long long)transport.charactersToHost(),
           (unsigned long long)transport.charactersFromHost(), rom.resends(), rom.started() ? "yes" : "no");
    return status;
}
