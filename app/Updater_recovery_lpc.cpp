/*
 * Reads an LPC part's identifier words and reflashes an LPC part through its serial ISP
 * bootloader, turning each failure into one error line that names the port, the step, the reason
 * and a hint. Both entry points open an NXPSerialClass on the port at the given rate. The
 * fingerprint path then syncs and reads the device ID. The recovery path unlocks, prepares and
 * erases sectors 0 to kLastSector, writes every firmware block chunk by chunk, switches echo back
 * on and starts the part at address 0. The fingerprint path stores its failure in an LpcAttempt,
 * which _report_lpc_failure later prints, so a caller can combine it with another probe's result.
 */
#include "app/Updater_recovery_lpc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "report/Log.h"
#include "updater/NXPSerial.h"

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::Error;
constexpr auto INFO = UpdaterDisplayInterface::Info;
// Erase and the initial Prepare cover sectors 0 through this one, so the whole flash is cleared
// before any block is written.
constexpr unsigned kLastSector = 29;
// Each Write to RAM carries at most this many payload bytes, so one firmware block becomes
// ceil(length / 4096) write, prepare and copy rounds.
constexpr unsigned kChunk = 4096;

constexpr const char* kHintBootloader =
    "Check that the module is held in its bootloader, its cable and power, and the rate given with -o "
    "(default 115200).";
constexpr const char* kHintAgain =
    "Run the recovery again; if it fails the same way, run it with -X 0x15001 and keep the log.";

/// Why the port could not be opened, from the serial stream's error.
std::string _port_problem(const std::string& port, vErr err) {
    if (err == vErrNotFound) return "the port does not exist";
    if (err == vErrPermission) return "permission denied";
    if (err == vErrIO) {
        // An open that succeeds on something that is not a terminal is reported as not a serial
        // line; an open that fails, or a terminal, falls through to the generic text with the
        // stream's error.
        int fd = open(port.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            const bool tty = isatty(fd) != 0;
            close(fd);
            if (!tty) return "it is not a serial line";
        }
    }
    return std::string("it cannot be opened (") + vError_GetErrorText(err) + ")";
}

/// What went wrong in an ISP command, in the user's words.
std::string _isp_problem(const NXPSerialClass& isp, vErr err) {
    switch (err) {
        case vErrParam:
            // vErrParam means the bootloader sent a return code, so its text is taken from the
            // last code the ISP session recorded.
            return std::string("the bootloader answered ") + isp.LastCodeText();
        case vErrNotReady:
            return "the bootloader did not answer";
        case vErrTimeout:
            return "the bootloader asked for the data again too often (RESEND)";
        case vErrIO:
            return "the serial line failed or the bootloader answered out of turn";
        default:
            return vError_GetErrorText(err);
    }
}

unsigned _unlock_code() {
    const char* text = getenv(kLpcUnlockCodeVariable);
    // An unset or empty variable keeps the default code.
    if (text == nullptr || *text == '\0') return NXPSerialClass::DEFAULT_UNLOCK_CODE;
    char* end = nullptr;
    unsigned long code = strtoul(text, &end, 10);
    // Trailing characters or a value above 32 bits reject the whole setting, which is then logged
    // and replaced by the default rather than partly parsed.
    if (*end != '\0' || code > 0xFFFFFFFFul) {
        Log::log(DEBUG_APP, "Ignoring %s=%s: not a decimal number\n", kLpcUnlockCodeVariable, text);
        return NXPSerialClass::DEFAULT_UNLOCK_CODE;
    }
    return unsigned(code);
}

void _recovery_failure(UpdaterDisplayInterface& display, const std::string& port, const std::string& step,
                       const std::string& why, const char* hint) {
    display.message(ERROR, "Recovery through serial port %s failed while %s: %s. %s", port.c_str(),
                    step.c_str(), why.c_str(), hint);
}

}  // namespace

void _report_lpc_failure(UpdaterDisplayInterface& display, const std::string& port,
                         const LpcAttempt& attempt) {
    _recovery_failure(display, port, attempt.step, attempt.why, attempt.hint.c_str());
}

