#pragma once
/// The LPC branch of recovery: the fingerprint read through the ISP bootloader and the flash
/// programming of a descrambled recovery image.

#include <string>

#include "app/Updater.h"
#include "common/vError.h"
#include "report/UpdaterDisplayInterface.h"
#include "updater/BirdFile.h"

/// The variable that overrides the ISP unlock code (decimal; 23130 when unset).
constexpr const char* kLpcUnlockCodeVariable = "HELIXPORT_LPC_UNLOCK_CODE";

/// What an LPC attempt found when it failed: the step, the reason and what to try.
struct LpcAttempt {
    std::string step;
    std::string why;
    std::string hint;
    vErr error = vErrNone;
};

/// Reads the fingerprint of the LPC bootloader on port at baud. False with *attempt (may be null)
/// saying why when the port cannot be used or no ISP bootloader answers.
bool _get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fp,
                          LpcAttempt* attempt = nullptr);

/// Erases the whole flash and programs the bird file's firmware blocks (already descrambled), then
/// starts the part. Prints one error line saying which step failed. fp is not read.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, std::string& port,
                           unsigned int baud, Fingerprint& fp);

/// Prints the error line of a failed LPC attempt on port.
void _report_lpc_failure(UpdaterDisplayInterface& display, const std::string& port,
                         const LpcAttempt& attempt);
