#pragma once
// A minimal host of the tests' own: raw bytes over TCP, frames parsed here (not with the device
// library), every wait a poll() with a deadline.

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/Simulator.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t address = 0;
    Bytes payload;
};

class RawClient {
  public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    /// Connects to 127.0.0.1:port (or `host`), retrying refused connections until `timeoutMs`.
    bool connect(uint16_t port, int timeoutMs = 2000, const std::string& host = "127.0.0.1");
    void close();
    bool connected() const { return fd_ >= 0; }

    void send(const Bytes& bytes);
    /// Sends one frame [address, payload size, payload].
    void sendFrame(uint8_t address, const Bytes& payload);

    /// The first frame that `match` accepts within `timeoutMs`; other frames are kept for later
    /// calls. Heartbeats are answered and kept aside unless `match` asks for them.
    std::optional<Frame> await(const std::function<bool(const Frame&)>& match, int timeoutMs = 1000);
    /// The first frame whose payload starts with `prefix`.
    std::optional<Frame> awaitPrefix(const Bytes& prefix, int timeoutMs = 1000);
    /// Sends a request frame to `address` and awaits the reply that starts with `prefix`.
    std::optional<Frame> request(uint8_t address, const Bytes& payload, const Bytes& prefix,
                                 int timeoutMs = 1000);

    /// True when the peer closes the connection within `timeoutMs`.
    bool awaitClosed(int timeoutMs);
    /// The sync handshake: probes [AD 00] six times until two answers [A 00 A 00] arrive in a row;
    /// returns A (0 on time-out). Leftover answers are drained.
    uint8_t sync(int timeoutMs = 2000);

    /// Bytes that could not start a frame (odd or zero address, length above 28) since the start.
    size_t strayBytes() const { return stray_; }
    /// Heartbeats seen (and answered) so far.
    size_t heartbeats() const { return heartbeats_; }
    void answerHeartbeats(bool on) { answerHeartbeats_ = on; }

  private:
    bool readSome(int timeoutMs);
    bool parseOne(Frame* out);

    int fd_ = -1;
    Bytes in_;
    std::vector<Frame> held_;
    size_t stray_ = 0;
    size_t heartbeats_ = 0;
    bool answerHeartbeats_ = true;
    bool peerClosed_ = false;
};

/// A started simulator from command-line arguments (without the program name); fails the test
/// (and returns null) when they do not parse or start.
std::unique_ptr<hxsim::Simulator> startSim(const std::vector<std::string>& args);

/// A started simulator and a client connected to its first module's TCP port.
struct Connected {
    std::unique_ptr<hxsim::Simulator> sim;
    RawClient c;
    uint16_t port = 0;
};

/// Starts a simulator from `args` (see startSim) and connects k.c to tcpPort(0), kept in k.port;
/// fails the test when either does not work (call it in ASSERT_NO_FATAL_FAILURE). Does not sync:
/// the caller decides when the handshake goes out.
void startConnected(Connected& k, const std::vector<std::string>& args);

/// A UEI payload: command, option with flags, specifier with the host bit.
Bytes uei(uint8_t command, uint8_t option, const Bytes& value = {}, uint8_t index = 0);

/// Milliseconds of the monotonic clock.
int64_t nowMs();

}  // namespace simtest
