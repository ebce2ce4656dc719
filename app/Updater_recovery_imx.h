#pragma once
/// The i.MX branch of recovery: a recovery loader written into RAM through the ROM's serial download
/// protocol, then reached as a module on USB for its identifier words and the firmware.

#include <string>

#include "app/Updater.h"
#include "app/Updater_recovery_lpc.h"
#include "common/vError.h"
#include "report/UpdaterDisplayInterface.h"
#include "updater/BirdFile.h"

/// The port name that selects the ROM on USB HID (vendor 0x1FC9, product 0x0130).
constexpr const char* IMX_USB_PORT = "USB";
constexpr uint16_t IMX_ROM_VENDOR = 0x1FC9;
constexpr uint16_t IMX_ROM_PRODUCT = 0x0130;
/// Where the recovery loader starts when its file names no start address.
constexpr uint32_t IMX_DEFAULT_START_ADDRESS = 0x20000400;

/// Loads the recovery loader through the ROM on port, connects to it on USB and reads the four
/// identifier words into fp (identifier 0 in words[3]); with resetAfter resets the module after.
/// Prints one error line saying which step failed; when no ROM answers, lpc (when given) is what
/// the LPC probe found on the same port, and the line says both.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                          unsigned int serial, std::string birdFile, Fingerprint& fp, bool resetAfter,
                          const LpcAttempt* lpc = nullptr);

/// Writes the file's loader blocks through the ROM on port and jumps to the start address.
/// vErrNotReady when the ROM cannot be opened, vErrParam for a loader block without its address
/// word (nothing is sent then), vErrConnection when a block is refused. *why says what failed.
vErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, std::string port,
                               std::string* why = nullptr);

/// The start address of the recovery loader in bird: its start-address block's first word when the
/// block has more than 3 bytes, else IMX_DEFAULT_START_ADDRESS.
uint32_t _recovery_start_address(const BirdFile& bird);

/// Connects to the running recovery loader on USB (as 0xDEADDEAD or serial) and sends the firmware.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, unsigned int serial);
