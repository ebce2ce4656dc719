#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "UsbFixture.h"
#include "common/vProtocol.h"
#include "tools/sim/usb/UsbTestbed.h"
#include "tools/sim/usb/Usbfs.h"

namespace usbfixture {

namespace {

namespace usbfs = hxsim::usbfs;
using usbfs::put16;
using usbfs::stringDescriptor;
using usbfs::Urb;

// An empty reap is answered after this pause, so that libusb waiting for a transfer does not spin.
constexpr gulong kIdleReapMicroseconds = 2000;

std::vector<uint8_t> deviceDescriptor(const Device& d) {
    std::vector<uint8_t> v = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(v, d.vendorId != 0 ? d.vendorId : HELIXPORT_VENDOR_ID);
    put16(v, d.productId);
    v.insert(v.end(), {0x00, 0x01, 1, 2, 3, 1});
    return v;
}

std::vector<uint8_t> configurationDescriptor(const Device& d) {
    std::vector<uint8_t> body;
    uint8_t interfaces = 0;
    auto addInterface = [&](uint8_t subclass, uint8_t protocol, uint8_t out, uint8_t in) {
        body.insert(body.end(), {9, 4, interfaces++, 0, 2, 0xFF, subclass, protocol, 0});
        for (uint8_t address : {out, in}) {
            body.insert(body.end(), {7, 5, address, 0x02});
            put16(body, 64);
            body.push_back(0);
        }
    };
    // A vendor interface with endpoints of its own, which the link must not use.
    if (d.linkInterfaceSecond || d.noLinkInterface) addInterface(0x00, 0x00, 0x04, 0x83);
    if (!d.noLinkInterface)
        addInterface(HELIXPORT_USB_SUBCLASS, HELIXPORT_USB_PROTOCOL, kEndpointOut, kEndpointIn);
    std::vector<uint8_t> c = {9, 2};
    put16(c, static_cast<uint16_t>(9 + body.size()));
    c.insert(c.end(), {interfaces, 1, 0, 0x80, 50});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

}  // namespace

struct Bus::Impl {
    struct Dev {
        Device config;
        std::string node;
        std::deque<InAnswer> script;
        bool stallOut = false;
        std::string written;
        std::vector<uint8_t> halts;
        int opens = 0;
        int transfers = 0;
    };
    struct Client {
        Dev* dev = nullptr;
        std::deque<Urb> pendingIn;  // bulk IN transfers waiting for a scripted answer
        std::deque<Urb> completed;  // ready to be reaped
    };
    struct Node {
        uint32_t serial = 0;
        std::string path;
        std::string written;
        std::string toRead;
    };

    mutable std::mutex mu;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* usbHandler = nullptr;
    UMockdevIoctlBase* nodeHandler = nullptr;
    std::vector<std::unique_ptr<Dev>> devs;
    std::vector<std::unique_ptr<Node>> nodes;
    std::map<UMockdevIoctlClient*, Client> clients;

    ~Impl() {
        if (testbed != nullptr) g_object_unref(testbed);  // stops the worker, removes the directory
        for (auto& [client, c] : clients) {
            for (Urb& u : c.pendingIn) u.release();
            for (Urb& u : c.completed) u.release();
        }
        if (usbHandler != nullptr) g_object_unref(usbHandler);
        if (nodeHandler != nullptr) g_object_unref(nodeHandler);
    }

    Dev* devFor(const char* node) {
        for (auto& d : devs)
            if (d->node == node) return d.get();
        return nullptr;
    }
    Node* nodeFor(const char* path) {
        for (auto& n : nodes)
            if (n->path == path) return n.get();
        return nullptr;
    }

    static void finish(Client& c, Urb u, int status, int actual) {
        u.view()->status = status;
        u.view()->actual_length = actual;
        c.completed.push_back(u);
    }

