#pragma once
/// What the ROM simulator programs (helixport-isp-sim, helixport-sdp-sim) share: their command line
/// (the options both take, and the loop over it), option numbers, the usage error, and serving a ROM on
/// its pseudo-terminal until a stop signal.

#include <functional>
#include <string>
#include <vector>

#include "tools/sim/transport/PtyTransport.h"

namespace hxsim {

/// An unsigned number in base (0: 0x and 0 prefixes) not above max; false for anything else.
bool parseRomNumber(const char* text, unsigned long max, unsigned long* value, int base = 0);
/// parseRomNumber of an option's value; false with *error "bad OPTION 'VALUE'".
bool parseRomOption(const std::string& option, const char* value, unsigned long max, unsigned long* n,
                    std::string* error, int base = 0);
/// Prints "PROGRAM: TEXT" on standard error; returns 2, the bad-usage exit status.
int romUsageError(const char* program, const std::string& text);
/// Takes SIGINT, SIGTERM and SIGHUP for itself (the transport's thread inherits the mask), starts the
/// transport, prints "PROGRAM: pty PATH" and "PROGRAM: ready", waits for a stop signal and stops the
/// transport. False with *error when the transport does not start.
bool serveUntilStopped(const char* program, PtyTransport& transport, std::string* error);

/// The options every ROM program takes.
struct RomOptions {
    PtyTransport::Options pty;  ///< --link PATH, --rate BPS (decimal)
    std::string dumpPath;       ///< --dump FILE
};

/// A ROM program's own command line: its name, its usage text, its options without a value, and
/// `option(arg, value, &error)` for each option of its own (value null for one of `flags`): false
/// stops with *error, or with "unknown option" when it leaves *error empty.
struct RomCommandLine {
    const char* program;
    const char* usage;
    std::vector<std::string> flags;
    std::function<bool(const std::string& arg, const char* value, std::string* error)> option;
};

/// Reads argv into *options: --help prints the usage, --version the program and version, a usage
/// error "PROGRAM: TEXT" on standard error. -1 when the program is to run, else its exit status:
/// 0 after --help or --version, 2 after a usage error.
int parseRomCommandLine(int argc, char** argv, const RomCommandLine& line, RomOptions* options);

}  // namespace hxsim
