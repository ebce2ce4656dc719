/*
 * Enumerates the modules reachable over one link type, sending USB and TCP/IP to the platform
 * enumerators and network-broker requests to the broker's enumeration when it is built in. Two
 * finders build on the same callback: they stop at the first match and return a fresh copy of its
 * linkSpec, or null.
 */
#include "common/discover.h"

#include "common/discoverInternal.h"

#include <arpa/inet.h>

#ifdef HELIXPORT_HAVE_BROKER
#include "common/vNetDiscovery.h"
#endif

int vDiscovery_EnumerateModules(linkType type, vDiscoveryCallback callback, void* ref,
                                const char* networkInterface) {
    // Without a callback, nothing is enumerated and the count is 0.
    if (callback == nullptr) return 0;
    switch (type) {
        case linkTypeUSB:
            return vDiscovery_EnumerateUSB(callback, ref);
        case linkTypeTCPIP:
            return vDiscovery_EnumerateUDP(callback, ref);
        case linkTypeVEther: {
#ifdef HELIXPORT_HAVE_BROKER
            // No text or no address: this machine's servers.
            in_addr address{};
            if (networkInterface != nullptr && inet_pton(AF_INET, networkInterface, &address) != 1)
                address.s_addr = 0;
            return vDiscovery_Enumerate_vEtherModules(callback, ref, address.s_addr);
#else
            (void)networkInterface;
            return 0;
#endif
        }
        default:
            return 0;
    }
}

namespace {

// Carries the search criteria into takeMatch through the ref pointer, and the result back out.
struct FindRequest {
    bool any;  // the first module with a non-zero serial number
    uint32_t serialNumber;
    // Stays null until a match is copied, so the caller receives null when nothing matched.
    linkSpec* found;
};

bool takeMatch(const linkSpec* spec, uint8_t* count, void* ref) {
    auto* request = static_cast<FindRequest*>(ref);
    bool match = request->any ? spec->serialNumber != 0 : spec->serialNumber == request->serialNumber;
    if (!match) return true;
    // The copy is needed because spec lives only until the callback returns.
    request->found = vLinkSpec_Copy(spec);
    *count = 1;
    // Counting the match and returning false end the enumeration after the first hit.
    return false;
}

}  // namespace

linkSpec* vDiscovery_FindModule(linkType type, uint32_t serialNumber, const char* networkInterface) {
    // An exact serial-number search. A serial number of 0 matches only modules that report 0.
    FindRequest request = {false, serialNumber, nullptr};
    vDiscovery_EnumerateModules(type, takeMatch, &request, networkInterface);
    return request.found;
}

linkSpec* vDiscovery_FindFirstModule(linkType type, const char* networkInterface) {
    FindRequest request = {true, 0, nullptr};
    vDiscovery_EnumerateModules(type, takeMatch, &request, networkInterface);
    return request.found;
}
