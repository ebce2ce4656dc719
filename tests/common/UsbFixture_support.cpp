// The scripted USB bus of the transport tests: devices on the emulated bus answered by the scripted
// behaviour (tools/sim/usb/ScriptedUsb.h), and the helpers that run a test under the preload.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "UsbFixture.h"
#include "common/vProtocol.h"
#include "tools/sim/usb/ScriptedUsb.h"
#include "tools/sim/usb/UmockdevBus.h"
#include "tools/sim/usb/UsbTestbed.h"

namespace usbfixture {

namespace {

using hxsim::usbfs::put16;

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

hxsim::ScriptedKind kindOf(In in) {
    switch (in) {
        case In::Data:
            return hxsim::ScriptedKind::Data;
        case In::Empty:
            return hxsim::ScriptedKind::Empty;
        case In::Stall:
            return hxsim::ScriptedKind::Stall;
        case In::IoError:
            break;
    }
    return hxsim::ScriptedKind::IoError;
}

}  // namespace

struct Bus::Impl {
    hxsim::UmockdevBus bus;
    std::vector<std::unique_ptr<hxsim::ScriptedUsb>> scripts;
    std::vector<std::unique_ptr<hxsim::UsbfsDevice>> devices;
    std::map<uint32_t, std::unique_ptr<hxsim::ScriptedNode>> nodeScripts;
    std::vector<std::unique_ptr<hxsim::KernelNode>> nodes;

    ~Impl() {
        bus.stop();  // the worker lets go of the devices before they go
        nodes.clear();
        devices.clear();
    }

    bool start(const std::vector<Device>& list, const std::vector<uint32_t>& kernelNodes,
               std::string* error) {
        if (!bus.create(error)) return false;
        std::lock_guard<std::mutex> lock(bus.mutex());
        for (size_t i = 0; i < list.size(); i++) {
            const Device& d = list[i];
            scripts.push_back(
                std::make_unique<hxsim::ScriptedUsb>(bus, kEndpointIn, kEndpointOut, d.claimErrno));
            hxsim::UsbfsDeviceConfig c;
            c.address = static_cast<int>(i) + 2;
            c.sysPath = "/devices/pci0000:00/usb1/1-" + std::to_string(c.address);
            c.deviceDescriptor = deviceDescriptor(d);
            c.configuration = configurationDescriptor(d);
            c.strings = {"Helixport", "Test hub", d.serial};
            c.speed = 480;
            devices.push_back(std::make_unique<hxsim::UsbfsDevice>(bus, c, scripts.back().get()));
            hxsim::UsbfsDevice& device = *devices.back();
            scripts.back()->attachLocked(&device);
            if (!device.plugIn(error)) return false;
            if (d.denyOpen) chmod((bus.rootDir() + device.devNode()).c_str(), 0);
        }
        for (uint32_t serial : kernelNodes) {
            char path[64];
            snprintf(path, sizeof path, HELIXPORT_KERNEL_NODE_FORMAT, serial);
            auto& script = nodeScripts[serial];
            script = std::make_unique<hxsim::ScriptedNode>(bus);
            nodes.push_back(std::make_unique<hxsim::KernelNode>(bus, path, script.get()));
            if (!nodes.back()->plugIn(error)) return false;
        }
        return true;
    }

    hxsim::ScriptedNode* node(uint32_t serial) {
        auto it = nodeScripts.find(serial);
        return it == nodeScripts.end() ? nullptr : it->second.get();
    }
};

Bus::Bus() : impl_(std::make_unique<Impl>()) {}
Bus::~Bus() = default;

bool Bus::start(const std::vector<Device>& devices, const std::vector<uint32_t>& kernelNodes,
                std::string* error) {
    return impl_->start(devices, kernelNodes, error);
}

void Bus::scriptIn(size_t index, const std::vector<InAnswer>& answers) {
    std::vector<hxsim::ScriptedAnswer> script;
    for (const InAnswer& a : answers) script.push_back({kindOf(a.kind), a.bytes});
    impl_->scripts.at(index)->answerIn(script);
}

void Bus::stallOutOnce(size_t index) {
    impl_->scripts.at(index)->faultOut(hxsim::ScriptedKind::Stall);
}

std::string Bus::written(size_t index) const {
    return impl_->scripts.at(index)->written();
}

std::vector<uint8_t> Bus::clearedHalts(size_t index) const {
    return impl_->scripts.at(index)->clearedHalts();
}

int Bus::opens(size_t index) const {
    return impl_->scripts.at(index)->opens();
}

int Bus::bulkTransfers(size_t index) const {
    return impl_->scripts.at(index)->transfers();
}

std::string Bus::nodeWritten(uint32_t serial) const {
    hxsim::ScriptedNode* n = impl_->node(serial);
    return n ? n->written() : std::string();
}

void Bus::feedNode(uint32_t serial, const std::string& bytes) {
    if (hxsim::ScriptedNode* n = impl_->node(serial)) n->feed(bytes);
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

#if defined(__SANITIZE_THREAD__)
// The transport tests run in the TSan pass. GLib, GIO and umockdev's library are not instrumented:
// their reference counts and queues hand data between umockdev's worker and the test's threads
// through atomics that TSan cannot see, so their own calls are ignored; the devices' and the tests'
// accesses stay checked, and the bus stops its worker's use of them before they go. The preload
// library's calls stay seen: its lock orders libusb's threads around the emulated device. libusb:
// see libusb.tsan.supp beside this file (the free of a synchronous transfer).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libumockdev.so.0\n"
           "race:libusb_free_transfer\n";
}
#endif
