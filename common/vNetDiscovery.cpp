// Network discovery of shared modules: beacons (czmq's zbeacon) and loopback multicast requests.

#include "common/vNetDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "common/vMulticast.h"
#include "common/vNetInternal.h"
#include "common/zBeaconInterface.h"

namespace {

// Compared directly with linkSpec.ipAddress, which the decoder copies raw, so both are in network
// byte order.
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 as stored (network byte order)
// Each attempt waits at most this long, so the 22 attempts spend at most 2.2 s waiting.
constexpr int kBeaconReceiveMS = 100;
constexpr int kBeaconAttempts = 22;

// Writes the least significant byte first whatever the host's order: 0x11223344 becomes 44 33 22
// 11.
void sPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is widened to uint32_t before its shift, since shifting a promoted int by 24 would
// overflow for bytes of 0x80 and above.
uint32_t sGet32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Returns the group in network byte order, the form vMulticast_Create takes.
uint32_t sMulticastGroup() {
    in_addr group{};
    inet_pton(AF_INET, vDISCOVERY_MULTICAST_GROUP, &group);
    return group.s_addr;
}

/// The specs reported so far, one per serial number.
struct Seen {
    std::vector<linkSpec> specs;

    // A linear scan over at most one spec per receive. The first spec of a serial number wins.
    bool has(const linkSpec& spec) const {
        for (const linkSpec& s : specs)
            if (s.serialNumber == spec.serialNumber) return true;
        return false;
    }
};

/// Reports spec once per serial number; false when the callback asks to stop.
bool sReport(Seen& seen, const linkSpec& spec, vDiscoveryCallback callback, void* ref, uint8_t& count) {
    // A duplicate is skipped without calling the callback and lets the search go on, so a module
    // heard on every beacon interval is reported once.
    if (seen.has(spec)) return true;
    seen.specs.push_back(spec);
    // The callback sets counted to say whether this spec counts; the returned count includes only
    // those.
    uint8_t counted = 0;
    const bool going = callback(&spec, &counted, ref);
    if (counted) ++count;
    return going;
}

}  // namespace

// Binding to port * lets the system choose a free port, which zsock_bind returns for the second
// socket to connect to. On failure, whatever was created stays in *bound and *connected.
bool vNet_MakeLoopbackPair(zsock_t** bound, zsock_t** connected, int sendTimeoutMS) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connected == nullptr) return false;
    zsock_set_sndtimeo(*bound, sendTimeoutMS);
    zsock_set_sndtimeo(*connected, sendTimeoutMS);
    const int port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    return port > 0 && zsock_connect(*connected, "tcp://127.0.0.1:%d", port) == 0;
}

