#include "app/ConsoleReports.h"

#include <stdio.h>
#include <string.h>

#include "common/vError.h"
#include "updater/UpdateServerRequest.h"

namespace {
constexpr auto INFO = UpdaterDisplayInterface::Info;
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fp) {
    display.message(INFO, "[ %08X %08X %08X %08X ]", fp.words[0], fp.words[1], fp.words[2], fp.words[3]);
}

void _display_device_list(UpdaterDisplayInterface& display, const DeviceList& list, linkType type) {
    const char* transport = type == linkTypeUSB ? "USB" : type == linkTypeTCPIP ? "TCPIP" : "Unknown";
    display.message(INFO, "Discovered Devices: (%s)", transport);
    if (list.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    if (type == linkTypeUSB)
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)");
    else
        display.message(
            INFO, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]");
    for (const DeviceInfo& device : list) {
        const linkSpec& spec = device.spec;
        // A network module keeps its address on the line; one that could not be read shows why,
        // never a version it did not report.
        char address[24] = "";
        if (spec.type == linkTypeTCPIP) {
            unsigned char ip[4];
            memcpy(ip, &spec.ipAddress, sizeof ip);  // network byte order: the dotted order in memory
            snprintf(address, sizeof address, " [%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
        }
        if (device.error != vErrNone) {
            // The question fits only a module that another process holds; any other failure is
            // named as it is (a time-out, a refused link, a reply that made no sense).
            const char* why = device.error == vErrBusy ? "Is someone else connected to this device?"
                                                       : vError_GetErrorDescription(device.error);
            display.message(INFO, "    %08X  [Error (%d): %s]%s", spec.serialNumber, device.error, why,
                            address);
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)%s", spec.serialNumber,
                            spec.module, spec.router, device.modelName.c_str(), device.major, device.minor,
                            device.patch, device.build, address);
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(INFO, "Build List for device [%08X]:\n", serial);
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // Build and version texts come from the server or the store's file names.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(INFO, "%-15.15s\t%-15.15s", printable_text(build, false).c_str(),
                        printable_text(version, false).c_str());
}

void _display_history(UpdaterDisplayInterface& display, const std::vector<HistoryEntry>& entries,
                      uint32_t serial) {
    if (entries.empty()) return;
    display.message(INFO, "History of device [%08X] (last %zu):", serial, entries.size());
    for (const HistoryEntry& e : entries) {
        const std::string from = e.fromBuild != 0 ? std::to_string(e.fromBuild) : "-";
        const std::string to = e.toBuild != 0 ? std::to_string(e.toBuild) : "-";
        // Every text of the file is shown on one line, its control characters as '?'.
        display.message(INFO, "  %-20s  %-8s  %s -> %s  %s  %s  %.1f s%s%s",
                        printable_text(e.time, false).c_str(), printable_text(e.action, false).c_str(),
                        from.c_str(), to.c_str(), printable_text(e.transport, false).c_str(),
                        e.ok ? "ok" : "failed", e.seconds, e.error.empty() ? "" : "  ",
                        printable_text(e.error, false).c_str());
    }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& jwt) {
    // Whole, however long: a token cut short is no token.
    display.message_text(INFO, jwt);
}
