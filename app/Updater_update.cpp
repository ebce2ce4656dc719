// The firmware update of a running module: choose and load the bird file, connect (directly or through
// a router module), check the file against the module, push and start the loader, push the firmware,
// reboot, verify and record the transfer in the device's settings.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <stdexcept>

#include "app/Updater.h"
#include "app/UpdaterDevice.h"
#include "app/Updater_update.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vDefs.h"
#include "common/vTime.h"
#include "report/Log.h"
#include "updater/DecimalNumber.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterStore.h"

using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::Info;
constexpr auto ERROR = UpdaterDisplayInterface::Error;
/// Attempts to find a module again after it restarted, one second apart.
constexpr int kFindAttempts = 15;
constexpr uint32_t kFindDelayMs = 1000;
/// Attempts per firmware block.
constexpr int kBlockAttempts = 5;

// Short alias used to put an error's description into the trail text.
const char* text(vErr err) {
    return vError_GetErrorDescription(err);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 511 characters is cut off by vsnprintf; the result is always terminated.
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

/// The one line a user acts on: which module, which step, why, and what to try.
void _report_failure(UpdaterDisplayInterface& display, uint32_t serial, const char* step,
                     const std::string& why, const char* hint) {
    display.message(ERROR, "Update of module %08X failed while %s: %s. %s", serial, step, why.c_str(), hint);
}

constexpr const char* kHintConnection =
    "Check that no other program holds the module, and its cable and power, then run the update again.";
constexpr const char* kHintAgain =
    "Run the update again; if it fails the same way, run it with -X 0x501 and keep the log.";
constexpr const char* kHintStoreWritable = "Check that the store folder is writable and has room.";

/// Connects `module` to serial over USB, or over TCP/IP when USB does not have it.
vErr _connect_direct(Module& module, uint32_t serial) {
    // Only vErrNotFound on USB leads to a TCP/IP attempt; any other USB error is returned as is.
    vErr err = module.connect(linkTypeUSB, serial);
    if (err == vErrNotFound) err = module.connect(linkTypeTCPIP, serial);
    return err;
}

/// Finds serial again over the transport it was on (after a restart), up to kFindAttempts times.
vErr _find_again(Module& module, linkType type, uint32_t serial) {
    // Each attempt starts from a disconnected module, so a half-made connection from a failed try
    // is never reused; 15 tries one second apart allow about 15 s for a restart, and the last
    // error is returned.
    module.disconnect();
    vErr err = vErrNotFound;
    for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
        if ((err = module.discoverAndConnect(type, serial)) == vErrNone) return vErrNone;
        module.disconnect();
        vTime_MSSleep(kFindDelayMs);
    }
    return err;
}

/// Keeps a router module's bus routed to this host while it lives.
class BusRoute {
  public:
    // on_ is set only when routing was switched on, so the destructor switches it off only in that
    // case. In Update_Firmware the route is declared after the router Module, so it is destroyed
    // first, while the router it points at still exists.
    vErr start(Module& router) {
        system_.init(&router, 0);
        const vErr err = system_.routeToMe(1);
        on_ = err == vErrNone;
        return err;
    }
    ~BusRoute() {
        if (on_) system_.routeToMe(0);
    }

  private:
    SystemClass system_;
    bool on_ = false;
};

