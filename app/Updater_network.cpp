// Discovery of the modules on a router module's bus.
#include <memory>

#include "app/Updater.h"
#include "app/UpdaterDevice.h"
#include "app/console/Log.h"
#include "common/I2CClass.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/discover.h"
#include "common/vDefs.h"
#include "common/vTime.h"

using Veltrane::Helixport::I2CClass;
using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;

namespace {

constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kBusSpeed = 3;
/// Time the bus search may take. A full bus of answering modules needs a fraction of it; a router
/// that claims every address and then leaves each claim unanswered (1 s per address) would hold the
/// search for minutes without it. The address being read when it runs out is still finished (at
/// most a few 1 s UEI time-outs), so routed discovery ends within about 40 s whatever the peers do.
constexpr uint32_t kBusSearchBudgetMS = 25000;
/// A bus probe or route request that failed on the link (no answer, link down) is tried this often.
constexpr int kLinkAttempts = 2;

struct LinkSpecDeleter {
    void operator()(linkSpec* spec) const { vLinkSpec_Destroy(&spec); }
};

/// A failure of the link itself, as opposed to an answer: the request may go through when repeated.
bool _is_link_failure(vErr err) {
    return err == vErrTimeout || err == vErrConnection;
}

enum class BusProbe { Empty, Found, Unsearched };

/// Writes the probe bytes to bus address a: Found when a device acknowledged them, Empty when the
/// router answered that nobody is there, Unsearched when no answer came through the link.
BusProbe _probe_bus(I2CClass& i2c, uint8_t a) {
    const uint8_t probe[2] = {0, 0};
    vErr err = vErrNone;
    for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
        err = i2c.write(a, sizeof probe, probe);
        if (!_is_link_failure(err)) break;
        Log::log(DEBUG_Updater, "Bus write to 0x%02x failed on the link (%d)\n", a, err);
    }
    if (err == vErrNone) return BusProbe::Found;
    return _is_link_failure(err) ? BusProbe::Unsearched : BusProbe::Empty;
}

/// Reads the module at bus address a through the connected router; false when nobody usable is there.
bool _read_bus_module(Module& router, const linkSpec& routerSpec, linkType type, uint32_t routerSerial,
                      uint8_t a, UpdaterDisplayInterface& display, DeviceInfo* device) {
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", a);
    Module module(a, false, 0);
    _disableEther(module, display);
    if (module.connectThroughLinkModule(router) != vErrNone) return false;
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != vErrNone) {
        module.disconnect();
        return false;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    device->spec.type = type;
    device->spec.ipAddress = routerSpec.ipAddress;
    device->spec.ipPort = routerSpec.ipPort;
    device->spec.serialNumber = serial;
    device->spec.router = router.getModuleAddress();
    device->spec.routerSerialNumber = routerSerial;
    device->address = a;
    device->build = _get_build_number(module);
    device->error = _get_version(module, *device);
    uint8_t model = 0;
    const vErr modelErr = system.getModel(&model);
    if (modelErr == vErrNone) {
        device->spec.model = model;
        device->modelName = vDefs_GetModelName(model);
    } else {
        device->error = modelErr;
    }
    module.disconnect();
    return true;
}

/// routeToMe(on) on the router, repeated once after a failure on the link.
vErr _route_to_me(SystemClass& system, uint8_t on) {
    vErr err = vErrNone;
    for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
        err = system.routeToMe(on);
        if (!_is_link_failure(err)) break;
    }
    return err;
}

}  // namespace

DeviceList Updater::Discover_HXNetwork_Devices(uint32_t routerSerial, linkType type, bool* complete) {
    DeviceList list;
    bool searchedAll = true;
    if (complete != nullptr) *complete = true;
    // The found record is ours to release. Without a transport: USB first, then TCP/IP, each
    // enumerated once; the transport that found the router is the one its modules are reached on.
    std::unique_ptr<linkSpec, LinkSpecDeleter> routerSpec;
    for (linkType t : {linkTypeUSB, linkTypeTCPIP}) {
        const linkType tried = type != linkTypeInvalid ? type : t;
        routerSpec.reset(vDiscovery_FindModule(tried, routerSerial, UPDATER_DISCOVERY_INTERFACE));
        if (routerSpec) {
            Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", routerSerial, tried);
            type = tried;
        }
        if (routerSpec || type != linkTypeInvalid) break;
    }
    if (!routerSpec) {
        // A router on USB that this user may not open is not found: say why.
        if (type == linkTypeInvalid || type == linkTypeUSB) _report_denied_usb_devices(display);
        return list;
    }
    Log::log(DEBUG_Updater, "Found Link Module\n");

    Module router(2, 0);
    if (_disableEther(router, display) != vErrNone) return list;
    vErr err = router.connectFromSpec(*routerSpec);
    if (err != vErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Error %d on connectFromSpec", err);
        return list;
    }
    SystemClass system;
    system.init(&router, 0);
    if ((err = _route_to_me(system, 1)) != vErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Error %d on route to me", err);
        router.disconnect();
        return list;
    }
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kBusSpeed);

    const uint8_t own = router.getModuleAddress();
    const uint32_t started = vTime_GetMSTicks();
    unsigned unsearched = 0, stoppedAt = 0;
    for (unsigned a = kFirstBusAddress; a <= kLastBusAddress; a += 2) {
        if (a == own) continue;
        if (vTime_ElapsedMS(started) > kBusSearchBudgetMS) {
            stoppedAt = a;
            break;
        }
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", a);
        const BusProbe probe = _probe_bus(i2c, static_cast<uint8_t>(a));
        if (probe == BusProbe::Unsearched) ++unsearched;
        if (probe != BusProbe::Found) continue;
        DeviceInfo device;
        if (_read_bus_module(router, *routerSpec, type, routerSerial, static_cast<uint8_t>(a), display,
                             &device))
            list.push_back(device);
    }
    if (stoppedAt != 0) {
        searchedAll = false;
        display.message(UpdaterDisplayInterface::Error,
                        "Router %08X: the bus search ran out of its %u s at address 0x%02X; the list is "
                        "incomplete (a module there may not be answering)",
                        routerSerial, kBusSearchBudgetMS / 1000, stoppedAt);
    }
    if (unsearched != 0) {
        searchedAll = false;
        display.message(UpdaterDisplayInterface::Error,
                        "Router %08X: %u bus address(es) could not be searched (no answer on the link); the "
                        "list is incomplete, try again",
                        routerSerial, unsearched);
    }
    // The router goes back to its own traffic in every case.
    if ((err = _route_to_me(system, 0)) != vErrNone) {
        searchedAll = false;
        display.message(
            UpdaterDisplayInterface::Error,
            "Router %08X: could not end routing its bus to this host (error %d); restart the router "
            "if its bus stays quiet",
            routerSerial, err);
    }
    router.disconnect();
    if (complete != nullptr) *complete = searchedAll;
    return list;
}
