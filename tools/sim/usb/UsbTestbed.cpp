#include "tools/sim/usb/UsbTestbed.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "common/vProtocol.h"
#include "tools/sim/usb/Usbfs.h"

namespace hxsim {

namespace {

constexpr uint8_t kEndpointOut = 0x02;  // deliberately not the IN number with bit 7 cleared
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint16_t kMaxPacket = 64;
constexpr size_t kMaxQueuedOutput = 64 * 1024;  // what a module may emit before a host reads it
// An empty reap (or node read) is answered late: after 1 ms for the first few since the last
// activity (a request/reply exchange goes on), then after a delay that doubles up to 50 ms (an idle
// reader wakes a few times a second). While a reap waits, the client's other requests on that
// descriptor wait too: umockdev serves one request per descriptor at a time.
constexpr int kQuickIdleAnswers = 8;
constexpr int kIdleAnswerMaxMs = 50;
constexpr int kTakeRetryMs = 20;
constexpr int kTakeRetries = 15;  // how long a handle waits for a closed holder to be seen gone
constexpr int kSweepMs = 100;
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
constexpr const char* kManufacturer = "Veltrane";

using usbfs::hexString;
using usbfs::put16;
using usbfs::stringDescriptor;
using usbfs::Urb;

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

/// The module's device descriptor followed by its one configuration, as sysfs "descriptors" holds
/// them.
std::vector<uint8_t> deviceDescriptor(const UsbModule& m) {
    std::vector<uint8_t> d = {18, 1};
    put16(d, 0x0200);  // USB 2.0
    d.insert(d.end(), {0, 0, 0, 64});
    put16(d, HELIXPORT_VENDOR_ID);
    put16(d, m.productId);
    put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product, serial strings; one configuration
    return d;
}

std::vector<uint8_t> configurationDescriptor(const UsbModule& m) {
    const uint8_t linkInterface = m.extraInterfaceFirst ? 1 : 0;
    std::vector<uint8_t> body;
    if (m.extraInterfaceFirst) body.insert(body.end(), {9, 4, 0, 0, 0, 0xFF, 0x00, 0x00, 0});
    body.insert(body.end(), {9, 4, linkInterface, 0, 2, HELIXPORT_USB_CLASS, HELIXPORT_USB_SUBCLASS,
                             HELIXPORT_USB_PROTOCOL, 0});
    for (uint8_t address : {kEndpointOut, kEndpointIn}) {
        body.insert(body.end(), {7, 5, address, 0x02});  // bulk
        put16(body, kMaxPacket);
        body.push_back(0);
    }
    std::vector<uint8_t> c = {9, 2};
    put16(c, static_cast<uint16_t>(9 + body.size()));
    c.insert(c.end(), {static_cast<uint8_t>(linkInterface + 1), 1, 0, 0x80, 50});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

/// Answer to a standard GET_DESCRIPTOR request; empty when the device would stall.
std::vector<uint8_t> descriptorFor(const UsbModule& m, uint8_t type, uint8_t index) {
    switch (type) {
        case 1:
            return deviceDescriptor(m);
        case 2:
            return index == 0 ? configurationDescriptor(m) : std::vector<uint8_t>{};
        case 3: {
            char product[40];
            snprintf(product, sizeof product, "Helixport module %02X", m.productId & 0xFF);
            switch (index) {
                case 0:
                    return {4, 3, 0x09, 0x04};  // English (US)
                case 1:
                    return stringDescriptor(kManufacturer);
                case 2:
                    return stringDescriptor(product);
                case 3:
                    return stringDescriptor(m.serial);
            }
            return {};
        }
    }
    return {};
}

/// Why the serial string cannot be a device's (null when it can): the device's sysfs record holds it
/// on one line.
const char* serialProblem(const std::string& serial) {
    if (serial.size() > 31) return "serial string too long";
    for (char ch : serial) {
        if (ch < 0x20 || ch > 0x7E || ch == '\\') return "serial string not printable";
    }
    return nullptr;
}

bool parseSerial(const std::string& serial, uint32_t* value) {
    if (serial.empty() || serial.size() > 8) return false;
    char* end = nullptr;
    unsigned long v = strtoul(serial.c_str(), &end, 16);
    if (*end != '\0') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

struct UsbTestbed::Impl {
    struct Module;

    /// One appearance of a module on the bus; a re-enumeration makes a new one.
    struct Instance {
        Module* module = nullptr;
        UsbModule config;  // the module's identity at this plug-in
        int address = 0;
        std::string devNode;  // /dev/bus/usb/001/NNN
        std::string sysPath;
        bool gone = false;
    };

    /// One open file descriptor of a client: on a usbfs node or on the kernel-driver node.
    struct Conn {
        Module* module = nullptr;
        Instance* instance = nullptr;  // usbfs only
        UMockdevIoctlClient* client = nullptr;
        bool node = false;
        bool refused = false;  // node opened while busy: reads and writes fail with EBUSY
        bool nodeGone = false;
        bool owner = false;  // holds the link (claimed interface, or the open node)
        std::set<unsigned> claimed;
        std::deque<Urb> pendingIn;  // bulk IN URBs waiting for module bytes
        std::deque<Urb> completed;  // ready to be reaped
        // A parked request: a reap with nothing to reap, or a node read with nothing to read.
        bool parked = false;
        UMockdevIoctlData* parkedArg = nullptr;
        GSource* timer = nullptr;
        int idleAnswers = 0;      // empty answers since the last activity
        bool justReaped = false;  // the last reap gave an URB
        int takeWaits = 0;        // retries of a request that waits for the link
    };

    struct Module {
        size_t index = 0;
        UsbModule config;
        std::shared_ptr<Instance> current;  // null while off the bus
        std::deque<uint8_t> output;         // module bytes not yet handed to the host
        Conn* owner = nullptr;
        bool busy = false;
        bool haltIn = false, haltOut = false;
        unsigned failIn = 0, failOut = 0;
        /// A kernel node made for one serial number; kept when the module comes back with another.
        struct Node {
            std::string target;  // the pty behind the node
            int slave = -1;      // ours, for the exclusive flag
        };
        std::string nodePath;               // /dev/helixport.XXXXXXXX, empty while there is none
        std::map<std::string, Node> nodes;  // by path: every node made for the module
        Node* node() { return nodePath.empty() ? nullptr : &nodes[nodePath]; }
    };

    std::mutex mu;
    std::condition_variable presenceChanged;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* usbHandler = nullptr;
    UMockdevIoctlBase* nodeHandler = nullptr;
    std::vector<std::unique_ptr<Module>> modules;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Conn>> conns;
    std::map<std::string, std::shared_ptr<Instance>> byNode;  // every instance ever made
    GSource* sweep = nullptr;
    std::vector<LinkEndpoint*> lateDisconnects;  // closed holders found by takeLink, to be told
    int nextAddress = 2;
    bool stopping = false;

    ~Impl() { shutdown(); }

    // ---- set-up and presence ----

    bool start(const std::vector<UsbModule>& list, std::string* error) {
        std::vector<UsbModule> current = list;
        for (size_t i = 0; i < current.size(); ++i) {
            UsbModule& m = current[i];
            if (!m.endpoint) return setError(error, "module " + std::to_string(i) + ": no endpoint"), false;
            if (m.identity) std::tie(m.productId, m.serial) = m.identity();
            if (const char* problem = serialProblem(m.serial))
                return setError(error, "module " + std::to_string(i) + ": " + problem), false;
            uint32_t number = 0;
            if (m.kernelNode && !parseSerial(m.serial, &number))
                return setError(error, "module " + std::to_string(i) + ": kernel node needs a hex serial"),
                       false;
        }
        // umockdev announces added and removed devices ("add"/"remove" events, which a host's
        // hotplug monitor turns into its device list) only from a process that sees the testbed's
        // /sys through the preload; without them a long-lived libusb context never sees a module
        // leave or come back.
        if (!underUmockdevPreload())
            return setError(error, std::string(kPreloadLibrary) + " is not loaded in this process"), false;
        testbed = umockdev_testbed_new();
        if (!testbed) return setError(error, "cannot create the umockdev testbed"), false;
        usbHandler = umockdev_ioctl_base_new();
        nodeHandler = umockdev_ioctl_base_new();
        g_signal_connect(usbHandler, "handle-ioctl", G_CALLBACK(onUsbIoctl), this);
        g_signal_connect(usbHandler, "client-connected", G_CALLBACK(onUsbConnected), this);
        g_signal_connect(nodeHandler, "handle-read", G_CALLBACK(onNodeRead), this);
        g_signal_connect(nodeHandler, "handle-write", G_CALLBACK(onNodeWrite), this);
        g_signal_connect(nodeHandler, "handle-ioctl", G_CALLBACK(onNodeIoctl), this);
        g_signal_connect(nodeHandler, "client-connected", G_CALLBACK(onNodeConnected), this);

        {
            std::lock_guard<std::mutex> lock(mu);
            for (size_t i = 0; i < current.size(); ++i) {
                auto m = std::make_unique<Module>();
                m->index = i;
                m->config = current[i];
                m->busy = current[i].busy;
                modules.push_back(std::move(m));
            }
            for (auto& m : modules) {
                if (!plugIn(*m, error)) return false;
            }
        }
        // Only now hand out the callbacks (unlocked: a module may emit or leave the bus at once).
        for (auto& m : modules) {
            Module* mp = m.get();
            mp->config.endpoint->setOutput(
                [this, mp](const uint8_t* data, size_t size) { moduleOutput(*mp, data, size); });
            mp->config.endpoint->setPresence([this, mp](bool present) { modulePresence(*mp, present); });
        }
        return true;
    }

    void shutdown() {
        if (!testbed) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;  // from here on module output and presence changes are ignored
            for (auto& [client, conn] : conns) answerParked(*conn);
            if (sweep) g_source_destroy(sweep);
        }
        for (auto& m : modules) {
            m->config.endpoint->setOutput({});
            m->config.endpoint->setPresence({});
        }
        for (auto& m : modules) {
            for (auto& [path, node] : m->nodes) {
                if (node.slave >= 0) close(node.slave);
            }
        }
        g_object_unref(testbed);  // stops the worker, removes the directory
        testbed = nullptr;
        std::lock_guard<std::mutex> lock(mu);
        for (auto& [client, conn] : conns) {
            dropUrbs(*conn);
            g_signal_handlers_disconnect_by_data(conn->client, this);
            g_object_unref(conn->client);
        }
        conns.clear();
        if (sweep) g_source_unref(sweep);
        sweep = nullptr;
        g_object_unref(usbHandler);
        g_object_unref(nodeHandler);
    }

    /// Puts the module on the bus at a fresh address with its current identity (and its kernel
    /// node in /dev).
    bool plugIn(Module& m, std::string* error) {
        auto inst = std::make_shared<Instance>();
        inst->module = &m;
        inst->config = m.config;
        inst->address = allocateAddress();
        char node[64], sys[64];
        snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", inst->address);
        snprintf(sys, sizeof sys, "/devices/pci0000:00/0000:00:14.0/usb1/1-%zu", m.index + 1);
        inst->devNode = node;
        const UsbModule& c = inst->config;
        std::vector<uint8_t> descriptors = deviceDescriptor(c);
        std::vector<uint8_t> config = configurationDescriptor(c);
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        char text[2048];
        snprintf(text, sizeof text,
                 "P: %s\nN: bus/usb/001/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                 "E: DEVNAME=%s\nE: BUSNUM=001\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n"
                 "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\n"
                 "A: bNumConfigurations=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                 "A: serial=%s\\n\nA: manufacturer=%s\\n\nH: descriptors=%s\n",
                 sys, inst->address, node, inst->address, HELIXPORT_VENDOR_ID, c.productId, inst->address,
                 HELIXPORT_VENDOR_ID, c.productId, c.serial.c_str(), kManufacturer,
                 hexString(descriptors).c_str());
        if (!usbfs::addDevice(testbed, node, usbHandler, text, error)) return false;
        inst->sysPath = std::string("/sys") + sys;
        byNode[node] = inst;
        m.current = inst;
        m.haltIn = m.haltOut = false;
        m.output.clear();
        if (m.config.kernelNode && !addNode(m, error)) return false;
        presenceChanged.notify_all();
        return true;
    }

    /// Puts /dev/helixport.<serial> in place for the module's current serial number (none when
    /// that is not a hex number).
    bool addNode(Module& m, std::string* error) {
        uint32_t number = 0;
        m.nodePath.clear();
        if (!parseSerial(m.config.serial, &number)) return true;
        char node[64];
        snprintf(node, sizeof node, HELIXPORT_KERNEL_NODE_FORMAT, number);
        m.nodePath = node;
        auto known = m.nodes.find(m.nodePath);
        if (known != m.nodes.end()) {
            // Back after a restart: the same node again. umockdev cannot add a terminal device
            // twice, so the node's link to its pty is put back.
            if (symlink(known->second.target.c_str(), (root() + m.nodePath).c_str()) != 0) {
                setError(error, "cannot restore " + m.nodePath + ": " + strerror(errno));
                return false;
            }
            updateExclusive(m);
            return true;
        }
        std::string name = m.nodePath.substr(5);
        std::string text = "P: /devices/virtual/helixport/" + name + "\nN: " + name +
                           "\nE: SUBSYSTEM=tty\nE: DEVNAME=" + m.nodePath + "\n";
        if (!usbfs::addDevice(testbed, node, nodeHandler, text.c_str(), error)) return false;
        Module::Node& made = m.nodes[m.nodePath];
        char target[256];
        ssize_t length = readlink((root() + m.nodePath).c_str(), target, sizeof target - 1);
        if (length > 0) made.target.assign(target, length);
        int master = umockdev_testbed_get_dev_fd(testbed, node);  // owned by the testbed
        if (master >= 0) {
            // A driver node passes bytes unchanged: no echo, no line editing, no signal characters.
            struct termios tio;
            if (tcgetattr(master, &tio) == 0) {
                cfmakeraw(&tio);
                tcsetattr(master, TCSANOW, &tio);
            }
            char* slave = ptsname(master);
            // Raw system calls: in a process under the preload, libc's would come back to us.
            if (slave)
                made.slave =
                    static_cast<int>(syscall(SYS_openat, AT_FDCWD, slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
        }
        updateExclusive(m);
        return true;
    }

    std::string root() const { return usbfs::rootDir(testbed); }

    int allocateAddress() {
        for (int tries = 0; tries < 126; ++tries) {
            int a = nextAddress;
            nextAddress = nextAddress >= 127 ? 2 : nextAddress + 1;
            bool used = false;
            for (auto& m : modules) used = used || (m->current && m->current->address == a);
            if (!used) return a;
        }
        return 1;
    }

    /// The module left the bus (it restarts): every open handle sees the device gone.
    void unplug(Module& m) {
        std::shared_ptr<Instance> inst = m.current;
        if (!inst) return;
        inst->gone = true;
        m.current.reset();
        m.owner = nullptr;
        m.output.clear();
        for (auto& [client, conn] : conns) {
            if (conn->module != &m) continue;
            if (conn->node) {
                conn->nodeGone = true;
            } else if (conn->instance == inst.get()) {
                failPendingIn(*conn, -ESHUTDOWN);
            }
            conn->owner = false;
            answerParked(*conn);
        }
        umockdev_testbed_uevent(testbed, inst->sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, inst->sysPath.c_str());
        umockdev_testbed_detach_ioctl(testbed, inst->devNode.c_str(), nullptr);
        unlink((root() + inst->devNode).c_str());
        if (!m.nodePath.empty()) unlink((root() + m.nodePath).c_str());
        presenceChanged.notify_all();
    }

    void modulePresence(Module& m, bool present) {
        // The identity is asked for before the lock: the module may hold its own lock when it
        // hands us output.
        std::pair<uint16_t, std::string> identity;
        if (present && m.config.identity) identity = m.config.identity();
        std::lock_guard<std::mutex> lock(mu);
        if (stopping || present == (m.current != nullptr)) return;
        if (present) {
            // A serial string the device record cannot hold keeps the previous one.
            if (m.config.identity && !serialProblem(identity.second))
                std::tie(m.config.productId, m.config.serial) = identity;
            plugIn(m, nullptr);
        } else {
            unplug(m);
        }
    }

    // ---- the module's output ----

    void moduleOutput(Module& m, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping || !m.current) return;  // a module off the bus has nobody to talk to
        m.output.insert(m.output.end(), data, data + size);
        if (m.output.size() > kMaxQueuedOutput)
            m.output.erase(m.output.begin(), m.output.end() - kMaxQueuedOutput);
        if (m.owner) deliver(*m.owner);
    }

    /// Hands queued module bytes to the owner's waiting IN URBs or its parked node read.
    void deliver(Conn& c) {
        Module& m = *c.module;
        if (c.node) {
            if (c.parked && !m.output.empty()) answerParked(c);
            return;
        }
        while (!c.pendingIn.empty() && !m.output.empty()) {
            Urb u = c.pendingIn.front();
            c.pendingIn.pop_front();
            size_t n = std::min<size_t>(m.output.size(), static_cast<size_t>(u.view()->buffer_length));
            std::copy_n(m.output.begin(), n, u.buffer->data);
            m.output.erase(m.output.begin(), m.output.begin() + n);
            finish(c, u, 0, static_cast<int>(n));
        }
    }

    /// Completes an URB (it becomes reapable) and answers a parked reap.
    void finish(Conn& c, Urb u, int status, int actual) {
        u.view()->status = status;
        u.view()->actual_length = actual;
        c.completed.push_back(u);
        c.idleAnswers = 0;
        if (c.parked) answerParked(c);
    }

    /// Completes c's waiting bulk IN URBs, oldest first, with `status`: all of them, or with a
    /// budget only as many as *budget allows (each one taken from it).
    void failPendingIn(Conn& c, int status, unsigned* budget = nullptr) {
        while (!c.pendingIn.empty() && (!budget || *budget > 0)) {
            Urb u = c.pendingIn.front();
            c.pendingIn.pop_front();
            if (budget) --*budget;
            finish(c, u, status, 0);
        }
    }

    // ---- parked requests ----

    void park(Conn& c, UMockdevIoctlData* arg, bool withTimer) {
        c.parked = true;
        c.parkedArg = arg ? static_cast<UMockdevIoctlData*>(g_object_ref(arg)) : nullptr;
        if (!withTimer) return;
        const int slow = c.idleAnswers - kQuickIdleAnswers;
        c.timer = g_timeout_source_new(slow < 0 ? 1 : std::min(1 << std::min(slow, 6), kIdleAnswerMaxMs));
        ++c.idleAnswers;
        auto* ctx = new std::pair<Impl*, Conn*>(this, &c);
        g_source_set_callback(
            c.timer,
            [](gpointer p) -> gboolean {
                auto* pc = static_cast<std::pair<Impl*, Conn*>*>(p);
                std::lock_guard<std::mutex> lock(pc->first->mu);
                Conn& conn = *pc->second;
                if (conn.parked && conn.timer == g_main_current_source()) pc->first->answerParked(conn);
                return G_SOURCE_REMOVE;
            },
            ctx, [](gpointer p) { delete static_cast<std::pair<Impl*, Conn*>*>(p); });
        g_source_attach(c.timer, g_main_context_get_thread_default());
    }

    void unpark(Conn& c) {
        if (c.timer) {
            g_source_destroy(c.timer);
            g_source_unref(c.timer);
            c.timer = nullptr;
        }
        if (c.parkedArg) g_object_unref(c.parkedArg);
        c.parkedArg = nullptr;
        c.parked = false;
    }

    /// Answers the parked request with whatever there is now (maybe nothing).
    void answerParked(Conn& c) {
        if (!c.parked) return;
        UMockdevIoctlData* arg =
            c.parkedArg ? static_cast<UMockdevIoctlData*>(g_object_ref(c.parkedArg)) : nullptr;
        unpark(c);
        if (c.node) {
            answerNodeRead(c);
        } else {
            answerReap(c, arg);
        }
        if (arg) g_object_unref(arg);
    }

    void answerReap(Conn& c, UMockdevIoctlData* arg) {
        if (!c.completed.empty()) {
            Urb u = c.completed.front();
            c.completed.pop_front();
            usbfs::completeReap(c.client, arg, u);
            c.justReaped = true;
            return;
        }
        umockdev_ioctl_client_complete(c.client, -1, c.instance->gone ? ENODEV : EAGAIN);
        c.justReaped = false;
    }

    void answerNodeRead(Conn& c) {
        Module& m = *c.module;
        if (c.nodeGone) {
            umockdev_ioctl_client_complete(c.client, -1, ENODEV);
            return;
        }
        UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(c.client);
        size_t n = std::min<size_t>(m.output.size(), static_cast<size_t>(buf->data_len));
        std::copy_n(m.output.begin(), n, buf->data);
        m.output.erase(m.output.begin(), m.output.begin() + n);
        umockdev_ioctl_client_complete(c.client, static_cast<glong>(n), 0);
    }

    void dropUrbs(Conn& c) {
        unpark(c);
        for (Urb& u : c.pendingIn) u.release();
        for (Urb& u : c.completed) u.release();
        c.pendingIn.clear();
        c.completed.clear();
    }

    // ---- ownership of the link ----

    /// The kernel node refuses opens (EBUSY) while the module is busy.
    void updateExclusive(Module& m) {
        Module::Node* node = m.node();
        if (!node || node->slave < 0) return;
        syscall(SYS_ioctl, node->slave, m.busy ? TIOCEXCL : TIOCNXCL);
    }

    /// Tells the module that a host holds its link now (after the closed holders that takeLink
    /// displaced heard they are gone). Releases the lock.
    void connectedNow(std::unique_lock<std::mutex>& lock, LinkEndpoint* endpoint) {
        std::vector<LinkEndpoint*> late;
        late.swap(lateDisconnects);
        lock.unlock();
        for (LinkEndpoint* e : late) e->hostConnected(false);
        endpoint->hostConnected(true);
    }

    enum class Take { Taken, Busy, Wait };

    /// Takes the link for a request of c. While another handle holds it, the request waits a
    /// moment before it is refused: a handle closed just before may not have been seen to go yet.
    Take tryTake(Conn& c) {
        if (takeLink(c)) {
            c.takeWaits = 0;
            return Take::Taken;
        }
        if (c.module->busy || !c.module->owner || c.takeWaits >= kTakeRetries) {
            c.takeWaits = 0;
            return Take::Busy;
        }
        ++c.takeWaits;
        return Take::Wait;
    }

    /// Runs the client's pending request again after a moment.
    void retryLater(UMockdevIoctlClient* client, gboolean (*handle)(Impl*, UMockdevIoctlClient*)) {
        struct Retry {
            Impl* impl;
            UMockdevIoctlClient* client;
            gboolean (*handle)(Impl*, UMockdevIoctlClient*);
        };
        GSource* source = g_timeout_source_new(kTakeRetryMs);
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                auto* r = static_cast<Retry*>(p);
                bool alive;
                {
                    std::lock_guard<std::mutex> lock(r->impl->mu);
                    alive = !r->impl->stopping && r->impl->conns.count(r->client);
                }
                if (alive) r->handle(r->impl, r->client);
                return G_SOURCE_REMOVE;
            },
            new Retry{this, static_cast<UMockdevIoctlClient*>(g_object_ref(client)), handle},
            [](gpointer p) {
                auto* r = static_cast<Retry*>(p);
                g_object_unref(r->client);
                delete r;
            });
        g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
    }

    /// Takes the link for c; false when it is busy or held by another handle.
    bool takeLink(Conn& c) {
        Module& m = *c.module;
        if (m.owner && m.owner != &c && !umockdev_ioctl_client_get_connected(m.owner->client)) {
            // The holder closed its descriptor; the sweep will tell the module.
            m.owner->owner = false;
            m.owner = nullptr;
            if (!stopping) lateDisconnects.push_back(m.config.endpoint);
        }
        if (m.busy || (m.owner && m.owner != &c)) return false;
        if (m.owner == &c) return true;
        m.owner = &c;
        c.owner = true;
        m.output.clear();
        updateExclusive(m);
        return true;
    }

    /// Gives the link up; true when c held it (the module is to hear of it).
    bool dropLink(Conn& c) {
        Module& m = *c.module;
        if (!c.owner) return false;
        c.owner = false;
        if (m.owner == &c) {
            m.owner = nullptr;
            m.output.clear();
            updateExclusive(m);
        }
        return true;
    }

    // ---- usbfs ----

    static void onUsbConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mu);
        auto it = impl->byNode.find(umockdev_ioctl_client_get_devnode(client));
        if (it == impl->byNode.end()) return;
        auto conn = std::make_unique<Conn>();
        conn->module = it->second->module;
        conn->instance = it->second.get();
        conn->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        impl->conns[client] = std::move(conn);
        impl->watch(client);
    }

