#pragma once
/// What the ROM simulator programs (helixport-isp-sim, helixport-sdp-sim) share: option numbers, the
/// usage error, and serving a ROM on its pseudo-terminal until a stop signal.

#include <string>

#include "tools/sim/transport/PtyTransport.h"

namespace hxsim {

/// An unsigned number in base (0: 0x and 0 prefixes) not above max; false for anything else.
bool parseRomNumber(const char* text, unsigned long max, unsigned long* value, int base = 0);
/// Prints "PROGRAM: TEXT" on standard error; returns 2, the bad-usage exit status.
int romUsageError(const char* program, const std::string& text);
/// Takes SIGINT, SIGTERM and SIGHUP for itself (the transport's thread inherits the mask), starts the
/// transport, prints "PROGRAM: pty PATH" and "PROGRAM: ready", waits for a stop signal and stops the
/// transport. False with *error when the transport does not start.
bool serveUntilStopped(const char* program, PtyTransport& transport, std::string* error);

}  // namespace hxsim
