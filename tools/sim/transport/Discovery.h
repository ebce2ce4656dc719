#pragma once
/// The legacy UDP discovery responder: joins group 232.2.2.2 on port 9888 on every IPv4 interface and
/// answers each probe (a datagram whose first byte is 1) with one 16-byte reply per TCP module, sent to
/// the prober's address at port 9889 from the module's own address (the prober connects to the
/// address a reply came from). Refuses to run outside a network namespace.

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hxsim {

/// What one module announces.
struct DiscoveryEntry {
    uint8_t address = 0;
    uint16_t port = 0;
    uint32_t serial = 0;
    uint8_t model = 0;
    std::string ipAddress;  ///< the module's listen address: its reply is sent from there ("" or
                            ///< 0.0.0.0: from the responder's own socket)
};

/// The 16-byte reply for one module: byte 0 reply marker 2, byte 1 module address, bytes 2-3 TCP port
/// (little-endian), bytes 4-7 serial number (little-endian), byte 12 model code, the rest 0.
std::vector<uint8_t> discoveryReply(const DiscoveryEntry& entry);

class DiscoveryResponder {
  public:
    /// `entries` is asked on every probe (identities change after a reboot).
    explicit DiscoveryResponder(std::function<std::vector<DiscoveryEntry>()> entries);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    bool start(std::string* error);
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hxsim
