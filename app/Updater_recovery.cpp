// Recovery through the processors' ROM bootloaders: fingerprint and firmware recovery.
#include "app/Updater.h"

bool Updater::Get_Fingerprint(Fingerprint&, std::string, unsigned int, std::string, unsigned int, bool) {
    display.message(UpdaterDisplayInterface::Error, "Fingerprint reading is not available yet");
    return false;
}

bool Updater::Recover_Firmware(std::string, unsigned int, unsigned int, unsigned int, std::string, bool) {
    display.message(UpdaterDisplayInterface::Error, "Firmware recovery is not available yet");
    return false;
}
