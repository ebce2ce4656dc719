// Firmware downloads, build lists and the device token, from the update server and the local store.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/Updater.h"
#include "common/vDirectory.h"
#include "report/Log.h"
#include "updater/BirdFile.h"
#include "updater/DecimalNumber.h"
#include "updater/HTTPRequest.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterStore.h"
#include "updater/base64.h"

namespace {

/// 1 when the server lists build for the device.
int _valid_build(uint32_t serial, uint32_t build, const char* serverUrl, std::string* failure = nullptr) {
    // Fetches the device's whole build list and turns each entry's key into a number with
    // build_number_from_text, returning 1 at the first one equal to build. A failed request and an
    // unlisted build both give 0; only failure, which is passed through to GetBuildList, can hold
    // a cause.
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl, failure)) return 0;
    for (const auto& entry : builds) {
        if (build_number_from_text(entry.first) == build) return 1;
    }
    return 0;
}

/// Prints text at the error level and, on a line of its own, the cause when it is known.
void _server_error(UpdaterDisplayInterface& display, const std::string& text, const std::string& failure) {
    display.message(UpdaterDisplayInterface::Error, "%s", text.c_str());
    // The cause line is skipped when failure is empty, so callers may pass a string that nothing
    // has filled.
    if (!failure.empty()) display.message(UpdaterDisplayInterface::Error, "Cause: %s", failure.c_str());
}

/// Pings the update server; says so when it does not answer.
bool _server_answers(UpdaterDisplayInterface& display, const std::string& url) {
    std::string failure;
    // Nothing is printed on success; on failure the URL is shown, then any cause that ping
    // reported.
    if (UpdateServerRequest::ping(url.c_str(), &failure)) return true;
    _server_error(display, "Server request failed for " + url, failure);
    return false;
}

