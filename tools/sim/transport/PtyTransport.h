#pragma once
/// A simulated device's serial line: a pseudo-terminal whose master the simulator holds and whose slave
/// the host opens as its serial port. The device sits behind a `LinkEndpoint` (a line-based ROM keeps
/// its own line buffer; a byte-based one takes the bytes as they come). The slave is in raw mode until
/// the host sets its own terminal settings.
///
/// A pseudo-terminal has no line rate: with a rate set, the transport paces both directions itself at
/// 10 bits per character. A character crosses at the end of its frame time, so N characters on an idle
/// line take at least N * 10 / rate seconds. Bytes the host writes wait in the kernel until they are
/// due; what the device emits waits in the transport (up to `kMaxQueued` bytes; beyond that it is lost,
/// as on a line without flow control).

#include <stdint.h>

#include <memory>
#include <string>

namespace hxsim {

class LinkEndpoint;

class PtyTransport {
  public:
    struct Options {
        /// When set, a symbolic link at this path names the slave (an older symbolic link there is
        /// replaced; any other file is refused). It is removed on stop.
        std::string linkPath;
        /// Line rate in bits per second for pacing; 0: no pacing.
        uint32_t lineRate = 0;
        /// Pace at the rate the host set on the slave (its termios output speed), read at the start
        /// of each burst; `lineRate` applies while the host has set none (B0).
        bool followHostRate = false;
    };

    /// Bytes the device may have waiting for the line; more is dropped.
    static constexpr size_t kMaxQueued = 64 * 1024;

    PtyTransport(LinkEndpoint* device, Options options);
    ~PtyTransport();
    PtyTransport(const PtyTransport&) = delete;
    PtyTransport& operator=(const PtyTransport&) = delete;

    /// Opens the pseudo-terminal, makes the link and starts serving; false with `*error` set when one
    /// fails (nothing is left behind then).
    bool start(std::string* error);
    /// Stops serving: no call reaches the device afterwards. Also done by the destructor.
    void stop();

    /// The slave's path ("/dev/pts/N"); empty before start.
    std::string slavePath() const;
    /// Characters that crossed the line: to the host (written to it; counted by the time the host can
    /// read them), from the host (counted before the device is handed them).
    uint64_t charactersToHost() const;
    uint64_t charactersFromHost() const;
    /// The rate the last burst was paced at (0: unpaced).
    uint32_t currentRate() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Bits per second of a termios speed constant (B9600 -> 9600); 0 for B0 and unknown constants.
uint32_t termiosRate(unsigned speed);

}  // namespace hxsim
