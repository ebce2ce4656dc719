// The link server's discovery answering: beacons on the interface it listens on, or loopback
// multicast requests for a local-only server (see vServerInternal.h).

#include <arpa/inet.h>

#include "common/vMulticast.h"
#include "common/vNetInternal.h"
#include "common/vServerInternal.h"
#include "common/zBeaconInterface.h"

namespace helixport::server {
namespace {

// How many times the worker tries to open the receiver and sender pair before it gives up and only
// watches its pipe.
constexpr int kMulticastAttempts = 50;

/// Answers loopback multicast requests with the published spec.
void sMulticastActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    in_addr group{};
    inet_pton(AF_INET, vDISCOVERY_MULTICAST_GROUP, &group);
    vMulticast* receiver = nullptr;
    vMulticast* sender = nullptr;
    // Each attempt scans the port offsets for the first receiver that opens, then opens the sender
    // on the reply port at the same offset i, so a request on one offset is answered on the
    // matching reply port.
    for (int attempt = 0; attempt < kMulticastAttempts && sender == nullptr; ++attempt) {
        for (int i = 0; i < vDISCOVERY_PORT_OFFSETS && receiver == nullptr; ++i) {
            receiver = vMulticast_Create(kLoopback, group.s_addr,
                                         static_cast<uint16_t>(vDISCOVERY_REQUEST_PORT_BASE + i),
                                         vMULTICAST_RECEIVER);
            if (receiver != nullptr)
                sender = vMulticast_Create(kLoopback, group.s_addr,
                                           static_cast<uint16_t>(vDISCOVERY_REPLY_PORT_BASE + i),
                                           vMULTICAST_SENDER);
        }
        // When the sender could not open, the receiver is closed too, and the next attempt scans
        // every offset again from the start.
        if (sender == nullptr) vMulticast_Destroy(&receiver);
    }
    // Success is signalled even when no pair opened; the worker then polls its pipe alone (fd is
    // -1), so the start never fails because of multicast.
    zsock_signal(pipe, 0);
    // Waits on the pipe and the request socket together, so a request is answered at once and a stop
    // is seen at once (each wait bounded to 1 s).
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, -1, ZMQ_POLLIN, 0}};
    const int fd = receiver != nullptr ? vMulticast_Fd(receiver) : -1;
    items[1].fd = fd;
    while (true) {
        const int ready = zmq_poll(items, fd >= 0 ? 2 : 1, kPollMS);
        if (ready < 0) break;  // interrupted
        if (items[0].revents & ZMQ_POLLIN) break;
        if (fd >= 0 && (items[1].revents & ZMQ_POLLIN)) {
            uint8_t request[4] = {};
            const int n = vMulticast_Receive(receiver, request, sizeof request);
            // The four request bytes are read least significant first; only a full four-byte read
            // that matches the request value is answered.
            const uint32_t value = request[0] | (request[1] << 8) | (request[2] << 16) |
                                   (static_cast<uint32_t>(request[3]) << 24);
            // No answer goes out while the model is still 0.
            if (n == 4 && value == vDISCOVERY_MULTICAST_REQUEST && server->model.load() != 0) {
                uint8_t spec[vDISCOVERY_SPEC_SIZE];
                sPublishedSpec(server, spec);
                vMulticast_Send(sender, spec, sizeof spec);
            }
        }
    }
    // Reads and drops the pipe message that ended the loop; the sockets are closed only after
    // that.
    zmsg_t* msg = zmsg_recv(pipe);  // the owner's "$TERM", when that ended the loop
    zmsg_destroy(&msg);
    vMulticast_Destroy(&sender);
    vMulticast_Destroy(&receiver);
}

bool sConfigureBeacon(vServer* server, const char* interfaceText) {
    // The interface stays set and locked while the beacon actor is created, so the beacon uses
    // that interface, and it is unlocked whether or not the creation worked.
    if (!zBeaconInterface_setAndLock(interfaceText)) return false;
    server->discovery = zactor_new(zbeacon, nullptr);
    zBeaconInterface_unlock();
    if (server->discovery == nullptr) return false;
    zsock_send(server->discovery, "si", "CONFIGURE", vDISCOVERY_BEACON_PORT);
    // The beacon answers CONFIGURE with its host address as text; that address becomes the
    // published one that clients connect to.
    char* host = zstr_recv(server->discovery);
    in_addr address{};
    const bool ok = host != nullptr && inet_pton(AF_INET, host, &address) == 1;
    zstr_free(&host);
    if (!ok) return false;
    server->publishedAddress = address.s_addr;
    zsock_send(server->discovery, "sb", "SUBSCRIBE", vDISCOVERY_BEACON_REQUEST,
               vDISCOVERY_BEACON_REQUEST_SIZE);
    // The 100 ms receive timeout bounds the broker's reads of a beacon's sender and content.
    zsock_set_rcvtimeo(server->discovery, 100);
    server->discoveryKind = Discovery::Beacon;
    return true;
}

}  // namespace

void sPublishedSpec(const vServer* server, uint8_t out[vDISCOVERY_SPEC_SIZE]) {
    linkSpec spec{};
    spec.type = linkTypeVEther;
    spec.model = server->model.load();
    spec.ipAddress = server->localOnly ? kLoopback : server->publishedAddress;
    spec.ipPort = server->frontPort;
    spec.serialNumber = server->serialNumber;
    vDiscovery_EncodeSpec(&spec, out);
}

bool sConfigureInterface(vServer* server) {
    uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
    const unsigned int n =
        server->localOnly ? 0 : vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES);
    if (n > 0) {
        // An unset or loopback choice takes the first interface found: with interfaceAddress 0 and
        // interfaces {A, B}, the server listens and beacons on A.
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopback)
            server->interfaceAddress = interfaces[0];
        char text[INET_ADDRSTRLEN];
        vDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
        return sConfigureBeacon(server, text);
    }
    // Local only, or no interface to listen on: this machine's clients, found by multicast.
    server->localOnly = 1;
    server->interfaceAddress = kLoopback;
    server->publishedAddress = kLoopback;
    server->discoveryKind = Discovery::Multicast;
    server->discovery = zactor_new(sMulticastActor, server);
    return server->discovery != nullptr;
}

}  // namespace helixport::server
