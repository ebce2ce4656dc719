#include "app/UpdaterMain.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "app/CommandLine.h"
#include "app/ConsoleReports.h"
#include "app/console/CLI_Display.h"
#include "common/vDirectory.h"
#include "common/vTime.h"
#include "report/Log.h"
#include "updater/UpdateHistory.h"
#include "updater/UpdateServerRequest.h"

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

using Json = nlohmann::ordered_json;

std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

/// A build number for the JSON document: null when not known.
Json build_json(uint32_t build) {
    return build != 0 ? Json(build) : Json(nullptr);
}

/// A build list, newest version first, as the JSON document carries it.
Json builds_json(const BuildList& builds) {
    Json list = Json::array();
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back({{"build", build}, {"version", version}});
    return list;
}

Json history_json(const std::vector<HistoryEntry>& entries) {
    Json list = Json::array();
    for (const HistoryEntry& e : entries) list.push_back(Json::parse(UpdateHistory::Line(e)));
    return list;
}

Json devices_json(const DeviceList& devices) {
    Json list = Json::array();
    for (const DeviceInfo& d : devices) {
        const linkSpec& spec = d.spec;
        Json device = {{"serial", hex8(spec.serialNumber)},
                       {"transport", spec.type == linkTypeUSB     ? "USB"
                                     : spec.type == linkTypeTCPIP ? "TCP"
                                                                  : "other"},
                       {"module", spec.module},
                       {"router", spec.router},
                       {"address", d.address},
                       {"model", spec.model},
                       {"model_name", d.modelName}};
        if (d.error == vErrNone) {
            device["build"] = build_json(d.build);
            device["version"] =
                std::to_string(d.major) + "." + std::to_string(d.minor) + "." + std::to_string(d.patch);
            device["error"] = nullptr;
        } else {
            device["build"] = nullptr;
            device["version"] = nullptr;
            device["error"] = vError_GetErrorDescription(d.error);
        }
        if (spec.type == linkTypeTCPIP) {
            unsigned char ip[4];
            memcpy(ip, &spec.ipAddress, sizeof ip);
            device["ip"] = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                           "." + std::to_string(ip[3]);
        }
        list.push_back(device);
    }
    return list;
}

/// Ok or Failed from a command's own result.
Outcome outcome_of(bool ok) {
    return ok ? Outcome::Ok : Outcome::Failed;
}

/// -N: reads and prints the recovery-mode fingerprint. Usage (the run stops) without a serial port.
Outcome run_fingerprint(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params,
                        Json* report) {
    if (params.serialPort.empty()) {
        display.message(INFO, "Must specify the serial port used for connecting");
        return Outcome::Usage;
    }
    Fingerprint fp;
    if (!updater.Get_Fingerprint(fp, params.serialPort, PLACEHOLDER_SERIAL, params.birdFile, params.baudRate,
                                 true)) {
        display.message(INFO, "Got no response from chip");
        if (report) (*report)["fingerprint"] = nullptr;
        return Outcome::Failed;
    }
    _display_fingerprint(display, fp);
    if (report)
        (*report)["fingerprint"] = {hex8(fp.words[0]), hex8(fp.words[1]), hex8(fp.words[2]),
                                    hex8(fp.words[3])};
    return Outcome::Ok;
}

/// -G: downloads a build; on success params.build names the build obtained. Usage (the run stops)
/// without a serial number.
Outcome run_download(UpdaterDisplayInterface& display, Updater& updater, Parameters& params, Json* report) {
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
    if (report) {
        Json download = {
            {"serial", hex8(params.serialNumber)}, {"build", build_json(obtained)}, {"ok", entry.ok}};
        if (obtained != 0) {
            const std::string path = BuildPath(updater.storeRoot.c_str(), hex8(params.serialNumber).c_str(),
                                               (std::to_string(obtained) + ".bird").c_str(), nullptr);
            struct stat st;
            download["path"] = path;
            download["bytes"] = stat(path.c_str(), &st) == 0 ? Json(st.st_size) : Json(nullptr);
        }
        (*report)["download"] = download;
    }
    if (obtained == 0) return Outcome::Failed;
    params.build = std::to_string(obtained);
    return Outcome::Ok;
}

/// -D: discovers and lists the devices; a routed search that was incomplete has failed.
Outcome run_discovery(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params,
                      Json* report) {
    linkType type = params.transportGiven && params.transport != TRANSPORT_RECOVER
                        ? static_cast<linkType>(params.transport)
                        : linkTypeInvalid;
    if (params.routerSerial != 0) {
        display.message(INFO, "Searching for Helixport Network devices connected to %08X",
                        params.routerSerial);
        bool complete = true;
        const DeviceList devices = updater.Discover_HXNetwork_Devices(params.routerSerial, type, &complete);
        _display_device_list(display, devices, type);
        if (report) (*report)["devices"] = devices_json(devices);
        return outcome_of(complete);
    }
    if (type == linkTypeInvalid) type = linkTypeUSB;
    display.message(INFO, "Searching for Helixport devices");
    const DeviceList devices = updater.Discover_Devices(type);
    _display_device_list(display, devices, type);
    if (report) (*report)["devices"] = devices_json(devices);
    return Outcome::Ok;
}