    /// Answers waiting IN transfers from the device's script.
    static void deliver(Client& c) {
        Dev& d = *c.dev;
        while (!c.pendingIn.empty() && !d.script.empty()) {
            Urb u = c.pendingIn.front();
            c.pendingIn.pop_front();
            InAnswer a = d.script.front();
            d.script.pop_front();
            switch (a.kind) {
                case In::Data: {
                    size_t n = std::min<size_t>(a.bytes.size(), u.view()->buffer_length);
                    memcpy(u.buffer->data, a.bytes.data(), n);
                    finish(c, u, 0, static_cast<int>(n));
                    break;
                }
                case In::Empty:
                    finish(c, u, 0, 0);
                    break;
                case In::Stall:
                    finish(c, u, -EPIPE, 0);
                    break;
                case In::IoError:
                    finish(c, u, -EPROTO, 0);
                    break;
            }
        }
    }

    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mu);
        Dev* d = impl->devFor(umockdev_ioctl_client_get_devnode(client));
        if (d == nullptr) return;
        d->opens++;
        impl->clients[client].dev = d;
    }

    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mu);
        auto it = impl->clients.find(client);
        if (it == impl->clients.end()) return;
        for (Urb& u : it->second.pendingIn) u.release();
        for (Urb& u : it->second.completed) u.release();
        impl->clients.erase(it);
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->ioctl(client);
    }

    gboolean ioctl(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        auto done = [&](long result, int err) {
            umockdev_ioctl_client_complete(client, result, err);
            return TRUE;
        };
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (clients[client].completed.empty()) {
                    mu.unlock();
                    g_usleep(kIdleReapMicroseconds);
                    mu.lock();
                }
            }
            std::lock_guard<std::mutex> lock(mu);
            Client& c = clients[client];
            if (c.completed.empty()) return done(-1, EAGAIN);
            Urb u = c.completed.front();
            c.completed.pop_front();
            usbfs::completeReap(client, arg, u);
            return TRUE;
        }
        std::lock_guard<std::mutex> lock(mu);
        auto it = clients.find(client);
        if (it == clients.end()) return done(-1, ENODEV);
        Client& c = it->second;
        Dev& d = *c.dev;
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES:
                return usbfs::writeCapabilities(arg) ? done(0, 0) : done(-1, EFAULT);
            case USBDEVFS_CLAIMINTERFACE:
                usbfs::argUnsigned(arg);
                return d.config.claimErrno != 0 ? done(-1, d.config.claimErrno) : done(0, 0);
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_RESET:
                return done(0, 0);
            case USBDEVFS_CLEAR_HALT:
                d.halts.push_back(static_cast<uint8_t>(usbfs::argUnsigned(arg)));
                return done(0, 0);
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                return done(-1, ENODATA);
            case USBDEVFS_DISCARDURB: {
                Urb urb;
                if (!usbfs::takeDiscarded(c.pendingIn, arg, &urb)) return done(-1, EINVAL);
                finish(c, urb, -ENOENT, 0);
                return done(0, 0);
            }
            case USBDEVFS_SUBMITURB:
                return submit(c, client, arg);
        }
        return done(-1, ENOTTY);
    }

    gboolean submit(Client& c, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        Urb u;
        if (int err = usbfs::resolveSubmittedUrb(arg, &u)) {
            umockdev_ioctl_client_complete(client, -1, err);
            return TRUE;
        }
        usbdevfs_urb* v = u.view();
        Dev& d = *c.dev;
        if (v->type == USBDEVFS_URB_TYPE_CONTROL && (v->endpoint & 0x7F) == 0) {
            umockdev_ioctl_client_complete(client, 0, 0);
            control(c, u);
            return TRUE;
        }
        bool bulk = v->type == USBDEVFS_URB_TYPE_BULK || v->type == USBDEVFS_URB_TYPE_INTERRUPT;
        if (!bulk || (v->endpoint != kEndpointIn && v->endpoint != kEndpointOut)) {
            u.release();
            umockdev_ioctl_client_complete(client, -1, ENOENT);
            return TRUE;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        d.transfers++;
        if (v->endpoint == kEndpointIn) {
            c.pendingIn.push_back(u);
            deliver(c);
        } else if (d.stallOut) {
            d.stallOut = false;
            finish(c, u, -EPIPE, 0);
        } else {
            if (u.buffer != nullptr)
                d.written.append(reinterpret_cast<char*>(u.buffer->data), v->buffer_length);
            finish(c, u, 0, v->buffer_length);
        }
        return TRUE;
    }

    /// GET_DESCRIPTOR on endpoint 0; anything else stalls.
    void control(Client& c, Urb u) {
        usbdevfs_urb* v = u.view();
        if (v->buffer_length < 8) return finish(c, u, -EPIPE, 0);
        const uint8_t* setup = u.buffer->data;
        const uint16_t value = setup[2] | setup[3] << 8;
        const uint16_t length = setup[6] | setup[7] << 8;
        std::vector<uint8_t> answer;
        if (setup[0] == 0x80 && setup[1] == 6) {
            uint8_t type = value >> 8, index = value & 0xFF;
            if (type == 1) answer = deviceDescriptor(c.dev->config);
            if (type == 2 && index == 0) answer = configurationDescriptor(c.dev->config);
            if (type == 3 && index == 0) answer = {4, 3, 0x09, 0x04};
            if (type == 3 && index == 1) answer = stringDescriptor("Helixport");
            if (type == 3 && index == 2) answer = stringDescriptor("Test hub");
            if (type == 3 && index == 3) answer = stringDescriptor(c.dev->config.serial);
        }
        if (answer.empty()) return finish(c, u, -EPIPE, 0);
        size_t n = std::min<size_t>({answer.size(), length, static_cast<size_t>(v->buffer_length - 8)});
        memcpy(u.buffer->data + 8, answer.data(), n);
        finish(c, u, 0, static_cast<int>(n));
    }

    static gboolean onNodeRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mu);
        Node* n = impl->nodeFor(umockdev_ioctl_client_get_devnode(client));
        UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(client);
        size_t count = n != nullptr ? std::min<size_t>(n->toRead.size(), buf->data_len) : 0;
        if (count > 0) {
            memcpy(buf->data, n->toRead.data(), count);
            n->toRead.erase(0, count);
        }
        umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
        return TRUE;
    }

    static gboolean onNodeWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mu);
        Node* n = impl->nodeFor(umockdev_ioctl_client_get_devnode(client));
        UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(client);
        if (n == nullptr) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        n->written.append(reinterpret_cast<char*>(buf->data), buf->data_len);
        umockdev_ioctl_client_complete(client, static_cast<glong>(buf->data_len), 0);
        return TRUE;
    }

    static gboolean onNodeIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }

    bool start(const std::vector<Device>& list, const std::vector<uint32_t>& kernelNodes,
               std::string* error) {
        testbed = umockdev_testbed_new();
        usbHandler = umockdev_ioctl_base_new();
        nodeHandler = umockdev_ioctl_base_new();
        g_signal_connect(usbHandler, "handle-ioctl", G_CALLBACK(onIoctl), this);
        g_signal_connect(usbHandler, "client-connected", G_CALLBACK(onConnected), this);
        g_signal_connect(usbHandler, "client-vanished", G_CALLBACK(onVanished), this);
        g_signal_connect(nodeHandler, "handle-read", G_CALLBACK(onNodeRead), this);
        g_signal_connect(nodeHandler, "handle-write", G_CALLBACK(onNodeWrite), this);
        g_signal_connect(nodeHandler, "handle-ioctl", G_CALLBACK(onNodeIoctl), this);
        for (size_t i = 0; i < list.size(); i++) {
            auto d = std::make_unique<Dev>();
            d->config = list[i];
            int devnum = static_cast<int>(i) + 2;
            char node[64], record[4096];
            snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
            d->node = node;
            std::vector<uint8_t> descriptors = deviceDescriptor(d->config);
            std::vector<uint8_t> config = configurationDescriptor(d->config);
            descriptors.insert(descriptors.end(), config.begin(), config.end());
            snprintf(record, sizeof record,
                     "P: /devices/pci0000:00/usb1/1-%d\nN: bus/usb/001/%03d\nE: SUBSYSTEM=usb\n"
                     "E: DEVTYPE=usb_device\nE: DEVNAME=%s\nE: BUSNUM=001\nE: DEVNUM=%03d\n"
                     "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                     "A: bNumConfigurations=1\\n\nH: descriptors=%s\n",
                     devnum, devnum, node, devnum, devnum, usbfs::hexString(descriptors).c_str());
            if (!usbfs::addDevice(testbed, node, usbHandler, record, error)) return false;
            if (d->config.denyOpen) chmod((usbfs::rootDir(testbed) + node).c_str(), 0);
            std::lock_guard<std::mutex> lock(mu);
            devs.push_back(std::move(d));
        }
        for (uint32_t serial : kernelNodes) {
            auto n = std::make_unique<Node>();
            char path[64];
            snprintf(path, sizeof path, HELIXPORT_KERNEL_NODE_FORMAT, serial);
            n->serial = serial;
            n->path = path;
            std::string name = n->path.substr(5);
            const std::string record =
                "P: /devices/virtual/helixport/" + name + "\nN: " + name + "\nE: SUBSYSTEM=helixport\n";
            if (!usbfs::addDevice(testbed, path, nodeHandler, record.c_str(), error)) return false;
            std::lock_guard<std::mutex> lock(mu);
            nodes.push_back(std::move(n));
        }
        return true;
    }
};

