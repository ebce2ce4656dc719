// Recovery through the processors' ROM bootloaders: fingerprint and firmware recovery. The LPC
// branch (serial ISP) lives in Updater_recovery_lpc.cpp, the i.MX branch (serial download) in
// Updater_recovery_imx.cpp; a port where the LPC probe finds no bootloader goes to the i.MX branch.
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "app/Updater.h"
#include "app/Updater_recovery_imx.h"
#include "app/Updater_recovery_lpc.h"
#include "common/vTime.h"
#include "report/Log.h"
#include "updater/UpdateServerRequest.h"

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::Error;
constexpr auto INFO = UpdaterDisplayInterface::Info;

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fp, std::string port, unsigned int serial, std::string birdFile,
                              unsigned int lpcBaud, bool resetAfter) {
    // The port name USB names the i.MX ROM on USB HID: no serial device is opened for the LPC probe.
    LpcAttempt lpc;
    if (port != IMX_USB_PORT && _get_fingerprint_lpc(port, lpcBaud, fp, &lpc)) {
        recoveryTarget = 2;
        return true;
    }
    if (port != IMX_USB_PORT)
        Log::log(DEBUG_APP, "No LPC bootloader on %s (%s: %s); trying the i.MX serial download ROM\n",
                 port.c_str(), lpc.step.c_str(), lpc.why.c_str());
    recoveryTarget = 1;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, fp, resetAfter,
                                port != IMX_USB_PORT ? &lpc : nullptr);
}

bool Updater::Recover_Firmware(std::string port, unsigned int build, unsigned int baud, unsigned int serial,
                               std::string birdFile, bool) {
    const uint32_t start = vTime_GetMSTicks();
    lastUpdate = UpdateFacts{};
    lastUpdate.toBuild = build;
    lastUpdate.transport = "serial " + port;
    Fingerprint fp;
    // The fingerprint step synchronises the bootloader at the rate the recovery then talks at.
    if (!Get_Fingerprint(fp, port, serial, birdFile, baud, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    Log::log(DEBUG_APP, "Fingerprint [ %08X %08X %08X %08X ]\n", fp.words[0], fp.words[1], fp.words[2],
             fp.words[3]);
    if (birdFile.empty()) {
        unsigned int serverSerial = 0, serverBuild = 0;
        std::string failure;
        if (!UpdateServerRequest::GetRecoveryInfo(fp.words, &serverSerial, &serverBuild, serverUrl.c_str(),
                                                  &failure)) {
            display.message(ERROR, "Failed to retrieve recovery information from Veltrane server");
            display.message(
                ERROR,
                "Recovery through serial port %s failed while asking the update server for the module "
                "with fingerprint [ %08X %08X %08X %08X ]: %s. Check the server given with -u, or name "
                "the firmware with -f and the module with -d.",
                port.c_str(), fp.words[0], fp.words[1], fp.words[2], fp.words[3],
                failure.empty() ? "it does not know the module" : failure.c_str());
            return false;
        }
        serial = serverSerial;
        // The build the server names for the module, unless the caller chose one.
        if (build == 0) build = serverBuild;
        Log::log(DEBUG_APP, "Recovery information: serial %08X build %u\n", serial, build);
    }
    BirdFile bird;
    try {
        bird = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Failed to load bird file");
        display.message(ERROR, "Recovery through serial port %s failed while loading the bird file: %s. %s",
                        port.c_str(), e.what(),
                        birdFile.empty() ? "Check the server given with -u, or name the firmware with -f."
                                         : "Check the file named with -f.");
        return false;
    }
    lastUpdate.toBuild = bird.GetBuild();
    if (bird.SerialOffsetsPresent()) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    bool ok = false;
    if (recoveryTarget == 1) {
        ok = _recover_firmware_imx(display, bird, serial);
    } else if (recoveryTarget == 2) {
        bird.DecodeFirmwareBlocks(fp.words);
        ok = _recover_firmware_lpc(display, bird, port, baud, fp);
    } else {
        display.message(ERROR, "Unknown device");
    }
    display.message(INFO, "Update time: %.4f sec", vTime_ElapsedMS(start) / 1000.0);
    return ok;
}