    /// Watches for the client closing its descriptor (its "connected" property turning false).
    /// umockdev 0.17 does not announce it, so a slow sweep looks as well, and a handle that wants
    /// a link held by another one checks at once.
    void watch(UMockdevIoctlClient* client) {
        g_signal_connect(client, "notify::connected", G_CALLBACK(onConnectedChanged), this);
        if (sweep) return;
        sweep = g_timeout_source_new(kSweepMs);
        g_source_set_callback(
            sweep,
            [](gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                std::vector<UMockdevIoctlClient*> closed;
                {
                    std::lock_guard<std::mutex> lock(impl->mu);
                    for (auto& [client, conn] : impl->conns) {
                        if (!umockdev_ioctl_client_get_connected(client)) closed.push_back(client);
                    }
                }
                for (auto* client : closed) vanished(client, impl);
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        g_source_attach(sweep, g_main_context_get_thread_default());
    }

    static void onConnectedChanged(GObject* object, GParamSpec*, gpointer self) {
        auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
        if (!umockdev_ioctl_client_get_connected(client)) vanished(client, self);
    }

    static void vanished(UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        bool tell = false;
        LinkEndpoint* endpoint = nullptr;
        {
            std::lock_guard<std::mutex> lock(impl->mu);
            auto it = impl->conns.find(client);
            if (it == impl->conns.end()) return;
            Conn& c = *it->second;
            tell = impl->dropLink(c) && !impl->stopping;
            endpoint = c.module->config.endpoint;
            impl->dropUrbs(c);
            g_signal_handlers_disconnect_by_data(c.client, impl);
            g_object_unref(c.client);
            impl->conns.erase(it);
        }
        if (tell) endpoint->hostConnected(false);
    }

    static gboolean onUsbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return usbIoctl(static_cast<Impl*>(self), client);
    }

    static gboolean usbIoctl(Impl* impl, UMockdevIoctlClient* client) { return impl->usbRequest(client); }

    gboolean usbRequest(UMockdevIoctlClient* client) {
        std::unique_lock<std::mutex> lock(mu);
        auto it = conns.find(client);
        if (it == conns.end()) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        Conn& c = *it->second;
        Module& m = *c.module;
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        auto done = [&](long result, int err) {
            umockdev_ioctl_client_complete(client, result, err);
            return TRUE;
        };
        const unsigned linkInterface = m.config.extraInterfaceFirst ? 1 : 0;

        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            if (c.parked) return done(-1, EBUSY);  // cannot happen: one request per handle at a time
            if (!c.completed.empty() || c.instance->gone || c.justReaped) {
                // libusb reaps until nothing is left: that first empty reap is answered at once.
                answerReap(c, arg);
            } else {
                park(c, arg, request == USBDEVFS_REAPURBNDELAY);
            }
            return TRUE;
        }
        if (c.instance->gone) return done(-1, ENODEV);

        switch (request) {
            case USBDEVFS_GET_CAPABILITIES:
                return usbfs::writeCapabilities(arg) ? done(0, 0) : done(-1, EFAULT);
            case USBDEVFS_CLAIMINTERFACE: {
                unsigned number = usbfs::argUnsigned(arg);
                if (number > linkInterface) return done(-1, ENOENT);
                if (c.claimed.count(number)) return done(0, 0);
                if (number == linkInterface) {
                    Take take = tryTake(c);
                    if (take == Take::Busy) return done(-1, EBUSY);
                    if (take == Take::Wait) return retryLater(client, usbIoctl), TRUE;
                }
                c.claimed.insert(number);
                done(0, 0);
                if (number == linkInterface) connectedNow(lock, m.config.endpoint);
                return TRUE;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                unsigned number = usbfs::argUnsigned(arg);
                if (!c.claimed.erase(number)) return done(-1, EINVAL);
                bool tell = number == linkInterface && dropLink(c);
                done(0, 0);
                if (!tell) return TRUE;
                LinkEndpoint* endpoint = m.config.endpoint;
                lock.unlock();
                endpoint->hostConnected(false);
                return TRUE;
            }
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP: {
                unsigned endpoint = usbfs::argUnsigned(arg);
                if (endpoint == kEndpointIn) {
                    m.haltIn = false;
                } else if (endpoint == kEndpointOut) {
                    m.haltOut = false;
                } else if ((endpoint & 0x7F) != 0) {
                    return done(-1, ENOENT);
                }
                return done(0, 0);
            }
            case USBDEVFS_SETCONFIGURATION:
                return usbfs::argUnsigned(arg) == 1 ? done(0, 0) : done(-1, EINVAL);
            case USBDEVFS_RESET:
                return done(0, 0);
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                return done(-1, ENODATA);  // no kernel driver holds an interface
            case USBDEVFS_DISCARDURB: {
                Urb urb;
                if (!usbfs::takeDiscarded(c.pendingIn, arg, &urb)) return done(-1, EINVAL);
                done(0, 0);
                finish(c, urb, -ENOENT, 0);
                return TRUE;
            }
            case USBDEVFS_SUBMITURB:
                return submit(c, arg, lock);
        }
        return done(-1, ENOTTY);
    }