extern "C" {

// std::call_once makes concurrent first calls run the setup exactly once.
void vNet_InitCzmq(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        // A library must not take over SIGINT/SIGTERM from its host program.
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

void vDiscovery_EncodeSpec(const linkSpec* spec, uint8_t out[vDISCOVERY_SPEC_SIZE]) {
    // Only the first 32 bytes carry fields; the rest of the 128 stays zero on the wire.
    memset(out, 0, vDISCOVERY_SPEC_SIZE);
    sPut32(out + 0, spec->type);
    sPut32(out + 4, spec->serialNumber);
    sPut32(out + 8, spec->module);
    sPut32(out + 12, spec->router);
    sPut32(out + 16, spec->routerSerialNumber);
    sPut32(out + 20, spec->model);
    // The address is copied as stored, keeping network byte order, while the other fields are
    // written little-endian.
    memcpy(out + 24, &spec->ipAddress, 4);
    // The port takes a full 32-bit slot: 9850 (0x267A) is written 7A 26 00 00, and decoding keeps
    // only the low 16 bits.
    sPut32(out + 28, spec->ipPort);
}

void vDiscovery_DecodeSpec(const uint8_t in[vDISCOVERY_SPEC_SIZE], linkSpec* spec) {
    // Clearing first leaves every field the reply does not carry at zero.
    memset(spec, 0, sizeof *spec);
    spec->type = static_cast<linkType>(sGet32(in + 0));
    spec->serialNumber = sGet32(in + 4);
    spec->module = sGet32(in + 8);
    spec->router = sGet32(in + 12);
    spec->routerSerialNumber = sGet32(in + 16);
    spec->model = sGet32(in + 20);
    memcpy(&spec->ipAddress, in + 24, 4);
    spec->ipPort = static_cast<uint16_t>(sGet32(in + 28));
}

unsigned int vDiscovery_GetIPv4Interfaces(uint32_t* addresses, unsigned int max) {
    if (addresses == nullptr) return 0;
    vNet_InitCzmq();
    ziflist_t* list = ziflist_new();
    if (list == nullptr) return 0;
    unsigned int n = 0;
    // Stops at max addresses, at the end of the list or at an entry with no address text. An entry
    // whose text is not IPv4 uses no slot, and max 0 writes nothing.
    for (const char* name = ziflist_first(list); name != nullptr && n < max; name = ziflist_next(list)) {
        const char* text = ziflist_address(list);
        if (text == nullptr) break;
        in_addr address{};
        if (inet_pton(AF_INET, text, &address) == 1) addresses[n++] = address.s_addr;
    }
    ziflist_destroy(&list);
    return n;
}

unsigned int vDiscovery_ConvertIPv4Interface(uint32_t address, char* text, unsigned int size) {
    // 16 bytes hold the longest dotted address, 15 characters plus its terminator.
    if (text == nullptr || size < INET_ADDRSTRLEN) return 0;
    memset(text, 0, size);
    const in_addr a{address};
    if (inet_ntop(AF_INET, &a, text, size) == nullptr) return 0;
    return static_cast<unsigned int>(strnlen(text, size));
}

uint8_t vDiscovery_FindBeacon(bool localOnly, vDiscoveryCallback callback, void* ref) {
    if (callback == nullptr) return 0;
    vNet_InitCzmq();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) return 0;
    uint8_t count = 0;
    // The actor answers CONFIGURE with its host address text, which is read next, before anything
    // else goes over the pipe.
    zsock_send(beacon, "si", "CONFIGURE", vDISCOVERY_BEACON_PORT);
    char* host = zstr_recv(beacon);
    in_addr hostAddress{};
    // An empty host text: no interface could be used for beacons.
    if (host != nullptr && *host != '\0') {
        // hostAddress serves only the local-mode filter; it stays zero when the text does not
        // parse.
        inet_pton(AF_INET, host, &hostAddress);
        zsock_send(beacon, "sbi", "PUBLISH", vDISCOVERY_BEACON_REQUEST, vDISCOVERY_BEACON_REQUEST_SIZE,
                   vDISCOVERY_BEACON_INTERVAL_MS);
        // An empty prefix matches every beacon heard.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
        zsock_set_rcvtimeo(beacon, kBeaconReceiveMS);
        Seen seen;
        bool going = true;
        // A beacon ends an attempt just as a time-out does, so at most 22 beacons are read.
        for (int attempt = 0; going && attempt < kBeaconAttempts; ++attempt) {
            // A beacon comes as two frames: the sender's address text, then its content.
            char* sender = zstr_recv(beacon);
            if (sender == nullptr) continue;  // time-out
            zframe_t* content = zframe_recv(beacon);
            // Only 128-byte contents are specs; anything else heard, such as a 20-byte request, is
            // skipped.
            if (content != nullptr && zframe_size(content) == vDISCOVERY_SPEC_SIZE) {
                linkSpec spec;
                vDiscovery_DecodeSpec(zframe_data(content), &spec);
                const bool taken =
                    !localOnly || spec.ipAddress == kLoopback || spec.ipAddress == hostAddress.s_addr;
                if (taken) going = sReport(seen, spec, callback, ref, count);
            }
            zframe_destroy(&content);
            zstr_free(&sender);
        }
        // Publishing and subscription are stopped before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&host);
    zactor_destroy(&beacon);
    return count;
}

uint8_t vDiscovery_FindBeaconOn(const char* interfaceText, bool localOnly, vDiscoveryCallback callback,
                                void* ref) {
    // The interface setting stays locked for the whole search, so concurrent beacon searches
    // cannot switch it. If setting it fails, nothing is searched.
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
    const uint8_t count = vDiscovery_FindBeacon(localOnly, callback, ref);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

uint8_t vDiscovery_FindMulticast(bool localOnly, vDiscoveryCallback callback, void* ref) {
    if (callback == nullptr) return 0;
    const uint32_t group = sMulticastGroup();
    uint8_t count = 0;
    bool going = true;
    Seen seen;
    // Offset i pairs request port 9850 + i with reply port 9950 + i, so offset 3 asks on 9853 and
    // listens on 9953.
    for (int i = 0; going && i < vDISCOVERY_PORT_OFFSETS; ++i) {
        // A receiver that can bind the request port means no server holds it: nobody to ask there.
        vMulticast* probe = vMulticast_Create(
            kLoopback, group, static_cast<uint16_t>(vDISCOVERY_REQUEST_PORT_BASE + i), vMULTICAST_RECEIVER);
        if (probe != nullptr) {
            // Destroyed at once, so the port is free again.
            vMulticast_Destroy(&probe);
            continue;
        }
        // Shared: searches of several processes at once each hear the reply.
        vMulticast* receiver =
            vMulticast_Create(kLoopback, group, static_cast<uint16_t>(vDISCOVERY_REPLY_PORT_BASE + i),
                              vMULTICAST_SHARED_RECEIVER);
        // Made after the receiver, so the reply port is already bound when the request goes out.
        vMulticast* sender = vMulticast_Create(
            kLoopback, group, static_cast<uint16_t>(vDISCOVERY_REQUEST_PORT_BASE + i), vMULTICAST_SENDER);
        // If either socket failed, this offset is skipped; the destroys below return -2 for a null
        // socket.
        if (receiver != nullptr && sender != nullptr) {
            uint8_t request[4];
            sPut32(request, vDISCOVERY_MULTICAST_REQUEST);
            if (vMulticast_Send(sender, request, sizeof request) == static_cast<int>(sizeof request)) {
                uint8_t reply[vDISCOVERY_SPEC_SIZE];
                // One receive of up to 1 s: only the first reply at this offset is taken, and a
                // reply of another size is dropped.
                if (vMulticast_Receive(receiver, reply, sizeof reply) == vDISCOVERY_SPEC_SIZE) {
                    linkSpec spec;
                    vDiscovery_DecodeSpec(reply, &spec);
                    // Unlike the beacon search, local mode here accepts only 127.0.0.1.
                    if (!localOnly || spec.ipAddress == kLoopback)
                        going = sReport(seen, spec, callback, ref, count);
                }
            }
        }
        vMulticast_Destroy(&sender);
        vMulticast_Destroy(&receiver);
    }
    return count;
}

uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void* ref,
                                           uint32_t networkInterface) {
    const bool local = networkInterface == 0 || networkInterface == kLoopback;
    uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
    // Only the count is used below, to tell whether any IPv4 interface exists.
    const unsigned int n = vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES);
    if (!local && n > 0) {
        char text[INET_ADDRSTRLEN];
        // An address that cannot be written as text ends the search with no modules.
        if (vDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
        return vDiscovery_FindBeaconOn(text, false, callback, ref);
    }
    // Reached for a local request, and also for any other address when no interface was listed.
    return vDiscovery_FindMulticast(true, callback, ref);
}

}  // extern "C"
