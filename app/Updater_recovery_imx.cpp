/*
 * Brings up an i.MX module through its ROM's serial download protocol. The ROM is opened over USB
 * HID or a serial line, a loader taken from a bird file is written to it block by block and
 * started, and the module is then reached as a USB device running that loader.
 * _get_fingerprint_imx opens the ROM before it chooses the loader, which is the caller's file, the
 * store's latest download or a fresh download, and then reads four identifier words through the
 * loader. Recover_Firmware calls it with resetAfter false, so _recover_firmware_imx finds the
 * loader still running and sends the firmware through it.
 */
#include "app/Updater_recovery_imx.h"

#include <stdexcept>
#include <vector>

#include "app/UpdaterDevice.h"
#include "app/Updater_recovery_lpc.h"
#include "app/Updater_update.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vTime.h"
#include "report/Log.h"
#include "updater/BirdLayout.h"
#include "updater/SDPLoader.h"
#include "updater/UpdaterStore.h"

using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::Error;
/// Attempts to find the recovery loader on USB, one second apart.
constexpr int kConnectAttempts = 15;
// With 15 attempts, the search sleeps 14 s in all between rounds, on top of the time each
// discovery takes.
constexpr uint32_t kConnectDelayMs = 1000;
/// The system entity option holding the identifier words (sub-indices 0 to 3).
constexpr uint8_t kIdentifierOption = 39;

// Used where the ROM or its link did not do its part, including a failed loader write.
constexpr const char* kHintRom =
    "Check that the module is held in serial download mode, its cable and power, and the port named "
    "with -s.";
// Used where the loader could not be loaded or reached, or did not answer.
constexpr const char* kHintLoader =
    "Check the recovery loader (the file named with -f, or the server given with -u) and run the "
    "recovery again.";

void _imx_failure(UpdaterDisplayInterface& display, const std::string& port, const std::string& step,
                  const std::string& why, const char* hint) {
    // Everything goes into one line, e.g. "Recovery of the i.MX module on COM3 failed while
    // writing the recovery loader: <why>. <hint>".
    display.message(ERROR, "Recovery of the i.MX module on %s failed while %s: %s. %s", port.c_str(),
                    step.c_str(), why.c_str(), hint);
}

/// Connects module to the recovery loader on USB; tries first then (when not 0) second each round.
bool _connect_loader(Module& module, uint32_t first, uint32_t second) {
    // Each round tries first and then second with no wait between them; the sleep only separates
    // rounds.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt > 0) vTime_MSSleep(kConnectDelayMs);
        module.discoverAndConnect(linkTypeUSB, first);
        if (module.isConnected()) return true;
        // A second of 0, or one equal to first, would only repeat the search, so it is skipped.
        if (second != 0 && second != first) {
            module.discoverAndConnect(linkTypeUSB, second);
            if (module.isConnected()) return true;
        }
    }
    return false;
}

}  // namespace

uint32_t _recovery_start_address(const BirdFile& bird) {
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BIRD_BLOCK_START_ADDRESS);
    // A missing start-address block, or one of 3 bytes or fewer, falls back to
    // IMX_DEFAULT_START_ADDRESS; otherwise the address is read from the first such block.
    if (blocks.empty() || blocks.front().length <= 3) return IMX_DEFAULT_START_ADDRESS;
    return BirdGetInt(blocks.front().data);
}

namespace {

/// Opens the ROM on port (USB HID for IMX_USB_PORT, else the serial line). False with *why.
bool _open_rom(SDPLoader& sdp, const std::string& port, std::string* why) {
    // setLoader is handed a newly allocated loader, and nothing in this function deletes it.
    if (port == IMX_USB_PORT)
        sdp.setLoader(new HID_SDPLoader(IMX_ROM_VENDOR, IMX_ROM_PRODUCT));
    else
        sdp.setLoader(new Serial_SDPLoader(port.c_str()));
    // init returning 0 means success; any other value fills why when the caller passed one.
    if (sdp.init() == 0) return true;
    if (why)
        *why = port == IMX_USB_PORT ? "no serial download ROM (USB HID 1FC9:0130) was found"
                                    : "no serial download ROM answered the association on that port";
    return false;
}

/// Writes the loader blocks through the open ROM and jumps to the start address.
vErr _write_recovery_loader(SDPLoader& sdp, BirdFile& bird, std::string* why) {
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BIRD_BLOCK_LOADER);
    // Every block carries its load address in its first word: one without is refused before any
    // block reaches the ROM.
    for (size_t i = 0; i < blocks.size(); ++i) {
        // For example, with 3 blocks where the third has 2 bytes, nothing is written and why reads
        // "loader block 3 of 3 has 2 bytes, too short for its address word".
        if (blocks[i].length < 4) {
            if (why)
                *why = "loader block " + std::to_string(i + 1) + " of " + std::to_string(blocks.size()) +
                       " has " + std::to_string(blocks[i].length) + " bytes, too short for its address word";
            return vErrParam;
        }
    }
    // Indexed by writeLoader's result. 0 never indexes it, since 0 means success, and any result
    // outside 0 to 4 reads as "the write failed".
    static const char* const kReasons[] = {"the write failed", "the write failed", "the ROM did not answer",
                                           "the ROM reported an error during the data",
                                           "the ROM did not report the write complete"};
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        const uint32_t address = BirdGetInt(block.data);
        // The first 4 bytes hold the address, so only the rest is sent; a block of exactly 4 bytes
        // sends an empty payload.
        std::vector<unsigned char> payload(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", int(i), payload.size(),
                 int32_t(address));
        const int result = sdp.writeLoader(payload, address);
        if (result != 0) {
            if (why) {
                char text[96];
                snprintf(text, sizeof text, "loader block %zu of %zu at 0x%08X: ", i + 1, blocks.size(),
                         address);
                *why = text + std::string(result >= 0 && result <= 4 ? kReasons[result] : "the write failed");
            }
            // A failed block ends the transfer at once, and the jump to the start address is never
            // made.
            return vErrConnection;
        }
    }
    const uint32_t start = _recovery_start_address(bird);
    Log::log(DEBUG_Updater, "Jump to 0x%08X\n", start);
    // Whether the jump worked shows only later, when the loader appears on USB.
    sdp.startLoader(start);
    return vErrNone;
}

}  // namespace