    gboolean submit(Conn& c, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock) {
        Module& m = *c.module;
        Urb u;
        if (int err = usbfs::resolveSubmittedUrb(arg, &u)) {
            umockdev_ioctl_client_complete(c.client, -1, err);
            return TRUE;
        }
        usbdevfs_urb* v = u.view();
        c.idleAnswers = 0;
        const unsigned linkInterface = m.config.extraInterfaceFirst ? 1 : 0;

        if (v->type == USBDEVFS_URB_TYPE_CONTROL && (v->endpoint & 0x7F) == 0) {
            umockdev_ioctl_client_complete(c.client, 0, 0);
            control(c, u);
            return TRUE;
        }
        const bool bulk = v->type == USBDEVFS_URB_TYPE_BULK || v->type == USBDEVFS_URB_TYPE_INTERRUPT;
        if (!bulk || (v->endpoint != kEndpointIn && v->endpoint != kEndpointOut)) {
            u.release();
            umockdev_ioctl_client_complete(c.client, -1, ENOENT);
            return TRUE;
        }
        // The kernel claims an unclaimed interface for a handle that uses its endpoints.
        bool claimedNow = false;
        if (!c.claimed.count(linkInterface)) {
            Take take = tryTake(c);
            if (take != Take::Taken) {
                u.release();
                if (take == Take::Wait) return retryLater(c.client, usbIoctl), TRUE;
                umockdev_ioctl_client_complete(c.client, -1, EBUSY);
                return TRUE;
            }
            c.claimed.insert(linkInterface);
            claimedNow = true;
        }
        umockdev_ioctl_client_complete(c.client, 0, 0);
        LinkEndpoint* endpoint = m.config.endpoint;
        std::vector<uint8_t> bytes;
        if (v->endpoint == kEndpointIn) {
            if (m.haltIn) {
                finish(c, u, -EPIPE, 0);
            } else if (m.failIn > 0) {
                --m.failIn;
                finish(c, u, -EPROTO, 0);
            } else if (v->buffer_length == 0) {
                finish(c, u, 0, 0);
            } else {
                c.pendingIn.push_back(u);
                deliver(c);
            }
        } else if (m.haltOut) {
            finish(c, u, -EPIPE, 0);
        } else if (m.failOut > 0) {
            --m.failOut;
            finish(c, u, -EPROTO, 0);
        } else {
            if (u.buffer) bytes.assign(u.buffer->data, u.buffer->data + v->buffer_length);
            finish(c, u, 0, v->buffer_length);
        }
        if (claimedNow) connectedNow(lock, endpoint);
        if (lock.owns_lock()) lock.unlock();
        if (!bytes.empty()) endpoint->hostBytes(bytes.data(), bytes.size());
        return TRUE;
    }

