/*
 * Shared plumbing of the ROM simulator programs: strict unsigned number parsing, the usage-error
 * exit, the command-line loop and a serve loop that runs until a signal. parseRomCommandLine
 * handles --help, --version, --link, --rate and --dump itself and hands every other option to the
 * program's own callback. serveUntilStopped blocks the stop signals before the transport's thread
 * exists, so only its sigwait receives them.
 */
#include "tools/sim/transport/RomProgram.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "helixport_version.h"

namespace hxsim {

bool parseRomNumber(const char* text, unsigned long max, unsigned long* value, int base) {
    char* end = nullptr;
    // strtoul sets errno only on overflow (ERANGE) and never clears it, so errno is reset first.
    errno = 0;
    unsigned long v = strtoul(text, &end, base);
    // end == text rejects empty or non-numeric text, *end rejects trailing text such as "12x", and
    // the '-' test rejects a minus sign, which strtoul would otherwise accept and negate into a
    // huge value.
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
    *value = v;
    return true;
}

bool parseRomOption(const std::string& option, const char* value, unsigned long max, unsigned long* n,
                    std::string* error, int base) {
    if (parseRomNumber(value, max, n, base)) return true;
    *error = "bad " + option + " '" + value + "'";
    return false;
}

int romUsageError(const char* program, const std::string& text) {
    fprintf(stderr, "%s: %s\n", program, text.c_str());
    return 2;
}

bool serveUntilStopped(const char* program, PtyTransport& transport, std::string* error) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Blocked before transport.start so the thread created there inherits the mask; the signals
    // then stay pending for sigwait below instead of ending the process or landing on that thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a peer that has gone returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (!transport.start(error)) return false;
    printf("%s: pty %s\n", program, transport.slavePath().c_str());
    printf("%s: ready\n", program);
    fflush(stdout);
    int sig = 0;
    // Returns on the first of the three signals; which one it was is not used.
    sigwait(&stopSignals, &sig);
    transport.stop();
    return true;
}

int parseRomCommandLine(int argc, char** argv, const RomCommandLine& line, RomOptions* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            fputs(line.usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("%s %s\n", line.program, HELIXPORT_VERSION);
            return 0;
        }
        std::string error;
        // Flags take no value, so the callback gets a null value; a false return ends parsing with
        // its error.
        if (std::find(line.flags.begin(), line.flags.end(), arg) != line.flags.end()) {
            if (!line.option(arg, nullptr, &error)) return romUsageError(line.program, error);
            continue;
        }
        // Every other option, including an unknown one, takes the next argument as its value, so
        // an unknown last argument is reported as needing a value.
        if (i + 1 >= argc) return romUsageError(line.program, "'" + arg + "' needs a value (see --help)");
        const char* value = argv[++i];
        unsigned long n = 0;
        if (arg == "--link") {
            options->pty.linkPath = value;
        } else if (arg == "--rate") {
            // Base 10 only, so "0x..." is refused; at most 4000000.
            if (!parseRomOption(arg, value, 4000000, &n, &error, 10))
                return romUsageError(line.program, error);
            options->pty.lineRate = uint32_t(n);
        } else if (arg == "--dump") {
            options->dumpPath = value;
        } else if (!line.option(arg, value, &error)) {
            return romUsageError(line.program,
                                 error.empty() ? "unknown option '" + arg + "' (see --help)" : error);
        }
    }
    // -1: parsing ended without an exit status, so the caller runs the program.
    return -1;
}

}  // namespace hxsim
