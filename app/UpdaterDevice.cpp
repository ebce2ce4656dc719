/*
 * Prepares and reads Helixport modules for the updater. It sets a module to open its device
 * directly, supplies enumeration callbacks that either collect each module once or stop at one
 * serial number to record its transport, and reads a connected module's build number, version and
 * addresses. It also prints permission advice for USB devices this process cannot open. Each
 * enumeration callback returns true to keep enumerating and false to stop.
 */
#include "app/UpdaterDevice.h"

#include <stdio.h>

#include "app/console/Log.h"
#include "common/SystemClass.h"
#include "common/discover.h"
#include "common/vPacket.h"
#include "common/vVersion.h"
#include "helixport_paths.h"

using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;
using Veltrane::Helixport::vEtherConfig;

namespace {
constexpr uint8_t kBuildCommand = 0x49;
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint32_t kBuildAnswerLength = 6;
constexpr int kMaxDeniedReported = 16;
}  // namespace

// Turns off the module's network use and binds it to loopback, so that a later connect goes to the
// device itself.
vErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.port = 0;
    config.networkInterface = 0x0100007Fu;  // 127.0.0.1 in network byte order
    const vErr err = module.setConfig(config);
    if (err != vErrNone)
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

// For TCP/IP only the address and port are compared. For any other type the serial number alone
// decides.
bool _same_endpoint(const linkSpec& a, const linkSpec& b) {
    if (a.type != b.type) return false;
    if (a.type == linkTypeTCPIP) return a.ipAddress == b.ipAddress && a.ipPort == b.ipPort;
    return a.serialNumber == b.serialNumber;
}

bool _discovered_device(const linkSpec* spec, uint8_t* counted, void* ref) {
    auto* list = static_cast<DeviceList*>(ref);
    // A module that answers twice, or once per host address, is listed once.
    for (const DeviceInfo& known : *list)
        if (known.spec.serialNumber == spec->serialNumber && _same_endpoint(known.spec, *spec)) return true;
    DeviceInfo info;
    info.spec = *spec;
    // Only a new entry sets *counted; a duplicate reply returns true without counting.
    list->push_back(info);
    *counted = 1;
    return true;
}

bool _discovered_link(const linkSpec* spec, uint8_t* counted, void* ref) {
    auto* context = static_cast<DiscoveredLinkContext*>(ref);
    *counted = 1;
    // Any other serial number lets enumeration go on. The first match returns false, so
    // context.type keeps that match's transport.
    if (spec->serialNumber != context->serialNumber) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    context->type = spec->type;
    return false;
}

linkType _discover_link_type(uint32_t serialNumber) {
    DiscoveredLinkContext context;
    context.serialNumber = serialNumber;
    vDiscovery_EnumerateModules(linkTypeUSB, _discovered_link, &context, UPDATER_DISCOVERY_INTERFACE);
    // Only a search that found nothing on USB runs the TCP/IP pass, so a module reachable both
    // ways reports USB.
    if (context.type == linkTypeInvalid)
        vDiscovery_EnumerateModules(linkTypeTCPIP, _discovered_link, &context, UPDATER_DISCOVERY_INTERFACE);
    return context.type;
}

uint32_t _get_build_number(Module& module) {
    Veltrane::Helixport::Link* link = module.getLink();
    if (link == nullptr) return 0;
    const uint8_t query = kBuildQuery;
    if (link->sendPacket(module.getModuleAddress(), kBuildCommand, 1, &query) != vErrNone) return 0;
    const uint8_t pattern[2] = {kBuildCommand, kBuildQuery};
    uint8_t answer[vPACKET_MAX_DATA];
    // length goes in as the size of the reply pattern to match and comes back as the reply's
    // length.
    uint32_t length = sizeof pattern;
    if (link->receivePacket(module.getModuleAddress(), pattern, &length, answer) != vErrNone) return 0;
    if (length != kBuildAnswerLength) return 0;
    // The four bytes after the echoed command and query are read most significant first. For
    // example, a reply of 49 FF 00 01 02 03 gives 0x00010203, which is 66051.
    return uint32_t(answer[2]) << 24 | uint32_t(answer[3]) << 16 | uint32_t(answer[4]) << 8 | answer[5];
}

vErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    vErr err = system.getVersion(&version);
    if (err != vErrNone) return err;
    info.major = static_cast<uint8_t>(vVersion_ParseMajor(version));
    info.minor = static_cast<uint8_t>(vVersion_ParseMinor(version));
    info.patch = vVersion_ParsePatch(version);
    // One byte buffer receives the module address and then the router address; each is copied out
    // before the next read.
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != vErrNone) return err;
    info.spec.module = address;
    if ((err = system.getRouter(&address)) != vErrNone) return err;
    info.spec.router = address;
    return vErrNone;
}

void _report_usb_permission(UpdaterDisplayInterface& display, const std::string& device) {
    display.message(UpdaterDisplayInterface::Error,
                    "Cannot open %s: permission denied. The udev rules in %s give access (install them "
                    "if missing), then run as root: udevadm control --reload-rules && udevadm trigger",
                    device.c_str(), HELIXPORT_UDEV_RULES_FILE);
}

void _report_denied_usb_devices(UpdaterDisplayInterface& display) {
    vDeniedUSBDevice denied[kMaxDeniedReported];
    int count = vDiscovery_FindDeniedUSB(denied, kMaxDeniedReported);
    // The loop stops at the array size even if the count exceeds it. A zero or negative count
    // prints nothing.
    for (int i = 0; i < count && i < kMaxDeniedReported; ++i) {
        char device[64];
        snprintf(device, sizeof device, "Helixport USB device %03u/%03u (model 0x%02X)", denied[i].bus,
                 denied[i].address, denied[i].productId & 0xFFu);
        _report_usb_permission(display, device);
    }
}
