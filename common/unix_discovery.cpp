// Module enumeration on Linux: USB through libusb, TCP/IP through the legacy UDP discovery.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/discoverInternal.h"
#include "common/hxusb_driver.h"
#include "common/vProtocol.h"
#include "common/vTime.h"

namespace {

// Length of the USB serial string: eight hexadecimal digits, parsed into a 32-bit serial number.
constexpr int kSerialLength = 8;
// Replies are gathered until this long after the probes went out, however many keep coming.
constexpr uint32_t kReplyWindowMS = 2000;
// Bounds the work (and the list) a network that floods replies can cause within the window.
constexpr int kMaxReplies = 1000;
// Sent as the first byte of the probe; the rest of the datagram is zero.
constexpr uint8_t kProbeCommand = 1;
// Model reported when a reply is 12 bytes or shorter and so carries no model byte.
constexpr uint32_t kUnknownModel = 255;

/// The serial number of an exactly 8-character hexadecimal serial string; false for anything else.
bool parseSerial(const unsigned char* text, int length, uint32_t* serial) {
    // A negative length, which libusb returns on failure, is rejected here too. Example:
    // "0012abCD" gives 0x0012ABCD.
    if (length != kSerialLength) return false;
    for (int i = 0; i < kSerialLength; i++)
        if (!isxdigit(text[i])) return false;
    *serial = static_cast<uint32_t>(strtoul(reinterpret_cast<const char*>(text), nullptr, 16));
    return true;
}

/// Calls back for one module; false when the callback asks to stop.
bool report(const linkSpec& spec, vDiscoveryCallback callback, void* ref, int* counted) {
    // The callback gets its own copy, which is destroyed as soon as it returns, so it must not
    // keep the pointer; when the copy cannot be made the module is skipped and enumeration goes
    // on.
    linkSpec* copy = vLinkSpec_Copy(&spec);
    if (copy == nullptr) return true;
    uint8_t count = 0;
    bool goOn = callback(copy, &count, ref);
    // The callback sets count non-zero for the modules it wants counted in the result.
    if (count) (*counted)++;
    vLinkSpec_Destroy(&copy);
    return goOn;
}

/// Multicasts one probe through the interface with this address (network order); INADDR_ANY uses
/// the default interface.
bool sendProbe(in_addr_t interfaceAddress) {
    // A fresh socket for each interface, closed after its one send.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = true;
    if (interfaceAddress != htonl(INADDR_ANY)) {
        struct in_addr ifAddr = {interfaceAddress};
        // Selects the outgoing interface; when that fails, nothing is sent and false is returned.
        ok = setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) == 0;
    }
    uint8_t probe[HELIXPORT_DISCOVERY_DATAGRAM_SIZE] = {kProbeCommand};
    struct sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(HELIXPORT_DISCOVERY_PROBE_PORT);
    inet_pton(AF_INET, HELIXPORT_DISCOVERY_GROUP, &group.sin_addr);
    // A partial send counts as a failure.
    ok = ok && sendto(s, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                   static_cast<ssize_t>(sizeof probe);
    close(s);
    return ok;
}

/// Sends a probe from every IPv4 interface address other than 0 and loopback; returns how many went out.
int sendProbes() {
    struct ifaddrs* list = nullptr;
    // Without the interface list, one probe goes out on the default interface.
    if (getifaddrs(&list) != 0) return sendProbe(htonl(INADDR_ANY)) ? 1 : 0;
    int sent = 0;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        in_addr_t a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        if (a == htonl(INADDR_ANY) || a == htonl(INADDR_LOOPBACK)) continue;
        if (sendProbe(a)) sent++;
    }
    freeifaddrs(list);
    return sent;
}

