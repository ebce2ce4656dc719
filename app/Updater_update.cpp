// The firmware update of a running module.
#include "app/Updater.h"

bool Updater::Update_Firmware(uint32_t, uint32_t, std::string, uint8_t, uint32_t, bool) {
    display.message(UpdaterDisplayInterface::Error, "Firmware update is not available yet");
    return false;
}
