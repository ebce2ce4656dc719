// Firmware downloads, build lists and the device token, from the update server and the local store.
#include "app/Updater.h"

uint32_t Updater::Download_Firmware(uint32_t, std::string, bool, bool) {
    display.message(UpdaterDisplayInterface::Error, "Firmware download is not available yet");
    return 0;
}

uint32_t Updater::Download_Firmware(Fingerprint, std::string, bool) {
    display.message(UpdaterDisplayInterface::Error, "Firmware download is not available yet");
    return 0;
}

BuildList Updater::Get_BuildList(uint32_t) {
    display.message(UpdaterDisplayInterface::Error, "Build list is not available yet");
    return {};
}

BuildList Updater::Get_BuildListLocal(uint32_t) {
    display.message(UpdaterDisplayInterface::Error, "Local build list is not available yet");
    return {};
}

std::string Updater::Get_JWT(uint32_t) {
    display.message(UpdaterDisplayInterface::Error, "JWT retrieval is not available yet");
    return {};
}