// Receives replies on the reply port at any local address; SO_REUSEADDR is set before bind so
// another socket that also set it does not make the bind fail. Returns -1 on failure.
int openListener() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(HELIXPORT_DISCOVERY_REPLY_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

int vDiscovery_EnumerateUSB(vDiscoveryCallback callback, void* ref) {
    // When libusb cannot start or cannot list devices, 0 modules are reported.
    if (Helixport_libusb_init() != vErrNone) return 0;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(Helixport_libusb_context(), &list);
    if (n < 0) return 0;
    int counted = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < n && goOn; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 ||
            !is_helixport_device(desc.idVendor, desc.idProduct))
            continue;
        libusb_device_handle* handle = nullptr;
        // The device is opened only to read its serial string and closed right after; one that
        // cannot be opened is skipped.
        if (libusb_open(list[i], &handle) != 0) continue;
        unsigned char text[32] = {};
        // One byte short of the buffer, so the text keeps a terminator.
        int length = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text - 1);
        libusb_close(handle);
        linkSpec spec = {};
        if (!parseSerial(text, length, &spec.serialNumber)) continue;
        spec.type = linkTypeUSB;
        // Low byte of the product ID: 0x1234 gives model 0x34.
        spec.model = desc.idProduct & 0xFF;
        goOn = report(spec, callback, ref, &counted);
    }
    // The second argument unreferences the devices as well as freeing the list.
    libusb_free_device_list(list, 1);
    return counted;
}

int vDiscovery_FindDeniedUSB(vDeniedUSBDevice* devices, int max) {
    if (Helixport_libusb_init() != vErrNone) return 0;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(Helixport_libusb_context(), &list);
    if (n < 0) return 0;
    int denied = 0;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 ||
            !is_helixport_device(desc.idVendor, desc.idProduct))
            continue;
        libusb_device_handle* handle = nullptr;
        int r = libusb_open(list[i], &handle);
        if (r == 0) libusb_close(handle);
        // Only devices refused for lack of permission are reported; those that do open are closed
        // again at once.
        if (r != LIBUSB_ERROR_ACCESS) continue;
        // At most max entries are filled, but every denied device is counted, so a caller can pass
        // null to learn how many there are.
        if (devices != nullptr && denied < max)
            devices[denied] = {libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                               desc.idProduct};
        denied++;
    }
    libusb_free_device_list(list, 1);
    return denied;
}

int vDiscovery_EnumerateUDP(vDiscoveryCallback callback, void* ref) {
    // The listener is bound before the probes go out, so quick replies are not lost.
    int listener = openListener();
    int probes = sendProbes();
    // Millisecond ticks wrap; left below is the signed difference, so a windowEnd of 100 seen from
    // 0xFFFFFFF0 still gives 116 ms.
    const uint32_t windowEnd = vTime_GetMSTicks() + kReplyWindowMS;
    int counted = 0;
    // Without a listener or any probe sent, no time is spent waiting and 0 is returned.
    if (listener >= 0 && probes > 0) {
        for (int replies = 0; replies < kMaxReplies;) {
            const int32_t left = static_cast<int32_t>(windowEnd - vTime_GetMSTicks());
            if (left <= 0) break;
            struct pollfd wait = {listener, POLLIN, 0};
            int ready = poll(&wait, 1, left);
            // An interrupted poll is retried with the remaining time recomputed.
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;  // the window has closed
            uint8_t reply[64];
            struct sockaddr_in from = {};
            socklen_t fromLength = sizeof from;
            // Non-blocking, so a readiness that turns out empty cannot hold the loop past the
            // window.
            ssize_t n = recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) break;
            // Every datagram counts toward kMaxReplies, short ones included.
            replies++;
            if (n < 8) continue;  // too short to carry a serial number
            linkSpec spec = {};
            spec.type = linkTypeTCPIP;
            // Byte 1 is the module address, also used as its own router; bytes 2-3 are the port,
            // low byte first.
            spec.module = spec.router = reply[1];
            spec.ipPort = static_cast<uint16_t>(reply[2] | reply[3] << 8);
            // Bytes 4-7 are the serial number, low byte first: 78 56 34 12 gives 0x12345678; it
            // also fills routerSerialNumber.
            spec.serialNumber = spec.routerSerialNumber = static_cast<uint32_t>(reply[4]) | reply[5] << 8 |
                                                          reply[6] << 16 |
                                                          static_cast<uint32_t>(reply[7]) << 24;
            // Byte 12 holds the model only when the reply is at least 13 bytes long.
            spec.model = n > 12 ? reply[12] : kUnknownModel;
            // The sender's address, already in network byte order as linkSpec expects.
            spec.ipAddress = from.sin_addr.s_addr;
            if (!report(spec, callback, ref, &counted)) break;
        }
    }
    if (listener >= 0) close(listener);
    return counted;
}
