// Discovery of the modules on USB and TCP/IP.
#include "app/Updater.h"

DeviceList Updater::Discover_Devices(linkType) {
    display.message(UpdaterDisplayInterface::Error, "Device discovery is not available yet");
    return {};
}