bool _get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fp, LpcAttempt* attempt) {
    LpcAttempt local;
    // Results go to the caller's LpcAttempt when one is given, else to a local that is dropped, so
    // every failure branch can assign to out without checking for null.
    LpcAttempt& out = attempt != nullptr ? *attempt : local;
    NXPSerialClass isp;
    vErr err = isp.Connect(port.c_str(), baud);
    if (err != vErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        out = {"opening the port", _port_problem(port, err), "Check the port named with -s.", err};
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = isp.Sync()) != vErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        out = {"looking for a bootloader", "no ISP bootloader answered on that port", kHintBootloader, err};
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if ((err = isp.GetDeviceID()) != vErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        out = {"reading the part's serial number", _isp_problem(isp, err), kHintBootloader, err};
        return false;
    }
    // The four words are copied in the order the ISP class holds them; fp.words is only written on
    // success.
    for (int i = 0; i < 4; ++i) fp.words[i] = isp.deviceId[i];
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, std::string& port,
                           unsigned int baud, Fingerprint&) {
    NXPSerialClass isp;
    // The unlock code has to be set before Unlock is called; it comes from the environment or the
    // default.
    isp.unlockCode = _unlock_code();
    vErr err = isp.Connect(port.c_str(), baud);
    if (err != vErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        _recovery_failure(display, port, "opening the port", _port_problem(port, err),
                          "Check the port named with -s.");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = isp.Unlock()) != vErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        _recovery_failure(
            display, port, "unlocking the flash commands", _isp_problem(isp, err),
            "Check the unlock code (HELIXPORT_LPC_UNLOCK_CODE, default 23130), then run the recovery again.");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = isp.Prepare(0, kLastSector)) != vErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        _recovery_failure(display, port, "preparing the flash for erasing", _isp_problem(isp, err),
                          kHintAgain);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = isp.Erase(0, kLastSector)) != vErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        _recovery_failure(display, port, "erasing the flash", _isp_problem(isp, err), kHintAgain);
        return false;
    }
    // Echo stays off for all the data rounds and is switched back on only after the last block,
    // before the part is started; the result here is not checked.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.Path().c_str());

    // The blocks before the 4-byte end marker (all of them when there is none) are written.
    std::vector<BirdBlock> blocks;
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)) {
        if (block.length < 4 || block.length - 4 == 4) break;
        blocks.push_back(block);
    }
    const unsigned total = unsigned(blocks.size());
    unsigned number = 1;
    uint64_t bytes = 0;
    std::vector<unsigned char> staged(kChunk);
    for (const BirdBlock& block : blocks) {
        // The first 4 bytes of each block are skipped and only the rest is programmed, starting at
        // the block's address.
        const unsigned length = block.length - 4;
        const unsigned char* payload = block.data + 4;
        unsigned address = block.address;
        display.message(INFO, "Transferring firmware block %u of %u, %u bytes", number, total, length);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %u bytes to address 0x%08X\n", length, address);
        unsigned offset = 0;
        while (offset < length) {
            // Example: a block of 10244 bytes has a 10240-byte payload, sent as chunks of 4096,
            // 4096 and 2048.
            const unsigned chunk = std::min(kChunk, length - offset);
            // The whole copy is staged: past the payload's end it holds erased-flash bytes, never
            // what an earlier chunk left in RAM.
            const unsigned copy = NXPSerialClass::CopyLength(chunk);
            memcpy(staged.data(), payload + offset, chunk);
            memset(staged.data() + chunk, 0xFF, copy - chunk);
            char where[96];
            snprintf(where, sizeof where, "firmware block %u of %u at 0x%08X", number, total, address);
            Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", chunk, address);
            Log::log(DEBUG_Updater, "\t Write %u bytes to address 0x%08X\n", copy,
                     NXPSerialClass::WRITE_ADDRESS);
            // Every chunk goes to the same RAM staging address, so each chunk must be copied to
            // flash before the next one overwrites it.
            if ((err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, staged.data())) != vErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                _recovery_failure(display, port, std::string("sending ") + where + " to RAM",
                                  _isp_problem(isp, err), kHintAgain);
                return false;
            }
            const unsigned first = NXPSerialClass::SectorFromAddress(address);
            // The sectors prepared run from the chunk's first address to its last copied byte, so
            // a chunk that crosses a sector boundary prepares both sectors.
            const unsigned last = NXPSerialClass::SectorFromAddress(address + copy - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %u to %u\n", first, last);
            if ((err = isp.Prepare(first, last)) != vErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                _recovery_failure(display, port, std::string("preparing the sectors of ") + where,
                                  _isp_problem(isp, err), kHintAgain);
                return false;
            }
            Log::log(DEBUG_Updater, "\t Copy %u bytes from %08X to %08X\n", copy,
                     NXPSerialClass::WRITE_ADDRESS, address);
            if ((err = isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy)) != vErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                _recovery_failure(display, port, std::string("programming ") + where + " into flash",
                                  _isp_problem(isp, err), kHintAgain);
                return false;
            }
            // Address advances by chunk and not by copy, so the next chunk starts right after the
            // previous payload bytes.
            address += chunk;
            offset += chunk;
            // Progress is the fraction of this block's payload already sent; length is nonzero
            // here because the loop runs only while offset < length.
            display.update_progress(double(offset) / length, nullptr);
        }
        display.display_progress(false);
        bytes += offset;
        ++number;
    }
    display.message(INFO, "Transferred %u blocks, %llu total bytes", total, (unsigned long long)bytes);
    if ((err = isp.SetEcho(true)) != vErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        vError_GetErrorText(err));
        _recovery_failure(display, port, "switching the echo back on before starting the part",
                          _isp_problem(isp, err), kHintAgain);
        return false;
    }
    display.message(INFO, "Rebooting Device");
    // The part is started from address 0 and the function reports success without checking this
    // call.
    isp.ExecuteFrom(0);
    return true;
}
