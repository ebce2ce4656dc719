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

bool parseNumber(const char* text, unsigned long max, unsigned long* value, int base = 0) {
    return hxsim::parseRomNumber(text, max, value, base);
}

int fail(const std::string& text) {
    return hxsim::romUsageError("helixport-isp-sim", text);
}

}  // namespace

int main(int argc, char** argv) {
    hxisp::IspRomConfig config;
    hxsim::PtyTransport::Options pty;
    std::string dumpPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("helixport-isp-sim %s\n", HELIXPORT_VERSION);
            return 0;
        }
        if (arg == "--follow-host-rate") {
            pty.followHostRate = true;
            continue;
        }
        if (i + 1 >= argc) return fail("'" + arg + "' needs a value (see --help)");
        const char* value = argv[++i];
        unsigned long n = 0;
        std::string error;
        if (arg == "--link") {
            pty.linkPath = value;
        } else if (arg == "--rate") {
            if (!parseNumber(value, 4000000, &n, 10)) return fail("bad --rate '" + std::string(value) + "'");
            pty.lineRate = uint32_t(n);
        } else if (arg == "--serial-words") {
            std::string text = value;
            size_t start = 0;
            for (int w = 0; w < 4; ++w) {
                size_t comma = text.find(',', start);
                if ((w < 3) != (comma != std::string::npos))
                    return fail("--serial-words takes four hexadecimal words separated by commas");
                std::string word = text.substr(start, w < 3 ? comma - start : std::string::npos);
                if (!parseNumber(word.c_str(), 0xFFFFFFFFul, &n, 16))
                    return fail("bad word '" + word + "' in --serial-words");
                config.serialWords[w] = uint32_t(n);
                start = comma + 1;
            }
        } else if (arg == "--part-id") {
            if (!parseNumber(value, 0xFFFFFFFFul, &n))
                return fail("bad --part-id '" + std::string(value) + "'");
            config.partId = uint32_t(n);
        } else if (arg == "--unlock-code") {
            if (!parseNumber(value, 0xFFFFFFFFul, &n))
                return fail("bad --unlock-code '" + std::string(value) + "'");
            config.unlockCode = unsigned(n);
        } else if (arg == "--flash-fill") {
            if (!parseNumber(value, 0xFF, &n)) return fail("bad --flash-fill '" + std::string(value) + "'");
            config.flashFill = uint8_t(n);
        } else if (arg == "--dump") {
            dumpPath = value;
        } else if (arg == "--fault") {
            if (!hxisp::parseFault(value, &config.faults, &error)) return fail(error);
        } else {
            return fail("unknown option '" + arg + "' (see --help)");
        }
    }

    hxisp::IspRom rom(config);
    if (!dumpPath.empty()) {
        rom.onStarted([&rom, &dumpPath] {
            std::string error;
            if (!rom.dumpFlash(dumpPath, &error)) fprintf(stderr, "helixport-isp-sim: %s\n", error.c_str());
        });
    }
    hxsim::PtyTransport transport(&rom, pty);
    std::string error;
    if (!hxsim::serveUntilStopped("helixport-isp-sim", transport, &error)) return fail(error);
    int status = 0;
    if (!dumpPath.empty() && !rom.dumpFlash(dumpPath, &error)) {
        fprintf(stderr, "helixport-isp-sim: %s\n", error.c_str());
        status = 1;
    }
    printf("helixport-isp-sim: characters to-host %llu from-host %llu resends %u started %s\n",
           (unsigned long long)transport.charactersToHost(),
           (unsigned long long)transport.charactersFromHost(), rom.resends(), rom.started() ? "yes" : "no");
    return status;
}
