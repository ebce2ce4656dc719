#pragma once
/// Device workers shared by discovery, routed discovery and the update flow: opening a module
/// directly, finding a serial number's transport, and reading a module's build and version.

#include <stdint.h>

#include <string>

#include "app/Updater.h"
#include "app/console/UpdaterDisplayInterface.h"
#include "common/Module.h"
#include "common/linkSpec.h"
#include "common/vError.h"

/// The interface argument of every enumeration: IPv4 loopback.
constexpr const char* UPDATER_DISCOVERY_INTERFACE = "127.0.0.1";

/// Makes the module connect to its device directly, never through the link server. Prints
/// "Failed to SET network configuration" and returns setConfig's error when that fails
/// (vErrPermission while connected, vErrNotReady without a link).
vErr _disableEther(Veltrane::Helixport::Module& module, UpdaterDisplayInterface& display);

/// The transport over which serialNumber answers: USB first, TCP/IP only when USB did not find it;
/// linkTypeInvalid when neither did.
linkType _discover_link_type(uint32_t serialNumber);

/// Whether two specifiers name the same place a module answers at: one USB device (its serial
/// number), or one IP address and port.
bool _same_endpoint(const linkSpec& a, const linkSpec& b);

/// Enumeration callback: appends a DeviceInfo for spec to the DeviceList ref and counts it, unless the
/// list holds its serial number at the same endpoint already; goes on.
bool _discovered_device(const linkSpec* spec, uint8_t* counted, void* ref);

/// What _discovered_link looks for and what it found.
struct DiscoveredLinkContext {
    uint32_t serialNumber = 0;
    linkType type = linkTypeInvalid;  ///< the transport of the first match
};
/// Enumeration callback: counts every module; stops at the DiscoveredLinkContext ref's serial number
/// and records its transport.
bool _discovered_link(const linkSpec* spec, uint8_t* counted, void* ref);

/// The firmware build of the connected module (request [49 FF], answer [49 FF b3 b2 b1 b0]);
/// 0 when the request fails or the answer is not exactly six bytes.
uint32_t _get_build_number(Veltrane::Helixport::Module& module);

/// Reads the version, module address and router address of the connected module into info.
/// Returns the first failing read's error; what was read before it stays set.
vErr _get_version(Veltrane::Helixport::Module& module, DeviceInfo& info);

/// Prints the error line for a module on USB that could not be opened for lack of permission:
/// `device` names it ("Helixport module 0A1B2C3D on USB"), and the line names the udev rules file
/// and the command that reloads the rules.
void _report_usb_permission(UpdaterDisplayInterface& display, const std::string& device);

/// Prints that line for each module on USB that this process may not open (enumeration passes
/// over them: their serial numbers cannot be read).
void _report_denied_usb_devices(UpdaterDisplayInterface& display);