    /// Standard requests on endpoint 0; anything else stalls.
    void control(Conn& c, Urb u) {
        usbdevfs_urb* v = u.view();
        if (v->buffer_length < 8) return finish(c, u, -EPIPE, 0);
        const uint8_t* setup = u.buffer->data;
        const uint8_t requestType = setup[0], request = setup[1];
        const uint16_t value = setup[2] | setup[3] << 8;
        const uint16_t length = setup[6] | setup[7] << 8;
        if (requestType == 0x80 && request == 6) {  // GET_DESCRIPTOR
            std::vector<uint8_t> d = descriptorFor(c.instance->config, value >> 8, value & 0xFF);
            if (d.empty()) return finish(c, u, -EPIPE, 0);
            size_t n = std::min<size_t>({d.size(), length, static_cast<size_t>(v->buffer_length - 8)});
            std::copy_n(d.begin(), n, u.buffer->data + 8);
            return finish(c, u, 0, static_cast<int>(n));
        }
        if (requestType == 0x80 && request == 0 && length >= 2 && v->buffer_length >= 10) {  // GET_STATUS
            u.buffer->data[8] = 0;
            u.buffer->data[9] = 0;
            return finish(c, u, 0, 2);
        }
        finish(c, u, -EPIPE, 0);
    }