// Opens the ROM and writes the loader in one call. The result is vErrNotReady when no ROM answers,
// vErrParam for a block too short to carry its address, and vErrConnection for a failed write.
vErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird, std::string port, std::string* why) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader sdp;
    if (!_open_rom(sdp, port, why)) return vErrNotReady;
    return _write_recovery_loader(sdp, bird, why);
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                          unsigned int serial, std::string birdFile, Fingerprint& fp, bool resetAfter,
                          const LpcAttempt* lpc) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storeRoot, "_get_fingerprint_imx");
    if (!store) return false;
    // A serial of 0 becomes PLACEHOLDER_SERIAL, whose store entry is then looked up like any
    // device's.
    if (serial == 0) serial = PLACEHOLDER_SERIAL;
    UpdaterStoreItem item;
    // FindDevice's result is not checked: a device without an entry leaves item invalid, and that
    // leads to a download below.
    store->FindDevice(serial, &item);
    std::string fileName;
    if (!birdFile.empty()) {
        // A named bird file is refused when the serial is PLACEHOLDER_SERIAL, which includes a
        // serial of 0 turned into it above.
        if (serial == PLACEHOLDER_SERIAL) {
            display.message(ERROR,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    }
    // The ROM is looked for before a loader is chosen (and perhaps downloaded), so that a port
    // where nothing answers says so.
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader sdp;
    std::string why;
    if (!_open_rom(sdp, port, &why)) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        // When the LPC probe could not even open the port, its report alone is shown. Otherwise
        // the LPC cause is extended to say the i.MX ROM did not answer either, so both probes end
        // in one message.
        if (lpc != nullptr && lpc->step == "opening the port") {
            _report_lpc_failure(display, port, *lpc);
        } else if (lpc != nullptr) {
            LpcAttempt both = *lpc;
            both.why += ". No i.MX serial download ROM answered either";
            _report_lpc_failure(display, port, both);
        } else {
            _imx_failure(display, port, "looking for the serial download ROM", why, kHintRom);
        }
        return false;
    }
    if (!birdFile.empty()) {
        // The caller's file itself.
    } else if (!item.IsValid()) {
        // Messages are muted so the download's own output stays out of the recovery output, and
        // they are unmuted whatever the result.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        // An empty build asks for the server's current build, with validation. A result of 0 means
        // the download failed, and fileName stays empty.
        const uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            fileName = std::to_string(build) + ".bird";
            // The entry is looked up again, because Download_Firmware may have just created it and
            // written its settings.
            store->FindDevice(serial, &item);
        }
        display.mute_messages(false);
    } else {
        // The store's record of the last download names the file; an entry without that setting
        // gives an empty name.
        fileName = item.settings.GetString("LATEST_DOWNLOAD", "");
    }

    BirdFile bird;
    try {
        if (!birdFile.empty())
            bird = BirdFile(birdFile.c_str());
        else
            bird = item.ReadBirdFile(fileName.c_str());
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        _imx_failure(display, port, "loading the recovery loader", e.what(), kHintLoader);
        return false;
    }

    // The ROM opened above is written through directly, without being opened a second time.
    if (_write_recovery_loader(sdp, bird, &why) != vErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        _imx_failure(display, port, "writing the recovery loader", why, kHintRom);
        return false;
    }
    Module module(0, 0);
    if (_disableEther(module, display) != vErrNone) return false;
    // The loader announces itself as the placeholder or as the module's serial number: both are
    // looked for, as the recovery does.
    if (!_connect_loader(module, serial, PLACEHOLDER_SERIAL)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        char text[64];
        // %08X prints the serial looked for first, as eight hex digits.
        snprintf(text, sizeof text, "the loader (%08X) did not appear on USB", serial);
        _imx_failure(display, port, "connecting to the recovery loader", text, kHintLoader);
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    // Sub-index i is stored in fp.words[3 - i]: index 0 fills words[3] and index 3 fills words[0],
    // so the words end up in reverse order of reading.
    for (uint8_t i = 0; i < 4; ++i) {
        if (system.getUEI32(kIdentifierOption, i, &fp.words[3 - i]) != vErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            _imx_failure(display, port, "reading identifier " + std::to_string(i),
                         "the loader did not answer", kHintLoader);
            return false;
        }
    }
    // Recover_Firmware passes false here, so the loader stays up for the firmware transfer that
    // follows.
    if (resetAfter) system.reset();
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, unsigned int serial) {
    Module module(0, 0);
    // When _disableEther fails, the recovery ends with the same "Failed to transfer firmware"
    // message as a failed transfer.
    vErr err = _disableEther(module, display);
    if (err == vErrNone) {
        // PLACEHOLDER_SERIAL is tried first here, the reverse of the order _get_fingerprint_imx
        // uses.
        if (!_connect_loader(module, PLACEHOLDER_SERIAL, serial)) {
            display.message(ERROR, "Could not connect to device");
            return false;
        }
        std::string trail;
        // trail collects details of the transfer. They go only to the debug log, while the display
        // gets a single failure line.
        err = _transfer_firmware(display, module, bird, false, trail);
        if (err != vErrNone) Log::log(DEBUG_APP, "Firmware transfer: %s\n", trail.c_str());
    }
    if (err != vErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}
