#include "app/UpdaterMain.h"

#include "app/CommandLine.h"
#include "app/ConsoleReports.h"
#include "app/console/CLI_Display.h"
#include "app/console/Log.h"
#include "common/vDirectory.h"
#include "common/vTime.h"
#include "updater/UpdateHistory.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::Info;
constexpr auto ERROR = UpdaterDisplayInterface::Error;
constexpr uint32_t STORE_MODE = 0755;

/// A build text as a number; 0 (the latest) when it is not a decimal number that fits in 32 bits.
uint32_t build_number(const std::string& text) {
    char* end = nullptr;
    return _get_int_arg(text.c_str(), &end);
}

/// How many history entries -L shows under the device's list.
constexpr size_t HISTORY_SHOWN = 5;

/// Appends one download, update or recovery to the store's history: its error is what the display
/// showed at the error level since errorsBefore. A history that cannot be written only logs.
void record_history(UpdaterDisplayInterface& display, const Updater& updater, HistoryEntry entry,
                    uint32_t startMS, size_t errorsBefore) {
    entry.time = UpdateHistory::Now();
    entry.seconds = vTime_ElapsedMS(startMS) / 1000.0;
    if (!entry.ok) {
        for (size_t i = errorsBefore; i < display.errorsShown.size(); ++i)
            entry.error += (entry.error.empty() ? "" : " / ") + display.errorsShown[i];
        if (entry.error.empty()) entry.error = "failed";
    }
    std::string problem;
    if (!UpdateHistory::Append(updater.storeRoot, entry, &problem))
        Log::log(DEBUG_APP, "Could not record the history: %s\n", problem.c_str());
}

/// Ok or Failed from a command's own result.
Outcome outcome_of(bool ok) {
    return ok ? Outcome::Ok : Outcome::Failed;
}

/// -N: reads and prints the recovery-mode fingerprint. Usage (the run stops) without a serial port.
Outcome run_fingerprint(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
    if (params.serialPort.empty()) {
        display.message(INFO, "Must specify the serial port used for connecting");
        return Outcome::Usage;
    }
    Fingerprint fp;
    if (!updater.Get_Fingerprint(fp, params.serialPort, PLACEHOLDER_SERIAL, params.birdFile, params.baudRate,
                                 true)) {
        display.message(INFO, "Got no response from chip");
        return Outcome::Failed;
    }
    _display_fingerprint(display, fp);
    return Outcome::Ok;
}

/// -G: downloads a build; on success params.build names the build obtained. Usage (the run stops)
/// without a serial number.
Outcome run_download(UpdaterDisplayInterface& display, Updater& updater, Parameters& params) {
    if (params.serialNumber == 0) {
        display.message(ERROR, "-G must specify a specific device via -d");
        display.message(ERROR, "--help for usage information");
        return Outcome::Usage;
    }
    display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (params.build.empty()) {
        display.message(INFO, "No build specified");
        display.message(INFO, "Using Latest build");
    } else {
        display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
    }
    const uint32_t start = vTime_GetMSTicks();
    const size_t errorsBefore = display.errorsShown.size();
    uint32_t obtained =
        updater.Download_Firmware(params.serialNumber, params.build, params.overrideModelCheck, false);
    HistoryEntry entry;
    entry.action = "download";
    entry.serial = params.serialNumber;
    entry.toBuild = obtained != 0 ? obtained : build_number(params.build);
    entry.transport = "http";
    entry.ok = obtained != 0;
    record_history(display, updater, entry, start, errorsBefore);
    if (obtained == 0) return Outcome::Failed;
    params.build = std::to_string(obtained);
    return Outcome::Ok;
}

/// -D: discovers and lists the devices.
void run_discovery(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
    linkType type = params.transportGiven && params.transport != TRANSPORT_RECOVER
                        ? static_cast<linkType>(params.transport)
                        : linkTypeInvalid;
    if (params.routerSerial != 0) {
        display.message(INFO, "Searching for Helixport Network devices connected to %08X",
                        params.routerSerial);
        _display_device_list(display, updater.Discover_HXNetwork_Devices(params.routerSerial, type), type);
        return;
    }
    if (type == linkTypeInvalid) type = linkTypeUSB;
    display.message(INFO, "Searching for Helixport devices");
    _display_device_list(display, updater.Discover_Devices(type), type);
}

/// -U: updates, or recovers with -t RECOVER.
Outcome run_update(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
    uint32_t build = build_number(params.build);
    const uint32_t start = vTime_GetMSTicks();
    const size_t errorsBefore = display.errorsShown.size();
    HistoryEntry entry;
    entry.serial = params.serialNumber;
    if (params.transport == TRANSPORT_RECOVER) {
        entry.action = "recovery";
        entry.toBuild = build;
        entry.transport = "serial " + params.serialPort;
        entry.ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                            params.birdFile, params.overrideModelCheck);
        record_history(display, updater, entry, start, errorsBefore);
        return outcome_of(entry.ok);
    }
    if (params.serialNumber == 0) {
        display.message(INFO, "Must specify the specific device to be updated");
        return Outcome::Usage;
    }
    entry.action = "update";
    entry.ok = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                       params.routerSerial, params.overrideModelCheck);
    entry.fromBuild = updater.lastUpdate.fromBuild;
    entry.toBuild = updater.lastUpdate.toBuild;
    entry.transport = updater.lastUpdate.transport;
    record_history(display, updater, entry, start, errorsBefore);
    return outcome_of(entry.ok);
}

}  // namespace