    // ---- the kernel-driver node ----

    Module* moduleForNode(const char* devnode) {
        for (auto& m : modules) {
            if (m->config.kernelNode && m->nodePath == devnode) return m.get();
        }
        return nullptr;
    }

    static void onNodeConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::unique_lock<std::mutex> lock(impl->mu);
        LinkEndpoint* tell = nullptr;
        {
            Module* m = impl->moduleForNode(umockdev_ioctl_client_get_devnode(client));
            if (!m) return;
            auto conn = std::make_unique<Conn>();
            conn->module = m;
            conn->node = true;
            conn->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
            conn->nodeGone = !m->current;
            // An open that the busy node refused (or, for a privileged opener, one it should have
            // refused) never gets the link; otherwise the link is taken now or at the first use.
            conn->refused = m->busy;
            if (!conn->refused && !conn->nodeGone && impl->takeLink(*conn)) tell = m->config.endpoint;
            impl->conns[client] = std::move(conn);
            impl->watch(client);
        }
        if (tell) impl->connectedNow(lock, tell);
    }

    Conn* nodeConn(UMockdevIoctlClient* client) {
        auto it = conns.find(client);
        if (it == conns.end()) return nullptr;
        return it->second.get();
    }

    static gboolean onNodeRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return nodeRead(static_cast<Impl*>(self), client);
    }
    static gboolean onNodeWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return nodeWrite(static_cast<Impl*>(self), client);
    }
    static gboolean nodeRead(Impl* impl, UMockdevIoctlClient* client) {
        return nodeTransfer(impl, client, false);
    }
    static gboolean nodeWrite(Impl* impl, UMockdevIoctlClient* client) {
        return nodeTransfer(impl, client, true);
    }

    /// A read or write on the node: reads take one queued byte run (or wait a little and return
    /// 0 bytes), writes go to the module whole.
    static gboolean nodeTransfer(Impl* impl, UMockdevIoctlClient* client, bool write) {
        std::unique_lock<std::mutex> lock(impl->mu);
        Conn* c = impl->nodeConn(client);
        if (!c || c->nodeGone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (c->refused) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        }
        LinkEndpoint* endpoint = c->module->config.endpoint;
        bool tellConnected = false;
        if (!c->owner) {
            Take take = impl->tryTake(*c);
            if (take == Take::Wait) return impl->retryLater(client, write ? nodeWrite : nodeRead), TRUE;
            if (take == Take::Busy) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                return TRUE;
            }
            tellConnected = true;
        }
        c->idleAnswers = 0;
        std::vector<uint8_t> bytes;
        if (write) {
            UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(client);
            bytes.assign(buf->data, buf->data + buf->data_len);
            umockdev_ioctl_client_complete(client, static_cast<glong>(bytes.size()), 0);
        } else if (!c->module->output.empty()) {
            impl->answerNodeRead(*c);
        } else {
            impl->park(*c, nullptr, true);  // answered with data, or with 0 bytes after a while
        }
        if (tellConnected) impl->connectedNow(lock, endpoint);
        if (lock.owns_lock()) lock.unlock();
        if (!bytes.empty()) endpoint->hostBytes(bytes.data(), bytes.size());
        return TRUE;
    }

    static gboolean onNodeIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);  // the driver node has no ioctls
        return TRUE;
    }
};