/// After REBOOT: finds the module again (a routed one stays on its router's link) and reads its
/// build. vErrVersion when it runs another build than the file's, or the last connect error.
vErr _verify_update(UpdaterDisplayInterface& display, Module& module, linkType type, uint32_t serial,
                    bool routed, uint32_t expected, std::string& trail) {
    // A routed module keeps its connection through the router; a direct one is dropped so that it
    // is discovered again after its restart.
    if (!routed) module.disconnect();
    vErr err = vErrNotFound;
    uint32_t running = 0;
    // The loop ends once a nonzero build is read or the attempts run out; a connected module that
    // answers 0 is asked again.
    for (int attempt = 0; attempt < kFindAttempts && running == 0; ++attempt) {
        display.update_spinner(true, "Verifying Update");
        if (!module.isConnected() && (err = module.discoverAndConnect(type, serial)) != vErrNone) {
            module.disconnect();
            vTime_MSSleep(kFindDelayMs);
            continue;
        }
        // err is cleared once the module is connected, so a later failure is judged by the build
        // read and not by an earlier connect error.
        err = vErrNone;
        // A build query that is not answered waits its own second.
        running = _get_build_number(module);
        // With no expected build, the first build read, even 0, ends the check and is accepted.
        if (expected == 0) break;
    }
    display.update_spinner(false, "Verifying Update");
    // err holds the outcome of the last attempt only, so a module that reconnected on the final
    // try but never gave a build falls to the build check below.
    if (err != vErrNone) {
        trail = format("it did not come back after REBOOT (%s)", text(err));
        return vErrConnection;
    }
    if (expected != 0 && running != expected) {
        trail = running == 0 ? std::string("it does not report its build after REBOOT")
                             : format("it runs build %u after REBOOT, not build %u", running, expected);
        return vErrVersion;
    }
    return vErrNone;
}

}  // namespace

namespace {

// Returns 1 when the file fits the connected module, else 0 with trail set. It checks in order:
// the file has blocks, the file's serial number unless serial offsets are present (the serial was
// already written into the firmware), the serial the module reports, then its model.
int _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module, uint32_t serial,
                       std::string& trail) {
    if (bird.BlockCount() == 0) {
        trail = "the bird file holds no blocks";
        return 0;
    }
    if (!bird.SerialOffsetsPresent() && !bird.ValidateSerialNumber(serial)) {
        trail = format("the bird file is made for module %08X, not for this one", bird.GetSerialNumber());
        return 0;
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t connected = 0;
    vErr err = system.getSerialNumber(&connected);
    // A failed read is turned into serial 0, which never matches because Update_Firmware refuses
    // serial 0.
    if (err != vErrNone) connected = 0;
    if (connected != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        trail = err != vErrNone ? format("cannot read the module's serial number (%s)", text(err))
                                : format("the connected module reports serial number %08X", connected);
        return 0;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = vDefs_GetModelName(model);
    // The model check uses the name that vDefs gives for the model byte, so a model the table does
    // not know fails unless the file names the same text.
    if (err != vErrNone || !bird.ValidateModel(name)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                        err);
        trail = err != vErrNone ? format("cannot read the module's model (%s)", text(err))
                                : format("the bird file is not made for a %s", name);
        return 0;
    }
    return 1;
}

vErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird, bool routed,
                      std::string& trail) {
    // Constructed per call, so loader state does not carry over to _transfer_firmware's own
    // entity.
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    vErr err = entity.LoaderInit();
    if (err != vErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, text(err));
        trail = entity.trail();
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BIRD_BLOCK_LOADER);
    display.display_progress(true);
    uint64_t all = 0;
    for (const BirdBlock& block : blocks) all += block.length;
    uint32_t number = 1, total = 0;
    vErr failed = vErrNone;  // a block that did not go over: the loader must not be started
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %u of %zu, %u bytes", number, blocks.size(),
                        block.length);
        display.update_transfer(total, all, "Loader");
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A timeout from TransferPrepare is tolerated and the block is still sent; any other error
        // stops the loop.
        if (err != vErrNone && err != vErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, text(err));
            trail = format("loader block %u of %zu: ", number, blocks.size()) + entity.trail();
            break;
        }
        if ((err = entity.LoaderTransfer(block.data, block.length)) != vErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, text(err));
            trail = format("loader block %u of %zu: ", number, blocks.size()) + entity.trail();
            // A failed block records its error and the loop goes on to the next block without
            // counting it. The loader is then not started, because failed is returned below.
            failed = err;
            continue;
        }
        total += block.length;
        ++number;
        display.update_transfer(total, all, "Loader");
    }
    display.display_progress(false);
    display.message(INFO, "Transferred %u blocks, %u total bytes", number - 1, total);
    // err here is the last block's status. When that block went over, the first recorded block
    // failure is returned instead.
    if (err == vErrNone) err = failed;
    if (err != vErrNone) return err;
    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    // A timeout is taken as success only when the module is still connected.
    if (err == vErrTimeout && module.isConnected()) {
        // The module is back but its loader did not say so: some loaders never do.
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return vErrNone;
    }
    if (err != vErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", err, text(err));
        trail = entity.trail();
    }
    return err;
}

}  // namespace

