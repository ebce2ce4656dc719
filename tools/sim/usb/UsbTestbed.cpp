#include "tools/sim/usb/UsbTestbed.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "tools/sim/usb/ModuleLink.h"
#include "tools/sim/usb/Preload.h"
#include "tools/sim/usb/UmockdevBus.h"

namespace hxsim {

namespace {

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

/// The bus with its modules: their addresses and their coming and going.
struct UsbTestbed::Impl {
    UmockdevBus bus;
    std::vector<std::unique_ptr<ModuleLink>> modules;  // guarded by bus.mutex() after start()
    std::vector<std::unique_ptr<EmulatedNode>> nodes;  // other devices, kept until the bus stopped
    std::condition_variable presenceChanged;
    int nextAddress = 2;
    bool started = false;

    ~Impl() {
        if (!started) return;
        bus.stop();  // from here on module output and presence changes are ignored
        for (auto& m : modules) {
            m->config().endpoint->setOutput({});
            m->config().endpoint->setPresence({});
        }
        modules.clear();
        nodes.clear();
    }

    bool start(const std::vector<UsbModule>& list, std::string* error) {
        std::vector<UsbModule> current = list;
        for (size_t i = 0; i < current.size(); ++i) {
            UsbModule& m = current[i];
            const std::string which = "module " + std::to_string(i) + ": ";
            if (!m.endpoint) return setError(error, which + "no endpoint"), false;
            if (m.identity) std::tie(m.productId, m.serial) = m.identity();
            if (const char* problem = serialProblem(m.serial)) return setError(error, which + problem), false;
            uint32_t number = 0;
            if (m.kernelNode && !parseNodeSerial(m.serial, &number))
                return setError(error, which + "kernel node needs a hex serial"), false;
        }
        // umockdev announces added and removed devices ("add"/"remove" events, which a host's
        // hotplug monitor turns into its device list) only from a process that sees the testbed's
        // /sys through the preload; without them a long-lived libusb context never sees a module
        // leave or come back.
        if (!underUmockdevPreload())
            return setError(error, std::string(kPreloadLibrary) + " is not loaded in this process"), false;
        if (!bus.create(error)) return false;
        started = true;
        {
            std::lock_guard<std::mutex> lock(bus.mutex());
            for (size_t i = 0; i < current.size(); ++i)
                modules.push_back(std::make_unique<ModuleLink>(bus, i, current[i]));
            for (auto& m : modules) {
                if (m->config().absentAtStart) continue;
                if (!m->plugIn(allocateAddress(), error)) return false;
            }
        }
        // Only now hand out the callbacks (unlocked: a module may emit or leave the bus at once).
        for (auto& m : modules) {
            ModuleLink* link = m.get();
            link->config().endpoint->setOutput(
                [link](const uint8_t* data, size_t size) { link->output(data, size); });
            link->config().endpoint->setPresence(
                [this, link](bool present) { modulePresence(*link, present); });
        }
        return true;
    }

    int allocateAddress() {
        for (int tries = 0; tries < 126; ++tries) {
            int a = nextAddress;
            nextAddress = nextAddress >= 127 ? 2 : nextAddress + 1;
            bool used = false;
            for (auto& m : modules) used = used || m->address() == a;
            if (!used) return a;
        }
        return 1;
    }

    void modulePresence(ModuleLink& m, bool present) {
        // The identity is asked for before the lock: the module may hold its own lock when it
        // hands us output.
        std::pair<uint16_t, std::string> identity;
        if (present && m.config().identity) identity = m.config().identity();
        std::lock_guard<std::mutex> lock(bus.mutex());
        if (bus.stopping() || present == m.present()) return;
        if (present) {
            // A serial string the device record cannot hold keeps the previous one.
            if (m.config().identity && !serialProblem(identity.second))
                std::tie(m.config().productId, m.config().serial) = identity;
            m.plugIn(allocateAddress(), nullptr);
        } else {
            m.unplug();
        }
        presenceChanged.notify_all();
    }

    ModuleLink* module(size_t index) { return index < modules.size() ? modules[index].get() : nullptr; }
};

UsbTestbed::UsbTestbed() : impl_(std::make_unique<Impl>()) {}
UsbTestbed::~UsbTestbed() = default;

bool UsbTestbed::start(const std::vector<UsbModule>& modules, std::string* error) {
    if (impl_->started) {
        setError(error, "testbed already started");
        return false;
    }
    return impl_->start(modules, error);
}

std::string UsbTestbed::rootDir() const {
    return impl_->bus.rootDir();
}

bool UsbTestbed::addNode(const NodeMaker& make, std::string* error) {
    if (!impl_->started) {
        setError(error, "testbed not started");
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->bus.mutex());
    if (impl_->bus.stopping()) {
        setError(error, "the bus has stopped");
        return false;
    }
    std::unique_ptr<EmulatedNode> node = make(impl_->bus, error);
    if (!node) return false;
    impl_->nodes.push_back(std::move(node));
    return true;
}

int UsbTestbed::deviceAddress(size_t module) const {
    std::lock_guard<std::mutex> lock(impl_->bus.mutex());
    ModuleLink* m = impl_->module(module);
    return m ? m->address() : 0;
}

bool UsbTestbed::waitPresence(size_t module, bool present, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(impl_->bus.mutex());
    ModuleLink* m = impl_->module(module);
    if (!m) return false;
    return impl_->presenceChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                           [&] { return m->present() == present; });
}

void UsbTestbed::stallEndpoint(size_t module, UsbDirection direction) {
    std::lock_guard<std::mutex> lock(impl_->bus.mutex());
    if (ModuleLink* m = impl_->module(module)) m->stall(direction);
}

void UsbTestbed::failTransfers(size_t module, UsbDirection direction, unsigned count) {
    std::lock_guard<std::mutex> lock(impl_->bus.mutex());
    if (ModuleLink* m = impl_->module(module)) m->failTransfers(direction, count);
}

void UsbTestbed::setBusy(size_t module, bool busy) {
    std::lock_guard<std::mutex> lock(impl_->bus.mutex());
    if (ModuleLink* m = impl_->module(module)) m->setBusy(busy);
}

int UsbTestbed::runChild(char** command, std::string* error) {
    if (!impl_->started) {
        setError(error, "testbed not started");
        return -1;
    }
    bool anyNode = false;
    for (auto& m : impl_->modules) anyNode = anyNode || m->config().kernelNode;
    return runPreloadedChild(command, rootDir(), anyNode, error);
}

int runUnderUsbTestbed(const std::vector<UsbModule>& modules, char** command, std::string* error) {
    UsbTestbed testbed;
    if (!testbed.start(modules, error)) return -1;
    return testbed.runChild(command, error);
}

}  // namespace hxsim