UsbTestbed::UsbTestbed() : impl_(std::make_unique<Impl>()) {}
UsbTestbed::~UsbTestbed() = default;

bool UsbTestbed::start(const std::vector<UsbModule>& modules, std::string* error) {
    if (impl_->testbed) {
        setError(error, "testbed already started");
        return false;
    }
    return impl_->start(modules, error);
}

std::string UsbTestbed::rootDir() const {
    if (!impl_->testbed) return {};
    return impl_->root();
}

int UsbTestbed::deviceAddress(size_t module) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (module >= impl_->modules.size() || !impl_->modules[module]->current) return 0;
    return impl_->modules[module]->current->address;
}

bool UsbTestbed::waitPresence(size_t module, bool present, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (module >= impl_->modules.size()) return false;
    return impl_->presenceChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return (impl_->modules[module]->current != nullptr) == present;
    });
}

void UsbTestbed::stallEndpoint(size_t module, UsbDirection direction) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (module >= impl_->modules.size()) return;
    Impl::Module& m = *impl_->modules[module];
    if (direction == UsbDirection::Out) {
        m.haltOut = true;
        return;
    }
    m.haltIn = true;
    if (m.owner && !m.owner->node) {  // a waiting read sees the stall at once
        impl_->failPendingIn(*m.owner, -EPIPE);
    }
}