// Each firmware block gets up to kBlockAttempts tries. Only a failed FirmwareTransfer is retried;
// a prepare error or a failed reconnect ends the block at once. After every block has gone over,
// the loader is told to reboot the module.
vErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird, bool routed,
                        std::string& trail) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.Path().c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
    vErr err = vErrNone;
    uint32_t number = 0, total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %zu, %u bytes", number, blocks.size(),
                            block.length);
            if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
            // A link that dropped during the last attempt is brought back before the block is sent again.
            if (attempt > 0 && !module.isConnected() && (err = entity._reconnect(500)) != vErrNone) {
                trail = format(
                    "firmware block %u of %zu: the module did not come back after its link dropped (%s)",
                    number, blocks.size(), text(err));
                break;
            }
            uint16_t blockSize = 0;
            if ((err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize)) !=
                vErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, text(err));
                trail = format("firmware block %u of %zu: ", number, blocks.size()) + entity.trail();
                break;
            }
            if ((err = entity.FirmwareTransfer(block.data, block.length, blockSize, display)) == vErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, text(err));
            trail = format("firmware block %u of %zu, ", number, blocks.size()) + entity.trail();
        }
        if (err != vErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
    }
    // number already counts the block that failed, so it is reduced by one when reporting a
    // failure.
    display.message(INFO, "Transferred %u blocks, %u total bytes", err == vErrNone ? number : number - 1,
                    total);
    if (err != vErrNone) return err;
    if ((err = entity.LoaderReboot(display)) != vErrNone) trail = entity.trail();
    return err;
}

