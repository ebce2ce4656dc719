// Discovery of the modules on USB and TCP/IP.
#include <algorithm>
#include <memory>

#include "app/Updater.h"
#include "app/UpdaterDevice.h"
#include "app/console/Log.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/discover.h"
#include "common/vDefs.h"

using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;

namespace {

/// One place a module answers at (a USB device, or an IP address and port) and the rows that name it.
struct Endpoint {
    std::vector<size_t> rows;
    std::unique_ptr<Module> module;
    vErr setup = vErrNone;  ///< _disableEther's result
};

bool _same_endpoint(const linkSpec& a, const linkSpec& b) {
    if (a.type != b.type) return false;
    if (a.type == linkTypeTCPIP) return a.ipAddress == b.ipAddress && a.ipPort == b.ipPort;
    return a.serialNumber == b.serialNumber;
}

/// Connects once to the endpoint's module and fills its rows: a row whose serial number is the
/// module's own gets the module's build and version; any other row names a module that is not there
/// (vErrNotFound).
void _read_endpoint(DeviceList& list, Endpoint& endpoint) {
    DeviceInfo read = list[endpoint.rows.front()];
    Module& module = *endpoint.module;
    vErr err = endpoint.setup;
    uint32_t serial = 0;
    if (err == vErrNone) err = module.connectFromSpec(read.spec);
    if (err == vErrNone) {
        SystemClass system;
        system.init(&module, 0);
        err = system.getSerialNumber(&serial);
    }
    vErr versionErr = vErrNone;
    const bool anyMatch = std::any_of(endpoint.rows.begin(), endpoint.rows.end(),
                                      [&](size_t row) { return list[row].spec.serialNumber == serial; });
    if (err == vErrNone && anyMatch) {
        read.build = _get_build_number(module);
        versionErr = _get_version(module, read);
    }
    module.disconnect();
    for (size_t row : endpoint.rows) {
        DeviceInfo& device = list[row];
        if (err != vErrNone) {
            device.error = err;
        } else if (device.spec.serialNumber != serial) {
            Log::log(DEBUG_Updater, "Discovery: the reply for %08X named a module that is %08X\n",
                     device.spec.serialNumber, serial);
            device.error = vErrNotFound;
        } else {
            device.spec.module = read.spec.module;
            device.spec.router = read.spec.router;
            device.build = read.build;
            device.major = read.major;
            device.minor = read.minor;
            device.patch = read.patch;
            device.error = versionErr;
        }
    }
}

}  // namespace

DeviceList Updater::Discover_Devices(linkType type) {
    DeviceList list;
    const linkType both[] = {linkTypeUSB, linkTypeTCPIP};
    for (linkType transport : both) {
        if (type != linkTypeInvalid && transport != type) continue;
        vDiscovery_EnumerateModules(transport, _discovered_device, &list, UPDATER_DISCOVERY_INTERFACE);
    }

    // Rows that name one endpoint are read through one connection.
    std::vector<Endpoint> endpoints;
    for (size_t row = 0; row < list.size(); ++row) {
        list[row].modelName = vDefs_GetModelName(static_cast<int>(list[row].spec.model));
        auto same = std::find_if(endpoints.begin(), endpoints.end(), [&](const Endpoint& e) {
            return _same_endpoint(list[e.rows.front()].spec, list[row].spec);
        });
        if (same != endpoints.end()) {
            same->rows.push_back(row);
            continue;
        }
        Endpoint endpoint;
        endpoint.rows.push_back(row);
        endpoint.module = std::make_unique<Module>(2, 0);
        // A module that cannot be opened directly is not read: it keeps the reason.
        endpoint.setup = _disableEther(*endpoint.module, display);
        endpoints.push_back(std::move(endpoint));
    }
    for (Endpoint& endpoint : endpoints) _read_endpoint(list, endpoint);
    return list;
}