void UsbTestbed::failTransfers(size_t module, UsbDirection direction, unsigned count) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (module >= impl_->modules.size()) return;
    Impl::Module& m = *impl_->modules[module];
    (direction == UsbDirection::In ? m.failIn : m.failOut) = count;
    if (direction == UsbDirection::In && m.owner && !m.owner->node)
        impl_->failPendingIn(*m.owner, -EPROTO, &m.failIn);
}

void UsbTestbed::setBusy(size_t module, bool busy) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (module >= impl_->modules.size()) return;
    impl_->modules[module]->busy = busy;
    impl_->updateExclusive(*impl_->modules[module]);
}

namespace {

/// Prepends the preload library to LD_PRELOAD; lets ASan start behind it.
void setPreloadEnvironment() {
    const char* old = getenv("LD_PRELOAD");
    std::string value = kPreloadLibrary;
    if (old && *old) value += std::string(":") + old;
    setenv("LD_PRELOAD", value.c_str(), 1);
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
}

/// Without CAP_SYS_ADMIN the child sees a busy kernel node refuse its open with EBUSY, as the
/// driver does; nothing the tool does needs that capability.
void dropAdminCapability() {
    prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
}

}  // namespace

int UsbTestbed::runChild(char** command, std::string* error) {
    if (!impl_->testbed) {
        setError(error, "testbed not started");
        return -1;
    }
    if (!command || !command[0]) {
        setError(error, "no command to run");
        return -1;
    }
    const std::string root = rootDir();
    bool anyNode = false;
    for (auto& m : impl_->modules) anyNode = anyNode || m->config.kernelNode;
    struct sigaction ignore = {}, oldInt = {}, oldQuit = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);  // the child gets the terminal's signals; we clean up after it
    sigaction(SIGQUIT, &ignore, &oldQuit);
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        setenv("UMOCKDEV_DIR", root.c_str(), 1);
        setPreloadEnvironment();
        if (anyNode) dropAdminCapability();
        execvp(command[0], command);
        fprintf(stderr, "cannot run %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    int result = -1;
    if (pid < 0) {
        setError(error, std::string("fork: ") + strerror(errno));
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return result;
}

int runUnderUsbTestbed(const std::vector<UsbModule>& modules, char** command, std::string* error) {
    UsbTestbed testbed;
    if (!testbed.start(modules, error)) return -1;
    return testbed.runChild(command, error);
}

bool underUmockdevPreload() {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps))
        found = strstr(line, "libumockdev-preload.so") != nullptr;
    fclose(maps);
    return found;
}

bool reexecUnderUmockdevPreload(char** argv, std::string* error) {
    if (underUmockdevPreload()) return true;
    if (getenv("HXSIM_PRELOAD_TRIED")) {  // the exec happened and the library still is not there
        setError(error, std::string(kPreloadLibrary) + " did not load");
        return false;
    }
    setenv("HXSIM_PRELOAD_TRIED", "1", 1);
    setPreloadEnvironment();
    execv("/proc/self/exe", argv);
    setError(error, std::string("cannot re-execute under the umockdev preload: ") + strerror(errno));
    return false;
}

}  // namespace hxsim
