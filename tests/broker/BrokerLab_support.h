#pragma once
// A module shared by a link server, for the broker's tests: a scripted module on loopback TCP, the
// link to it and a server on that link; and a raw ZeroMQ client that speaks the broker's frames.
// Everything is made on the calling thread, which the test puts into a network namespace of its own.

#include <czmq.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "common/vServer.h"
#include "tests/common/ScriptedModule_support.h"

namespace brokertest {

using linktest::Bytes;

/// The scripted module's answers: a get of option o on entity (c, i) answers the value o; a set
/// answers its acknowledgement; the last chunk of a byte-array write answers the acknowledgement of
/// its option; option kSilentOption is never answered; option kChattyOption is answered and then
/// followed by kStrayPacket, which answers nothing; the upgrade LOAD [5F 02] answers kLoadAnswer, which
/// is also what a loader that LOAD started sends unasked (its announcement).
constexpr uint8_t kModuleAddress = 2;
constexpr uint8_t kSilentOption = 0x3E;
constexpr uint8_t kChattyOption = 0x3D;
extern const Bytes kStrayPacket;
extern const Bytes kLoadAnswer;
Bytes moduleAnswer(const Bytes& frame);

/// UEI request frames of the module at kModuleAddress.
Bytes getRequest(uint8_t command, uint8_t option, uint8_t index = 0);
/// The get answer moduleAnswer gives for it.
Bytes getAnswer(uint8_t command, uint8_t option, uint8_t index = 0);
/// One chunk of a byte-array set: 24 data bytes of `fill` (fewer for the last), the sequence byte.
Bytes chunk(uint8_t option, uint8_t sequence, bool more, uint8_t fill, uint8_t dataBytes = 24);

/// Sends request on the engine link `link` and returns the next packet that comes back (address,
/// length, payload); nothing when none came within 3 s.
std::optional<Bytes> askThroughLink(uint32_t link, const Bytes& request);

class SharedModule {
  public:
    /// A local-only server unless interfaceAddress (network order) is given.
    /// The server publishes the link's identifier (for a TCP link, its address) as serial number.
    explicit SharedModule(bool localOnly = true, uint32_t interfaceAddress = 0);
    /// With CURVE: the server's key pair file and the folder of allowed clients' public files (none
    /// when empty). `sentBeforeStart`: a frame the module sends once the link is up, as the server starts.
    SharedModule(bool localOnly, uint32_t interfaceAddress, const std::string& curveCert,
                 const std::string& curveClients, const Bytes& sentBeforeStart = {});
    ~SharedModule();
    bool ok() const { return server_ != nullptr; }
    vServer* server() const { return server_; }
    uint16_t port() const { return port_; }
    uint32_t linkId() const { return linkId_; }
    linktest::ScriptedModule& module() { return module_; }
    /// The frames the module received since the server started (sync probes and route packets of
    /// the link itself left out).
    std::vector<Bytes> received();

  private:
    linktest::ScriptedModule module_;
    uint32_t linkId_ = 0;
    vServer* server_ = nullptr;
    uint16_t port_ = 0;
    size_t skip_ = 0;
};

class RawClient {
  public:
    explicit RawClient(uint16_t port, const std::string& host = "127.0.0.1");
    /// A CURVE client with the key pair in clientCert of the server with the public key serverKey.
    RawClient(uint16_t port, const std::string& host, zcert_t* clientCert, const char* serverKey);
    ~RawClient();
    void send(const Bytes& frame);
    /// The next frame from the server within ms; nothing when none came.
    std::optional<Bytes> receive(int ms = 3000);

  private:
    zsock_t* socket_ = nullptr;
};

}  // namespace brokertest