// The store is created first even for an explicit file, and its failure throws. An explicit path
// is read directly. Otherwise "<build>.bird" (build 12345 gives 12345.bird) is read from the
// device's store item; when that throws and downloading is allowed, the build is downloaded and
// read again, and that second read may throw too.
BirdFile Updater::load_bird(const char* label, std::string birdFile, uint32_t serial, uint32_t build,
                            bool downloadIfMissing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeRoot, "load_bird");
    if (!store) throw std::runtime_error("cannot create the updater store in " + storeRoot);
    if (!birdFile.empty()) {
        display.message(INFO, "%s from Birdfile: %s", label, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    UpdaterStoreItem item = store->AddDevice(serial);
    display.message(INFO, "%s firmware with build: %u", label, build);
    const std::string name = std::to_string(build) + ".bird";
    try {
        return item.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
    }
    display.message(INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(name.c_str());
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool overrideModelCheck) {
    // Facts are reset on every call, so a failed run never reports values from an earlier update.
    lastUpdate = UpdateFacts{};
    lastUpdate.toBuild = build;
    if (serial == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeRoot, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem item;
    store->FindDevice(serial, &item);
    const uint32_t start = vTime_GetMSTicks();

    if (birdFile.empty()) {
        // With no build given, the server's build is used only when its bird file is already in
        // the local store; otherwise the stored LATEST_DOWNLOAD and then LATEST_TRANSFER are tried
        // in turn.
        if (build == 0) {
            std::string buildText, versionText;
            if (UpdateServerRequest::QueryBuild(serial, buildText, versionText, serverUrl.c_str()))
                build = build_number_from_text(buildText);
            if (build != 0) {
                try {
                    item.ReadBirdFile((std::to_string(build) + ".bird").c_str());
                } catch (const std::runtime_error&) {
                    display.message(INFO,
                                    "New firmware is available.  Updater will proceed if valid firmware is "
                                    "found locally.");
                    build = 0;
                }
            }
        }
        if (build == 0 && item.IsValid()) {
            build = uint32_t(item.settings.GetInt("LATEST_DOWNLOAD", 0));
            if (build != 0) display.message(INFO, "Updating with the Latest Download");
        }
        if (build == 0 && item.IsValid()) {
            // Stored as a file name such as 12345.bird: its leading digits.
            build = uint32_t(atoi(item.settings.GetString("LATEST_TRANSFER", "").c_str()));
            if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            display.message(ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        // Download is off here, so a missing stored build fails the update instead of fetching it.
        bird = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Failed to load bird file");
        _report_failure(display, serial, "loading the bird file", e.what(),
                        birdFile.empty() ? "Download the build first with -G, or name a file with -f."
                                         : "Check the file named with -f.");
        return false;
    }
    // The summary and verification use the build inside the file, which can differ from the
    // requested number.
    lastUpdate.toBuild = bird.GetBuild();
    if (bird.SerialOffsetsPresent()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        // The serial is written into the firmware before validation, which is why validation then
        // skips the file's own serial check.
        if (!bird.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            _report_failure(display, serial, "loading the bird file",
                            "its serial-number offsets lie outside its firmware", "Check the bird file.");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // Connect, directly or through the router module.
    const bool routed = routerSerial != 0;
    std::string trail;
    Module module(moduleAddress, 0);
    std::unique_ptr<Module> router;
    BusRoute route;
    // An error from _disableEther skips both connect branches and is reported by the common check
    // below.
    vErr err = _disableEther(module, display);
    if (err == vErrNone && !routed) {
        if ((err = _connect_direct(module, serial)) != vErrNone) {
            display.message(ERROR, "Failed to connect to module [%08X]", serial);
            // A module on USB that this user may not open is not found: say why.
            if (err == vErrNotFound) _report_denied_usb_devices(display);
            trail = format("no connection (%s)", text(err));
        }
    } else if (err == vErrNone) {
        // With no address given, the module is looked up by serial on the router's bus; when more
        // than one entry matches, the last one wins.
        if (moduleAddress == 0) {
            DeviceList devices = Discover_HXNetwork_Devices(routerSerial, linkTypeInvalid);
            if (devices.empty()) {
                display.message(ERROR, "Unable to find modules on Network");
                _report_failure(display, serial, "looking for it on the bus of router module",
                                format("router %08X shows no modules", routerSerial), kHintConnection);
                return false;
            }
            uint16_t address = 0;
            for (const DeviceInfo& device : devices)
                if (device.spec.serialNumber == serial) address = device.address;
            if (address == 0) {
                display.message(ERROR,
                                "Module address required for indirect firmware update, could not find serial "
                                "number [0x%08X] on network",
                                serial);
                return false;
            }
            module.setModuleAddress(uint8_t(address));
        }
        // A separate Module for the router, kept alive by the unique_ptr for the whole update,
        // because module and route refer to it.
        router = std::make_unique<Module>(0, 0);
        err = _disableEther(*router, display);
        if (err == vErrNone && (err = _connect_direct(*router, routerSerial)) != vErrNone) {
            display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
            _report_failure(display, serial, "connecting to its router module",
                            format("router %08X: %s", routerSerial, text(err)), kHintConnection);
            return false;
        }
        // Frames for the bus reach the module only while the router routes its bus to this host.
        if (err == vErrNone && (err = route.start(*router)) != vErrNone) {
            display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
            _report_failure(
                display, serial, "connecting to its router module",
                format("router %08X does not route its bus to this host (%s)", routerSerial, text(err)),
                kHintConnection);
            return false;
        }
        if (err == vErrNone && (err = module.connectThroughLinkModule(*router)) != vErrNone) {
            display.message(ERROR, "Failed to connect to module [%08X]", serial);
            trail = format("no connection through router %08X (%s)", routerSerial, text(err));
        }
    }
    // Connect failures not already reported and returned above end here, with the trail when one
    // was set or else the bare error text.
    if (err != vErrNone) {
        _report_failure(display, serial, "connecting", trail.empty() ? text(err) : trail, kHintConnection);
        return false;
    }
    linkSpec spec{};
    // The transport found here is reused to find the module again after LOAD and after REBOOT.
    module.getLinkSpecifier(&spec);
    const uint32_t oldBuild = _get_build_number(module);  // for the summary; 0 when not reported
    lastUpdate.fromBuild = oldBuild;
    lastUpdate.transport = routed                     ? format("router %08X", routerSerial)
                           : spec.type == linkTypeUSB ? std::string("USB")
                                                      : std::string("TCP");

    // -OVERRIDE skips every validation step, including the serial checks, not only the model.
    if (!overrideModelCheck && _validate_birdfile(display, bird, module, serial, trail) == 0) {
        display.message(ERROR, "Birdfile failed validation");
        _report_failure(display, serial, "checking the bird file", trail,
                        "Use a bird file made for this module, or -OVERRIDE when told to.");
        return false;
    }

    const char* step = "transferring the loader";
    err = _transfer_loader(display, module, bird, routed, trail);
    // A loader start can restart the module and drop its link. A direct module is searched for
    // again; a routed one is not, and that case fails with vErrConnection.
    if (err == vErrNone && !module.isConnected()) {
        // The module restarted into its loader and is found again over the transport it was on.
        step = "finding the module in its loader";
        if (routed || (err = _find_again(module, spec.type, serial)) != vErrNone) {
            err = routed ? vErrConnection : err;
            trail = format("it did not come back after LOAD (%s)", text(err));
        }
    }
    if (err == vErrNone) {
        step = "transferring the firmware";
        err = _transfer_firmware(display, module, bird, routed, trail);
    }
    if (err == vErrNone) {
        step = "verifying the update";
        err = _verify_update(display, module, spec.type, serial, routed, bird.GetBuild(), trail);
    }
    if (err != vErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        // A module that is gone wants its connection looked at; one that is there, another try.
        _report_failure(display, serial, step, trail, module.isConnected() ? kHintAgain : kHintConnection);
        return false;
    }

    // Without an explicit file, "<build>.bird" is recorded so a later run can take its build back
    // from LATEST_TRANSFER; an explicit path is recorded as given.
    if (birdFile.empty()) birdFile = std::to_string(build) + ".bird";
    // A module not yet in the store gets an item only now. Failing to record returns false even
    // though the module was already updated.
    if (!item.IsValid()) {
        try {
            item = store->AddDevice(serial);
        } catch (const std::runtime_error& e) {
            display.message(ERROR, "Module %08X was updated, but its settings could not be recorded: %s",
                            serial, e.what());
            return false;
        }
    }
    item.settings.Add("LATEST_TRANSFER", birdFile.c_str());
    item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText().c_str());
    if (!item.settings.Save(nullptr)) {
        display.message(
            ERROR,
            "Module %08X was updated, but its settings could not be recorded: cannot write %s (%s). %s",
            serial, item.settings.Filename().c_str(), strerror(errno), kHintStoreWritable);
        return false;
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    const double seconds = vTime_ElapsedMS(start) / 1000.0;
    display.message(INFO, "Update time: %.4f sec", seconds);
    uint64_t bytes = 0;
    // Bytes count the full length of every loader and firmware block in the file, not the bytes
    // actually sent over the link.
    for (BirdFile::BLOCK_TYPE type : {BirdFile::BIRD_BLOCK_LOADER, BirdFile::BIRD_BLOCK_FIRMWARE})
        for (const BirdBlock& block : bird.FindBlocks(type)) bytes += block.length;
    lastUpdate.bytes = bytes;
    const std::string from = oldBuild != 0 ? format("build %u", oldBuild) : std::string("an unknown build");
    // The rate is shown as 0 when the elapsed time rounds to zero seconds, so there is no division
    // by zero.
    display.message(INFO, "Updated module %08X from %s to build %u in %.1f s (%llu bytes, %.0f bytes/s)",
                    serial, from.c_str(), bird.GetBuild(), seconds, static_cast<unsigned long long>(bytes),
                    seconds > 0 ? double(bytes) / seconds : 0.0);
    return true;
}
