#pragma once
/// Wire constants shared by the device library and the module simulator. Plain values only: the
/// simulator may include this, never the library's framing or link code.

#include <stdint.h>

/// USB vendor ID of Helixport modules. Product IDs below 0x8000 are modules; their low byte is the
/// model code. Chosen for this project; simulators and tests use the same constant.
#define HELIXPORT_VENDOR_ID 0x1E7Cu

/// The module's link interface in configuration 0: vendor class, this subclass and protocol.
#define HELIXPORT_USB_CLASS 0xFFu
#define HELIXPORT_USB_SUBCLASS 0x88u
#define HELIXPORT_USB_PROTOCOL 0x10u

/// Node of a module bound to the kernel driver: the serial number as 8 uppercase hex digits.
#define HELIXPORT_KERNEL_NODE_FORMAT "/dev/helixport.%08X"

/// Legacy UDP discovery: probes go to this group and port, replies to the probe's port 9889.
#define HELIXPORT_DISCOVERY_GROUP "232.2.2.2"
#define HELIXPORT_DISCOVERY_PROBE_PORT 9888
#define HELIXPORT_DISCOVERY_REPLY_PORT 9889
#define HELIXPORT_DISCOVERY_DATAGRAM_SIZE 16

/// Link-level addresses (odd, never a module address).
#define HELIXPORT_ADDRESS_QUERY 0xADu  ///< sync probe [0xAD, 0x00]; answered [A, 0x00]
#define HELIXPORT_FORCE_ROUTE 0xAFu    ///< [0xAF, 0x01, r]: r = 1 link start, 0 link stop

/// The module's upgrade command and its LOAD sub-command. A loader that LOAD started announces itself
/// unasked with [0x5F, 0x02, ...] once its host is back on the link (the answer the host awaits).
#define HELIXPORT_UPGRADE_COMMAND 0x5Fu
#define HELIXPORT_UPGRADE_LOAD 0x02u

/// Largest packet payload; a framed packet is address, length, payload.
#define HELIXPORT_MAX_PAYLOAD 28u
