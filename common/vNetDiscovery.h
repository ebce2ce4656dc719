#pragma once
/// Finding modules that link servers share on an IP network: beacons on a chosen interface (czmq's
/// zbeacon) and loopback multicast requests to servers on this machine; the IPv4 interface list and
/// the 128-byte discovery reply that both carry.

#include <stdbool.h>
#include <stdint.h>

#include "common/discover.h"
#include "common/linkSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Size of a discovery reply: a linkSpec as laid out on a 32-bit little-endian machine.
#define vDISCOVERY_SPEC_SIZE 128
/// The beacon request and the beacon port.
#define vDISCOVERY_BEACON_REQUEST "Helixport2-Discovery"
#define vDISCOVERY_BEACON_REQUEST_SIZE 20
#define vDISCOVERY_BEACON_PORT 8585
#define vDISCOVERY_BEACON_INTERVAL_MS 100
/// The multicast request (little-endian on the wire), group, and the request and reply port bases.
#define vDISCOVERY_MULTICAST_REQUEST 0xABCDDCBAu
#define vDISCOVERY_MULTICAST_GROUP "224.0.0.7"
#define vDISCOVERY_REQUEST_PORT_BASE 9850
#define vDISCOVERY_REPLY_PORT_BASE 9950
#define vDISCOVERY_PORT_OFFSETS 50
/// Most interfaces listed.
#define vDISCOVERY_MAX_INTERFACES 50

/// Finds the modules that link servers share. networkInterface (IPv4, network order) 0 or 127.0.0.1
/// searches this machine's servers by loopback multicast; another address searches by beacon on that
/// interface (also by multicast when the machine lists no IPv4 interface). Each spec is reported once
/// per serial number. Returns how many the callback counted.
uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void* ref, uint32_t networkInterface);
/// Stores up to max IPv4 addresses of this machine's interfaces (czmq's list: up, not loopback) in
/// network byte order; returns how many. 0 for null addresses.
unsigned int vDiscovery_GetIPv4Interfaces(uint32_t* addresses, unsigned int max);
/// Writes the dotted text of address (network order); returns its length, 0 when size < 16.
unsigned int vDiscovery_ConvertIPv4Interface(uint32_t address, char* text, unsigned int size);

/// Lays spec out as a discovery reply (integers little-endian, ipAddress as stored).
void vDiscovery_EncodeSpec(const linkSpec* spec, uint8_t out[vDISCOVERY_SPEC_SIZE]);
/// Reads a discovery reply into spec (the portName/baudRate part stays zero).
void vDiscovery_DecodeSpec(const uint8_t in[vDISCOVERY_SPEC_SIZE], linkSpec* spec);

/// The beacon search on the interface czmq is set to: 22 receive attempts of 100 ms. In local mode
/// only specs of 127.0.0.1 or of the beacon's own host address are taken.
uint8_t vDiscovery_FindBeacon(bool localOnly, vDiscoveryCallback callback, void* ref);
/// The beacon search on interface (a dotted address, "" or "*"), restoring czmq's setting after.
uint8_t vDiscovery_FindBeaconOn(const char* interfaceText, bool localOnly, vDiscoveryCallback callback,
                                void* ref);
/// The loopback multicast search over the 50 port offsets (a port nobody holds is not asked). In
/// local mode only specs of 127.0.0.1 are taken.
uint8_t vDiscovery_FindMulticast(bool localOnly, vDiscoveryCallback callback, void* ref);

/// Prepares czmq for use inside a library (once): it installs no signal handlers of its own.
void vNet_InitCzmq(void);

#ifdef __cplusplus
}
#endif