Bus::Bus() : impl_(std::make_unique<Impl>()) {}
Bus::~Bus() = default;

bool Bus::start(const std::vector<Device>& devices, const std::vector<uint32_t>& kernelNodes,
                std::string* error) {
    return impl_->start(devices, kernelNodes, error);
}

void Bus::scriptIn(size_t index, const std::vector<InAnswer>& answers) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl::Dev& d = *impl_->devs.at(index);
    d.script.insert(d.script.end(), answers.begin(), answers.end());
    for (auto& [client, c] : impl_->clients)
        if (c.dev == &d) Impl::deliver(c);
}

void Bus::stallOutOnce(size_t index) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->devs.at(index)->stallOut = true;
}

std::string Bus::written(size_t index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->devs.at(index)->written;
}

std::vector<uint8_t> Bus::clearedHalts(size_t index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->devs.at(index)->halts;
}

int Bus::opens(size_t index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->devs.at(index)->opens;
}

int Bus::bulkTransfers(size_t index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->devs.at(index)->transfers;
}

std::string Bus::nodeWritten(uint32_t serial) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& n : impl_->nodes)
        if (n->serial == serial) return n->written;
    return {};
}

void Bus::feedNode(uint32_t serial, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& n : impl_->nodes)
        if (n->serial == serial) n->toRead += bytes;
}

bool runPreloaded() {
    if (hxsim::underUmockdevPreload()) return false;
    if (getenv("HXSIM_PRELOAD_TRIED") != nullptr) {  // re-run once already: never loop
        ADD_FAILURE() << "the umockdev preload library did not load";
        return true;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        char name[] = "usb-test";
        char brief[] = "--gtest_brief=1";
        char* argv[] = {name, filter.data(), brief, nullptr};
        std::string error;
        hxsim::reexecUnderUmockdevPreload(argv, &error);
        fprintf(stderr, "%s\n", error.c_str());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test under the umockdev preload failed (status " << status << ")";
    return true;
}

void withoutFileOverride(const std::function<void()>& fn) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {}, dropped[2] = {};
    syscall(SYS_capget, &header, saved);
    memcpy(dropped, saved, sizeof saved);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        dropped[cap / 32].effective &= ~(1u << (cap % 32));
    // Capabilities are per thread: only this thread loses the override.
    syscall(SYS_capset, &header, dropped);
    fn();
    syscall(SYS_capset, &header, saved);
}

}  // namespace usbfixture