bool _resolve_store_directory(UpdaterDisplayInterface& display, const Parameters& params,
                              std::string& store) {
    std::string base = params.storeDirectory;
    if (base.empty()) {
        char home[2048];
        vErr err = vDirectory_GetHomeDirectory(home, sizeof home);
        if (err == vErrNone && home[0] == '\0') err = vErrNotFound;  // no home: not the file-system root
        if (err != vErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedvDirectory_GetHomeDirectory()==> %d\n", err);
            return false;
        }
        base = BuildPath(home, ".veltrane", nullptr);
    }
    store = BuildPath(base.c_str(), "updater", nullptr);
    // Ensure accepts a path that exists as something else; only a directory can hold the store.
    if (vDirectory_Ensure(store.c_str(), STORE_MODE) != vErrNone || !vDirectory_Exists(store.c_str())) {
        display.message(ERROR, "Could not find updater directory at %s", store.c_str());
        return false;
    }
    return true;
}

int _exit_status(Outcome outcome) {
    return outcome == Outcome::Ok ? 0 : 1;
}

Outcome _run_commands(UpdaterDisplayInterface& display, Updater& updater, Parameters& params) {
    // -N and -G go on to the later commands; the later of the two decides a run that has no other.
    Outcome status = Outcome::Ok;
    // An update on a command line with dropped words could write another build than the one meant
    // (-U -d X -b: the latest): refuse it before anything is downloaded or sent to a module.
    if (params.commands.IsSet(CMD_UPDATE) && !params.droppedWords.empty()) {
        display.message(ERROR,
                        "Update refused: %zu word%s of the command line %s ignored (named above); correct "
                        "the command line and run again",
                        params.droppedWords.size(), params.droppedWords.size() == 1 ? "" : "s",
                        params.droppedWords.size() == 1 ? "was" : "were");
        return Outcome::Failed;
    }
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        status = run_fingerprint(display, updater, params);
        if (status == Outcome::Usage) return status;
    }
    if (params.commands.IsSet(CMD_GET_BUILD)) {
        status = run_download(display, updater, params);
        if (status == Outcome::Usage) return status;
    }
    if (params.commands.IsSet(CMD_DISCOVER)) {
        run_discovery(display, updater, params);
        return Outcome::Ok;
    }
    if (params.commands.IsSet(CMD_UPDATE)) return run_update(display, updater, params);

    struct ListCommand {
        COMMANDS command;
        const char* missingSerial;
    };
    static const ListCommand lists[] = {
        {CMD_LIST_BUILDS, "Error must supply a serial number for the List Builds command"},
        {CMD_LIST_LOCAL, "Error must supply a serial number for the List Local Builds command"},
        {CMD_GET_JWT, "Error must supply a serial number for the Get JWT command"},
    };
    for (const ListCommand& list : lists) {
        if (!params.commands.IsSet(list.command)) continue;
        if (params.serialNumber == 0) {
            display.message(INFO, "%s", list.missingSerial);
            _display_usage(false, false);
            return Outcome::Usage;
        }
        // The list commands fail when the server or the store could not be read, not for an empty list.
        bool ok = true;
        if (list.command == CMD_LIST_BUILDS)
            _display_builds(display, updater.Get_BuildList(params.serialNumber, &ok), params.serialNumber);
        else if (list.command == CMD_LIST_LOCAL) {
            _display_builds(display, updater.Get_BuildListLocal(params.serialNumber, &ok),
                            params.serialNumber);
            _display_history(display,
                             UpdateHistory::Read(updater.storeRoot, params.serialNumber, HISTORY_SHOWN),
                             params.serialNumber);
        } else
            _display_jwt(display, updater.Get_JWT(params.serialNumber, &ok));
        return outcome_of(ok);
    }
    return status;
}

namespace {

Outcome run(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);
    if (_get_params(display, argc, argv, &params) != 0) {
        _display_app_version(display);
        _display_usage(false, false);
        return Outcome::Usage;
    }
    _display_app_version(display);
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_MASK)) {
        _display_usage(params.extendedHelp, params.helpRequested);
        return Outcome::Ok;
    }
    std::string store;
    if (!_resolve_store_directory(display, params, store)) return Outcome::Failed;
    Updater updater(params.serverUrl.c_str(), store.c_str(), display);
    return _run_commands(display, updater, params);
}

}  // namespace

int updater_main(int argc, char** argv) {
    return _exit_status(run(argc, argv));
}
