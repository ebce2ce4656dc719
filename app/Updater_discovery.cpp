// Discovery of the modules on USB and TCP/IP.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/Updater.h"
#include "app/UpdaterDevice.h"
#include "app/console/Log.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/discover.h"
#include "common/vDefs.h"

using Veltrane::Helixport::Module;
using Veltrane::Helixport::SystemClass;

namespace {

/// Modules read at the same time: a module that accepts and never answers costs its time-outs
/// (about 4 s) on one worker only.
constexpr size_t kReadWorkers = 8;
/// No module read starts later than this after the replies are in; the ones left are listed as not
/// read (vErrTimeout). With the 2 s reply window and one read's own time-outs this bounds -D.
constexpr auto kReadBudget = std::chrono::seconds(20);
/// How often the progress line is redrawn while modules are read.
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);

/// The list being gathered and the display that shows how many modules were found so far.
struct Gathering {
    DeviceList list;
    UpdaterDisplayInterface* display = nullptr;
};

bool _gather_device(const linkSpec* spec, uint8_t* counted, void* ref) {
    auto* gathering = static_cast<Gathering*>(ref);
    const bool goOn = _discovered_device(spec, counted, &gathering->list);
    char label[64];
    snprintf(label, sizeof label, "Searching: %zu found", gathering->list.size());
    gathering->display->update_spinner(true, label);
    return goOn;
}

/// One place a module answers at (a USB device, or an IP address and port) and the rows that name it.
struct Endpoint {
    std::vector<size_t> rows;
    std::unique_ptr<Module> module;
    vErr setup = vErrNone;  ///< _disableEther's result
};

/// Connects once to the endpoint's module and fills its rows: a row whose serial number is the
/// module's own gets the module's build and version; any other row names a module that is not there
/// (vErrNotFound). Runs on a worker thread: it touches only these rows and this module.
void _read_endpoint(DeviceList& list, Endpoint& endpoint) {
    DeviceInfo read = list[endpoint.rows.front()];
    Module& module = *endpoint.module;
    vErr err = endpoint.setup;
    uint32_t serial = 0;
    if (err == vErrNone) err = module.connectFromSpec(read.spec);
    if (err == vErrNone) {
        SystemClass system;
        system.init(&module, 0);
        err = system.getSerialNumber(&serial);
    }
    vErr versionErr = vErrNone;
    const bool anyMatch = std::any_of(endpoint.rows.begin(), endpoint.rows.end(),
                                      [&](size_t row) { return list[row].spec.serialNumber == serial; });
    if (err == vErrNone && anyMatch) {
        read.build = _get_build_number(module);
        versionErr = _get_version(module, read);
    }
    module.disconnect();
    for (size_t row : endpoint.rows) {
        DeviceInfo& device = list[row];
        if (err != vErrNone) {
            device.error = err;
        } else if (device.spec.serialNumber != serial) {
            Log::log(DEBUG_Updater, "Discovery: the reply for %08X named a module that is %08X\n",
                     device.spec.serialNumber, serial);
            device.error = vErrNotFound;
        } else {
            device.spec.module = read.spec.module;
            device.spec.router = read.spec.router;
            device.build = read.build;
            device.major = read.major;
            device.minor = read.minor;
            device.patch = read.patch;
            device.error = versionErr;
        }
    }
}

/// One row per serial number: of the replies that named one serial number at different endpoints,
/// the first whose module was read without error, else the first.
DeviceList _one_row_per_serial(const DeviceList& list) {
    DeviceList rows;
    for (const DeviceInfo& device : list) {
        auto same = std::find_if(rows.begin(), rows.end(), [&](const DeviceInfo& kept) {
            return kept.spec.serialNumber == device.spec.serialNumber;
        });
        if (same == rows.end())
            rows.push_back(device);
        else if (same->error != vErrNone && device.error == vErrNone)
            *same = device;
    }
    return rows;
}

}  // namespace

DeviceList Updater::Discover_Devices(linkType type) {
    Gathering gathering;
    gathering.display = &display;
    display.update_spinner(true, "Searching: 0 found");
    const linkType both[] = {linkTypeUSB, linkTypeTCPIP};
    for (linkType transport : both) {
        if (type != linkTypeInvalid && transport != type) continue;
        vDiscovery_EnumerateModules(transport, _gather_device, &gathering, UPDATER_DISCOVERY_INTERFACE);
    }
    display.update_spinner(false, nullptr);
    // Modules on USB that this user may not open are not listed: say why and what gives access.
    if (type == linkTypeInvalid || type == linkTypeUSB) _report_denied_usb_devices(display);
    DeviceList& list = gathering.list;

    // Rows that name one endpoint are read through one connection.
    std::vector<Endpoint> endpoints;
    for (size_t row = 0; row < list.size(); ++row) {
        list[row].modelName = vDefs_GetModelName(static_cast<int>(list[row].spec.model));
        auto same = std::find_if(endpoints.begin(), endpoints.end(), [&](const Endpoint& e) {
            return _same_endpoint(list[e.rows.front()].spec, list[row].spec);
        });
        if (same != endpoints.end()) {
            same->rows.push_back(row);
            continue;
        }
        Endpoint endpoint;
        endpoint.rows.push_back(row);
        endpoint.module = std::make_unique<Module>(2, 0);
        // A module that cannot be opened directly is not read: it keeps the reason.
        endpoint.setup = _disableEther(*endpoint.module, display);
        endpoints.push_back(std::move(endpoint));
    }
    if (endpoints.empty()) return list;

    const auto deadline = std::chrono::steady_clock::now() + kReadBudget;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable changed;
    size_t finished = 0;  // guarded by lock
    auto worker = [&] {
        for (size_t i = next++; i < endpoints.size(); i = next++) {
            if (std::chrono::steady_clock::now() < deadline) {
                _read_endpoint(list, endpoints[i]);
            } else {
                for (size_t row : endpoints[i].rows) list[row].error = vErrTimeout;
            }
            std::lock_guard<std::mutex> hold(lock);
            ++finished;
            changed.notify_one();
        }
    };
    std::vector<std::thread> workers;
    for (size_t n = 0; n < std::min(kReadWorkers, endpoints.size()); ++n) workers.emplace_back(worker);
    for (size_t done = 0; done < endpoints.size();) {
        char label[64];
        snprintf(label, sizeof label, "Reading %zu of %zu", done, endpoints.size());
        display.update_progress(static_cast<double>(done) / static_cast<double>(endpoints.size()), label);
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, kProgressPeriod, [&] { return finished != done; });
        done = finished;
    }
    for (std::thread& t : workers) t.join();
    display.display_progress(false);
    return _one_row_per_serial(list);
}
