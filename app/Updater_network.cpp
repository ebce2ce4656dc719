// Discovery of the modules on a router module's bus.
#include "app/Updater.h"

DeviceList Updater::Discover_HXNetwork_Devices(uint32_t, linkType) {
    display.message(UpdaterDisplayInterface::Error, "Network discovery is not available yet");
    return {};
}