/// Pings the server, then runs request (given where to put a time limit's text); prints "Failed to
/// retrieve <what> for %08X" when the request fails. True when both succeeded.
template <typename Request>
bool _ask_server(UpdaterDisplayInterface& display, const std::string& url, const char* what, uint32_t serial,
                 Request request) {
    // The ping comes first, so an unreachable server is reported as such rather than as a failed
    // retrieval of what.
    if (!_server_answers(display, url)) return false;
    std::string failure;
    if (request(&failure)) return true;
    // The fixed text, what and the eight hex digits of serial share 64 bytes; snprintf cuts a
    // longer what short instead of writing past the buffer.
    char text[64];
    snprintf(text, sizeof text, "Failed to retrieve %s for %08X", what, serial);
    _server_error(display, text, failure);
    return false;
}

}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string build, bool overrideValidation, bool noCal) {
    // An empty build means the server's current build. Any other text that parse_decimal_u32
    // rejects stops here with an error.
    const std::optional<uint32_t> given = parse_decimal_u32(build);
    if (!build.empty() && !given) {
        display.message(UpdaterDisplayInterface::Error, "Build number '%s' must be an number", build.c_str());
        return 0;
    }
    // For an empty build this stays 0 until the server's build is read further down.
    uint32_t buildNumber = given.value_or(0);
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::Error, "Serial Number must be non-zero");
        return 0;
    }
    // The server is checked before the store is opened, so no store entry is created for a device
    // while the server is unreachable.
    if (!_server_answers(display, serverUrl)) return 0;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeRoot, "Download_Firmware");
    if (!store) return 0;
    UpdaterStoreItem item;
    // A device with no store entry gets one now, because the downloaded file is written into that
    // entry.
    if (!store->FindDevice(serial, &item)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store->AddDevice(serial);
        } catch (const std::runtime_error& e) {
            display.message(UpdaterDisplayInterface::Error,
                            "Could not create directory for storing BIRD file");
            std::string cause = e.what();
            // rfind at position 0 is a prefix test: the store's own "UpdaterStore: " prefix is
            // removed so the cause reads as plain text.
            if (cause.rfind("UpdaterStore: ", 0) == 0) cause.erase(0, strlen("UpdaterStore: "));
            display.message(UpdaterDisplayInterface::Error, "Cause: %s", cause.c_str());
            return 0;
        }
    }

    std::string buildText, versionText, failure;
    // QueryBuild is asked even when a build was given, because GetBuild below needs its version
    // text.
    if (!UpdateServerRequest::QueryBuild(serial, buildText, versionText, serverUrl.c_str(), &failure)) {
        _server_error(display, "No build information for device", failure);
        return 0;
    }
    // Only an empty build takes the server's build; a given number is kept even when the server
    // names a different one.
    if (build.empty()) buildNumber = build_number_from_text(buildText);

    display.message(UpdaterDisplayInterface::Info, "Retrieving build %u", buildNumber);
    if (!overrideValidation) {
        display.message(UpdaterDisplayInterface::Info, "Validating build %u with server", buildNumber);
        // Validation fetches the build list again and refuses a build the server does not list.
        // overrideValidation lets an unlisted build be requested anyway.
        if (_valid_build(serial, buildNumber, serverUrl.c_str(), &failure) == 0) {
            _server_error(display, "No valid build " + std::to_string(buildNumber), failure);
            return 0;
        }
        display.message(UpdaterDisplayInterface::Info, "Build %u is valid", buildNumber);
    } else {
        display.message(UpdaterDisplayInterface::Info, "Override specified, skipping validation of build %u",
                        buildNumber);
    }

    // The transfer runs on a worker while this thread animates the spinner, one frame per 100 ms.
    std::string payload;
    // GetBuild takes the build as text, so the number, given or the server's, is turned back into
    // decimal. The same text also names the stored file.
    std::string decimalBuild = std::to_string(buildNumber);
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    HTTPProgress progress;
    // The lambda captures by reference, so payload, failure, progress and the other locals must
    // outlive the worker. The join below guarantees this before any of them leaves scope.
    std::thread worker([&] {
        done.set_value(UpdateServerRequest::GetBuild(serial, versionText.c_str(), decimalBuild.c_str(),
                                                     payload, serverUrl.c_str(), noCal, &failure, &progress));
    });
    display.update_spinner(true, "Downloading");
    // After each 100 ms without a result, the transfer display is redrawn from progress, which the
    // worker updates while this thread reads it.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        display.update_transfer(progress.received, progress.expected, "Downloading");
    }
    display.update_spinner(false, "Downloading");
    // set_value is the worker's last step, so once the result is ready, join returns promptly.
    bool ok = result.get();
    worker.join();
    // A failed download is reported but does not return here. An empty payload stops at the next
    // check, and a non-empty one is still decoded and checked.
    if (!ok) _server_error(display, "Download failed", failure);

    if (payload.empty()) {
        display.message(UpdaterDisplayInterface::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    unsigned int size = 0;
    // The server sends the file base64-encoded. The decoded buffer is released with free on every
    // path that follows.
    unsigned char* data = base64_decode(reinterpret_cast<const unsigned char*>(payload.data()),
                                        static_cast<unsigned int>(payload.size()), &size);
    if (data == nullptr || size == 0) {
        free(data);
        display.message(UpdaterDisplayInterface::Error,
                        "Build %u from the server did not decode; nothing was stored", buildNumber);
        return 0;
    }
    // The payload is checked where it lies, under a hidden name, before it replaces anything: the
    // store keeps its files and LATEST_DOWNLOAD when the server sent something else.
    std::string fileName = decimalBuild + ".bird";
    // The leading dot hides the pending file. For example, build 1234 is first written as
    // .1234.bird.download and becomes 1234.bird only after it passes CheckFor.
    std::string pending = "." + fileName + ".download";
    vErr written = item.WriteFile(pending.c_str(), data, size);
    free(data);
    if (written != vErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to write file with %d", written);
        return 0;
    }
    const std::string pendingPath = BuildPath(item.path.c_str(), item.name.c_str(), pending.c_str(), nullptr);
    // Both paths share the entry's path and name, so the rename below changes only the file name.
    const std::string finalPath = BuildPath(item.path.c_str(), item.name.c_str(), fileName.c_str(), nullptr);
    std::string problem;
    // CheckFor is given the expected build and serial, so a file for another build or device is
    // rejected and its pending copy unlinked.
    if (!BirdFile::CheckFor(pendingPath.c_str(), buildNumber, serial, &problem)) {
        unlink(pendingPath.c_str());
        display.message(UpdaterDisplayInterface::Error,
                        "Build %u from the server is not usable for %08X (%s); nothing was stored",
                        buildNumber, serial, problem.c_str());
        return 0;
    }
    // On POSIX, rename replaces an existing file of the same name in one step, so an earlier
    // 1234.bird is never left half overwritten.
    if (rename(pendingPath.c_str(), finalPath.c_str()) != 0) {
        unlink(pendingPath.c_str());
        display.message(UpdaterDisplayInterface::Error, "Failed to write file with %d", vErrIO);
        return 0;
    }
    // The settings are recorded only after the file is in place, so LATEST_DOWNLOAD never names a
    // file that failed its check.
    item.settings.Add("LATEST_DOWNLOAD", fileName.c_str());
    item.settings.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeText().c_str());
    if (!item.settings.Save(nullptr)) {
        // The file is there, but a later -U without -b would not know it is the latest download.
        display.message(UpdaterDisplayInterface::Error,
                        "Build %u was saved to %s, but the settings of %08X could not be recorded: cannot "
                        "write %s (%s). Check that the store folder is writable and has room.",
                        buildNumber, finalPath.c_str(), serial, item.settings.Filename().c_str(),
                        strerror(errno));
        return 0;
    }
    display.message(UpdaterDisplayInterface::Info, "Saved build %u to %s (%u bytes)", buildNumber,
                    finalPath.c_str(), size);
    // The stored build number is the result; every failure path returns 0.
    return buildNumber;
}

