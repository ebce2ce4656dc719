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

using Veltrane::Helixport::I2CClass;
using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;

namespace {

constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kBusSpeed = 3;

struct LinkSpecDeleter {
    void operator()(linkSpec* spec) const { vLinkSpec_Destroy(&spec); }
};

/// Reads the module at bus address a through the connected router; false when nobody usable is there.
bool _probe_bus_address(Module& router, I2CClass& i2c, const linkSpec& routerSpec, linkType type,
                        uint32_t routerSerial, uint8_t a, UpdaterDisplayInterface& display,
                        DeviceInfo* device) {
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", a);
    const uint8_t probe[2] = {0, 0};
    if (i2c.write(a, sizeof probe, probe) != vErrNone) return false;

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

}  // namespace

DeviceList Updater::Discover_HXNetwork_Devices(uint32_t routerSerial, linkType type) {
    DeviceList list;
    // The found record is ours to release. Without a transport: USB first, then TCP/IP, each
    // enumerated once.
    std::unique_ptr<linkSpec, LinkSpecDeleter> routerSpec;
    for (linkType t : {linkTypeUSB, linkTypeTCPIP}) {
        routerSpec.reset(vDiscovery_FindModule(type != linkTypeInvalid ? type : t, routerSerial,
                                               UPDATER_DISCOVERY_INTERFACE));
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
    if ((err = system.routeToMe(1)) != vErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Error %d on route to me", err);
        router.disconnect();
        return list;
    }
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kBusSpeed);

    const uint8_t own = router.getModuleAddress();
    for (unsigned a = kFirstBusAddress; a <= kLastBusAddress; a += 2) {
        if (a == own) continue;
        DeviceInfo device;
        if (_probe_bus_address(router, i2c, *routerSpec, type, routerSerial, static_cast<uint8_t>(a), display,
                               &device))
            list.push_back(device);
    }
    system.routeToMe(0);
    router.disconnect();
    return list;
}