/// -U: updates, or recovers with -t RECOVER.
Outcome run_update(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params,
                   Json* report) {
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
        // The build actually loaded (the server's recovery build when none was named).
        if (updater.lastUpdate.toBuild != 0) entry.toBuild = updater.lastUpdate.toBuild;
        record_history(display, updater, entry, start, errorsBefore);
        if (report)
            (*report)["recovery"] = {
                {"serial", hex8(entry.serial)}, {"to_build", build_json(entry.toBuild)}, {"ok", entry.ok}};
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
    if (report)
        (*report)["update"] = {{"serial", hex8(entry.serial)},
                               {"from_build", build_json(entry.fromBuild)},
                               {"to_build", build_json(entry.toBuild)},
                               {"transport", entry.transport.empty() ? Json(nullptr) : Json(entry.transport)},
                               {"ok", entry.ok},
                               {"duration_s", vTime_ElapsedMS(start) / 1000.0},
                               {"bytes", entry.ok ? Json(updater.lastUpdate.bytes) : Json(nullptr)}};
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

Outcome _run_commands(UpdaterDisplayInterface& display, Updater& updater, Parameters& params, Json* report) {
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
        status = run_fingerprint(display, updater, params, report);
        if (status == Outcome::Usage) return status;
    }
    if (params.commands.IsSet(CMD_GET_BUILD)) {
        status = run_download(display, updater, params, report);
        if (status == Outcome::Usage) return status;
    }
    if (params.commands.IsSet(CMD_DISCOVER)) return run_discovery(display, updater, params, report);
    if (params.commands.IsSet(CMD_UPDATE)) return run_update(display, updater, params, report);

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
        if (report) (*report)["serial"] = hex8(params.serialNumber);
        if (list.command == CMD_LIST_BUILDS) {
            const BuildList builds = updater.Get_BuildList(params.serialNumber, &ok);
            _display_builds(display, builds, params.serialNumber);
            if (report) (*report)["builds"] = builds_json(builds);
        } else if (list.command == CMD_LIST_LOCAL) {
            const BuildList builds = updater.Get_BuildListLocal(params.serialNumber, &ok);
            _display_builds(display, builds, params.serialNumber);
            const std::vector<HistoryEntry> history =
                UpdateHistory::Read(updater.storeRoot, params.serialNumber, HISTORY_SHOWN);
            _display_history(display, history, params.serialNumber);
            if (report) {
                (*report)["builds"] = builds_json(builds);
                (*report)["history"] = history_json(history);
            }
        } else {
            const std::string jwt = updater.Get_JWT(params.serialNumber, &ok);
            _display_jwt(display, jwt);
            if (report) (*report)["jwt"] = ok ? Json(jwt) : Json(nullptr);
        }
        return outcome_of(ok);
    }
    return status;
}

namespace {

/// Whether the command line asks for --json (looked for before the parse, so that the parse's own
/// messages already go to standard error).
bool wants_json(int argc, char** argv) {
    const OptionRow* json = find_option("--json");
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--", 2) != 0) continue;
        // Help and the version stop the parse: the usage or the banner is the answer.
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "--version") == 0) return false;
        if (find_option(argv[i]) == json) return true;
    }
    return false;
}

Outcome run(UpdaterDisplayInterface& display, int argc, char** argv, Json* report) {
    Parameters params;
    if (_get_params(display, argc, argv, &params) != 0) {
        _display_app_version(display);
        _display_usage(false, false);
        return Outcome::Usage;
    }
    _display_app_version(display);
    if (params.versionRequested) return Outcome::Ok;  // the banner is the version
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_MASK)) {
        // Usage that was asked for is the program's output; without a command it is a reminder.
        _display_usage(params.extendedHelp, params.helpRequested, params.helpRequested ? stdout : stderr);
        return Outcome::Ok;
    }
    std::string store;
    if (!_resolve_store_directory(display, params, store)) return Outcome::Failed;
    Updater updater(params.serverUrl.c_str(), store.c_str(), display);
    return _run_commands(display, updater, params, report);
}

}  // namespace

int updater_main(int argc, char** argv) {
    Log::SetOutput(stderr);
    if (!wants_json(argc, argv)) {
        CLI_Display display;
        return _exit_status(run(display, argc, argv, nullptr));
    }
    // --json: every line for people, the bars included, goes to standard error; standard output
    // carries one JSON document whatever happened.
    CLI_Display display(stderr, stderr, isatty(fileno(stderr)) == 1);
    setvbuf(stderr, nullptr, _IONBF, 0);
    Json report = Json::object();
    const int status = _exit_status(run(display, argc, argv, &report));
    Json document = {{"ok", status == 0}, {"exit_status", status}, {"errors", display.errorsShown}};
    document.update(report);
    fputs((document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    fflush(stdout);
    return status;
}
