#pragma once
/// Enumeration of modules over USB (libusb) and TCP/IP (the legacy UDP discovery).

#include <stdint.h>

#include "common/linkSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Called once per module found. `spec` lives until the callback returns; set *count to have the
/// module counted. Return true to go on, false to stop the enumeration.
typedef bool (*vDiscoveryCallback)(const linkSpec* spec, uint8_t* count, void* ref);

/// Enumerates the modules reachable by `type` and returns how many the callback counted.
/// USB: every device with the maker's vendor ID, a product below 0x8000 and an 8-character serial.
/// TCP/IP: a UDP probe multicast from every IPv4 interface, replies gathered until 2 s after the
/// probes went out (at most 1000 of them), however many keep arriving. Any other type counts nothing.
/// `networkInterface` is for the network broker's enumeration.
int vDiscovery_EnumerateModules(linkType type, vDiscoveryCallback callback, void* ref,
                                const char* networkInterface);

/// A module on USB that this process may not open (its device node refuses it: permission).
typedef struct {
    uint8_t bus;
    uint8_t address;
    uint16_t productId;
} vDeniedUSBDevice;

/// The modules on USB (the vendor ID and products that enumeration takes) that this process may not
/// open for lack of permission: enumeration passes over them, as it cannot read their serial
/// numbers. Fills up to `max` entries of `devices` (may be null when max is 0) and returns how many
/// there are; 0 also when libusb cannot start.
int vDiscovery_FindDeniedUSB(vDeniedUSBDevice* devices, int max);

/// A new copy (the caller destroys it) of the first module of `type` with this serial number, or null.
linkSpec* vDiscovery_FindModule(linkType type, uint32_t serialNumber, const char* networkInterface);

/// A new copy of the first module of `type` with a non-zero serial number, or null.
linkSpec* vDiscovery_FindFirstModule(linkType type, const char* networkInterface);

#ifdef __cplusplus
}
#endif
