#pragma once
/// A module's TCP transport: one listener, one host connection at a time (a second host is closed at
/// once, as a module serves one link). When the module leaves its link the connection is closed and
/// the listener too; when it is back the listener binds the same port again, or (newPortOnRestart) a
/// new ephemeral one.

#include <stdint.h>

#include <memory>
#include <string>

namespace hxsim {

class LinkEndpoint;

class TcpTransport {
  public:
    TcpTransport(LinkEndpoint* module, std::string address, uint16_t port, bool newPortOnRestart = false);
    ~TcpTransport();
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    /// Binds and starts serving; false with `*error` set when the address cannot be bound.
    bool start(std::string* error);
    void stop();
    /// The bound port (the ephemeral one when configured as 0).
    uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Whether this process runs in a network namespace of its own: one named under /run/netns (made
/// by "ip netns add"), or one that differs from that of process 1.
bool inNetworkNamespace();

/// Whether `address` (dotted IPv4) lies in 127.0.0.0/8.
bool isLoopbackAddress(const std::string& address);

}  // namespace hxsim
