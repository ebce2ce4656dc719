// Discovery of the modules on USB and TCP/IP.
#include "app/Updater.h"
#include "app/UpdaterDevice.h"
#include "common/Module.h"
#include "common/discover.h"
#include "common/vDefs.h"

using Veltrane::Helixport::Module;

DeviceList Updater::Discover_Devices(linkType type) {
    DeviceList list;
    const linkType both[] = {linkTypeUSB, linkTypeTCPIP};
    for (linkType transport : both) {
        if (type != linkTypeInvalid && transport != type) continue;
        vDiscovery_EnumerateModules(transport, _discovered_device, &list, UPDATER_DISCOVERY_INTERFACE);
        // Modules that this user may not open are not listed; say why and what gives access.
        if (transport == linkTypeUSB) _report_denied_usb_devices(display);
    }
    for (DeviceInfo& device : list) {
        device.modelName = vDefs_GetModelName(static_cast<int>(device.spec.model));
        Module module(2, 0);
        // A module that cannot be opened directly was not read: it keeps the reason.
        if ((device.error = _disableEther(module, display)) != vErrNone) continue;
        device.error = module.connectFromSpec(device.spec);
        if (device.error == vErrNone) {
            device.build = _get_build_number(module);
            device.error = _get_version(module, device);
        }
        module.disconnect();
    }
    return list;
}