uint32_t Updater::Download_Firmware(Fingerprint fp, std::string build, bool overrideValidation) {
    // A build that build_number_from_text reads as 0, such as an empty string, is replaced by the
    // default build the server gives for this fingerprint.
    uint32_t buildNumber = build_number_from_text(build);
    unsigned int serial = 0;
    unsigned int defaultBuild = 0;
    std::string failure;
    // The four fingerprint words identify the module to the server, which answers with its serial
    // and default build.
    if (!UpdateServerRequest::GetRecoveryInfo(fp.words, &serial, &defaultBuild, serverUrl.c_str(),
                                              &failure)) {
        _server_error(display, "Failed to retrieve recovery information from Veltrane update server",
                      failure);
        return 0;
    }
    if (buildNumber == 0) buildNumber = defaultBuild;
    // The build is passed on as decimal text, so the serial overload treats it as given and keeps
    // it after its QueryBuild. noCal is passed as false.
    return Download_Firmware(serial, std::to_string(buildNumber), overrideValidation, false);
}

BuildList Updater::Get_BuildList(uint32_t serial, bool* ok) {
    BuildList builds;
    // The lambda fills builds in place and hands its failure slot to GetBuildList, so _ask_server
    // can print the cause.
    const bool answered = _ask_server(display, serverUrl, "builds", serial, [&](std::string* failure) {
        return UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str(), failure);
    });
    // ok is optional. A caller that passes null judges by the returned list alone, which stays
    // empty when the ping fails.
    if (ok != nullptr) *ok = answered;
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial, bool* ok) {
    std::string token;
    // Same pattern as Get_BuildList: the token stays empty when the ping fails, and *ok reports
    // whether both steps succeeded.
    const bool answered = _ask_server(display, serverUrl, "jwt", serial, [&](std::string* failure) {
        return UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str(), failure);
    });
    if (ok != nullptr) *ok = answered;
    return token;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial, bool* ok) {
    BuildList builds;
    // ok stays false until the device's store directory has been read; an unreadable store or
    // directory returns an empty list.
    if (ok != nullptr) *ok = false;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeRoot, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    if (!store->FindLocalBuilds(serial, items)) {
        display.message(UpdaterDisplayInterface::Error, "Could not read the store directory of %08X in %s",
                        serial, storeRoot.c_str());
        return builds;
    }
    if (ok != nullptr) *ok = true;
    for (const UpdaterStoreItem& item : items) {
        // The key is the name up to ".bird", so 1234.bird gives 1234. A name without ".bird" is
        // kept whole, because find returns npos and substr then takes the rest.
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        std::string file = BuildPath(item.path.c_str(), item.name.c_str(), nullptr);
        // A file that fails IsValid or VerifyFile is not loaded but is still listed, with an empty
        // version.
        if (item.IsValid() && BirdFile::VerifyFile(file.c_str())) {
            // A file that passes the header check but does not load is listed without a version.
            try {
                BirdFile bird(file.c_str());
                version = bird.GetVersion();
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", file.c_str());
            } catch (const std::exception& e) {
                Log::log(DEBUG_Updater, "Could not load birdfile %s: %s\n", file.c_str(), e.what());
            }
        } else {
            Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", file.c_str());
        }
        builds.emplace(key, version);
    }
    return builds;
}
