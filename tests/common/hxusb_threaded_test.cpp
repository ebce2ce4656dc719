// The USB transport against an emulated bus (umockdev): identification, open results, reads with
// their error tolerance, halt clearing, writes, and the kernel-driver node's precedence.

#include "common/hxusb_driver.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UsbFixture.h"
#include "common/discover.h"
#include "common/vProtocol.h"
#include "common/vStreamusb.h"

using usbfixture::Bus;
using usbfixture::Device;
using usbfixture::In;

namespace {

// Outside the preload, runPreloaded runs this one test again in a child under umockdev and returns
// true, so the body here ends. Only in the preloaded child is the bus built, and a failed start
// stops the test with its error.
#define START_BUS(bus, devices, nodes)                           \
    if (usbfixture::runPreloaded()) return;                      \
    Bus bus;                                                     \
    {                                                            \
        std::string error;                                       \
        ASSERT_TRUE(bus.start(devices, nodes, &error)) << error; \
    }

// A device with this serial string and product id; every other Device field keeps its default.
Device module(const std::string& serial, uint16_t product = 0x0013) {
    Device d;
    d.serial = serial;
    d.productId = product;
    return d;
}

/// A device record opened through libusb on the module with this serial string.
struct OpenDevice {
    hxusbDevice* device = hxusb_create_usb(true);
    vErr result;
    // The open result is stored, not asserted, so each test decides what it expects.
    explicit OpenDevice(const char* serial) { result = hxusb_open_helixport_device(device, serial); }
    ~OpenDevice() {
        // Only a device in Ready or Failed is closed. Closing one that is already closed answers
        // vErrMode, as the writes test shows.
        if (hxusb_get_state(device) == hxusbStateReady || hxusb_get_state(device) == hxusbStateFailed)
            hxusb_close_helixport_device(device);
        hxusb_destroy(&device);
    }
    // Reads one byte.
    vErr get(uint8_t* b) { return hxusb_get_from_device(device, b); }
    vErr write(const std::string& s) {
        return hxusb_write_to_device(device, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};

TEST(hxusb, ModuleIdentity) {
    struct Case {
        uint16_t vendor, product;
        bool module;
    } cases[] = {{HELIXPORT_VENDOR_ID, 0x0013, true},
                 {HELIXPORT_VENDOR_ID, 0x7FFF, true},
                 {HELIXPORT_VENDOR_ID, 0x8000, false},
                 {HELIXPORT_VENDOR_ID, 0x8001, false},
                 {0x1234, 0x0013, false}};
    // The cases mark the product bound: 0x7FFF is a module and 0x8000 is not. Any other vendor is
    // never a module.
    for (const Case& c : cases)
        EXPECT_EQ(is_helixport_device(c.vendor, c.product), c.module)
            << std::hex << c.vendor << ":" << c.product;
}

// Keeps every spec offered and counts each one.
bool collect(const linkSpec* spec, uint8_t* count, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *count = 1;
    return true;
}

TEST(hxusb, EnumerationPassesOnlyModulesWithEightCharacterSerials) {
    Device foreign = module("00000002");
    foreign.vendorId = 0x1234;
    Device second = module("CAFE0042", 0x0042);
    second.linkInterfaceSecond = true;
    // Only 0000ABCD and the second-interface CAFE0042 pass. Product 0x8001, a foreign vendor, 7-
    // and 9-character serials, and the non-hex 0000000G are all turned away.
    std::vector<Device> devices = {module("0000ABCD"),        module("00000001", 0x8001),  foreign,
                                   module("1234567", 0x0021), module("123456789", 0x7F42), second,
                                   module("0000000G", 0x0005)};
    START_BUS(bus, devices, {});
    std::vector<linkSpec> found;
    EXPECT_EQ(vDiscovery_EnumerateModules(linkTypeUSB, collect, &found, nullptr), 2);
    ASSERT_EQ(found.size(), 2u);
    std::sort(found.begin(), found.end(),
              [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
    EXPECT_EQ(found[0].type, linkTypeUSB);
    // The eight-character serial is read as hex, so 0000ABCD becomes 0xABCD. The model 0x13
    // matches product 0x0013.
    EXPECT_EQ(found[0].serialNumber, 0xABCDu);
    EXPECT_EQ(found[0].model, 0x13u);
    // USB specs leave module, router and routerSerialNumber at zero. ORing them together checks
    // all three at once.
    EXPECT_EQ(found[0].module | found[0].router | found[0].routerSerialNumber, 0u);
    EXPECT_EQ(found[1].serialNumber, 0xCAFE0042u);
    EXPECT_EQ(found[1].model, 0x42u);

    linkSpec* spec = vDiscovery_FindModule(linkTypeUSB, 0xCAFE0042, nullptr);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->model, 0x42u);
    vLinkSpec_Destroy(&spec);
    // The device with product 0x8001 is not a module, so a lookup by its serial finds nothing.
    EXPECT_EQ(vDiscovery_FindModule(linkTypeUSB, 0x00000001, nullptr), nullptr);
}

TEST(hxusb, OpenResults) {
    Device busy = module("0000B05E");
    busy.claimErrno = EBUSY;
    Device noInterface = module("00000C0F");
    noInterface.noLinkInterface = true;
    Device denied = module("0000DE01");
    denied.denyOpen = true;
    Device second = module("00000002");
    second.linkInterfaceSecond = true;
    // The extra parentheses stop the commas in the braced list from splitting the macro argument.
    START_BUS(bus, (std::vector<Device>{busy, noInterface, denied, second}), {});

    struct Case {
        const char* serial;
        vErr result;
        int state;
    } cases[] = {{"0000B05E", vErrBusy, hxusbStateClosed},
                 {"00000C0F", vErrConfiguration, hxusbStateClosed},
                 {"12345678", vErrNotFound, hxusbStateCreated},
                 {"00000002", vErrNone, hxusbStateReady}};
    for (const Case& c : cases) {
        OpenDevice d(c.serial);
        EXPECT_EQ(d.result, c.result) << c.serial;
        EXPECT_EQ(hxusb_get_state(d.device), c.state) << c.serial;
    }
    // The fixture set the denied device's node to mode 0. While the file-override capabilities are
    // held it would still open, so they are dropped for this call.
    usbfixture::withoutFileOverride([] {
        OpenDevice d("0000DE01");
        EXPECT_EQ(d.result, vErrPermission);
    });
    // The link interface is the second one: the write reaches its OUT endpoint.
    OpenDevice d("00000002");
    EXPECT_EQ(d.write("ok"), vErrNone);
    // Bus indexes follow the order the devices were passed in, so 3 is the fourth device, the one
    // with the link interface second.
    EXPECT_EQ(bus.written(3), "ok");
}

TEST(hxusb, ReadsAreBufferedAndEmptyOrStalledReadsAreNotReady) {
    START_BUS(bus, std::vector<Device>{module("0000ABCD")}, {});
    OpenDevice d("0000ABCD");
    ASSERT_EQ(d.result, vErrNone);
    // Each answer serves one IN transfer, in order.
    bus.scriptIn(0, {{In::Data, "hey"}, {In::Empty, ""}, {In::Stall, ""}, {In::Data, "!"}});
    std::string got;
    for (int i = 0; i < 3; i++) {
        uint8_t b = 0;
        ASSERT_EQ(d.get(&b), vErrNone);
        got.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(got, "hey");
    EXPECT_EQ(bus.bulkTransfers(0), 1);  // one transfer served three reads
    uint8_t b = 0;
    EXPECT_EQ(d.get(&b), vErrNotReady);  // empty packet
    EXPECT_EQ(d.get(&b), vErrNotReady);  // stall, cleared
    // The stall made the driver clear the halt on the IN endpoint, and only there.
    EXPECT_EQ(bus.clearedHalts(0), std::vector<uint8_t>{usbfixture::kEndpointIn});
    EXPECT_EQ(d.get(&b), vErrNone);
    EXPECT_EQ(b, '!');
}

TEST(hxusb, FourConsecutiveIOErrorsAreHiddenTheFifthFailsTheDevice) {
    START_BUS(bus, std::vector<Device>{module("0000ABCD")}, {});
    OpenDevice d("0000ABCD");
    ASSERT_EQ(d.result, vErrNone);
    // Four IO errors, used in parts below.
    std::vector<usbfixture::InAnswer> errors(4, {In::IoError, ""});
    // Three errors, a good read (the count starts again), then four more still hidden.
    bus.scriptIn(0, {errors.begin(), errors.begin() + 3});
    bus.scriptIn(0, {{In::Data, "x"}});
    bus.scriptIn(0, errors);
    // The fifth consecutive error comes right before data, and that data is never read.
    bus.scriptIn(0, {{In::IoError, ""}, {In::Data, "never"}});
    uint8_t b = 0x5A;
    for (int i = 0; i < 3; i++) EXPECT_EQ(d.get(&b), vErrNotReady);
    EXPECT_EQ(d.get(&b), vErrNone);
    EXPECT_EQ(b, 'x');
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d.get(&b), vErrNotReady) << i;  // hidden, and no byte delivered
        EXPECT_EQ(b, 'x');
        EXPECT_EQ(hxusb_get_state(d.device), hxusbStateReady);
    }
    // The fifth consecutive error is reported and marks the device Failed.
    EXPECT_EQ(d.get(&b), vErrIO);
    EXPECT_EQ(hxusb_get_state(d.device), hxusbStateFailed);
    int transfers = bus.bulkTransfers(0);
    EXPECT_EQ(d.get(&b), vErrIO);
    EXPECT_EQ(d.write("z"), vErrIO);
    EXPECT_EQ(bus.bulkTransfers(0), transfers);  // a failed device is not touched again
}

TEST(hxusb, WritesAreCutIntoChunksAndAStallIsCleared) {
    START_BUS(bus, std::vector<Device>{module("0000ABCD")}, {});
    OpenDevice d("0000ABCD");
    ASSERT_EQ(d.result, vErrNone);
    std::string data;
    // 120 bytes of distinct values, so any reordering between chunks would show.
    for (int i = 0; i < 120; i++) data.push_back(static_cast<char>(i));
    EXPECT_EQ(d.write(data), vErrNone);
    EXPECT_EQ(bus.written(0), data);
    // The 120 bytes took three bulk transfers.
    EXPECT_EQ(bus.bulkTransfers(0), 3);
    // The next OUT transfer answers with a stall once.
    bus.stallOutOnce(0);
    EXPECT_EQ(d.write("abc"), vErrNone);
    EXPECT_EQ(bus.written(0), data + "abc");  // sent once, after the halt was cleared
    EXPECT_EQ(bus.clearedHalts(0), std::vector<uint8_t>{usbfixture::kEndpointOut});
    EXPECT_EQ(hxusb_close_helixport_device(d.device), vErrNone);
    EXPECT_EQ(hxusb_get_state(d.device), hxusbStateClosed);
    // After close, reads and writes give vErrConnection, and a second close gives vErrMode.
    EXPECT_EQ(d.write("late"), vErrConnection);
    uint8_t b;
    EXPECT_EQ(d.get(&b), vErrConnection);
    EXPECT_EQ(hxusb_close_helixport_device(d.device), vErrMode);
}

TEST(vStreamUSB, KernelNodeTakesPrecedenceOverLibusb) {
    // Kernel node 0xABCD belongs to the same module as the libusb device 0000ABCD.
    START_BUS(bus, std::vector<Device>{module("0000ABCD")}, std::vector<uint32_t>{0xABCD});
    vStream* s = nullptr;
    ASSERT_EQ(vStream_CreateUSB(0xABCD, &s), vErrNone);
    EXPECT_EQ(vStream_WriteCString(s, "ping"), vErrNone);
    // WriteCString also sends the terminating NUL, which makes five bytes.
    EXPECT_EQ(bus.nodeWritten(0xABCD), std::string("ping\0", 5));
    bus.feedNode(0xABCD, "A");
    uint8_t b = 0;
    EXPECT_EQ(vStream_Read(s, &b, 1), vErrNone);
    EXPECT_EQ(b, 'A');
    // Nothing more was fed, so the next read is not ready.
    EXPECT_EQ(vStream_Read(s, &b, 1), vErrNotReady);
    EXPECT_EQ(vStream_Destroy(&s), vErrNone);
    EXPECT_EQ(bus.opens(0), 0);  // libusb never opened the device
}

TEST(vStreamUSB, LibusbStream) {
    START_BUS(bus, std::vector<Device>{module("0000ABCD")}, {});
    // Every failure clears the caller's pointer.
    for (uint32_t serial : {0u, 0x1234u}) {
        // Set to non-null first, so clearing the pointer on failure can be seen.
        vStream* s = reinterpret_cast<vStream*>(1);
        // Serial 0 is refused as a parameter error, and an unknown serial is not found.
        EXPECT_EQ(vStream_CreateUSB(serial, &s), serial == 0 ? vErrParam : vErrNotFound);
        EXPECT_EQ(s, nullptr) << serial;
    }
    vStream* s = nullptr;
    ASSERT_EQ(vStream_CreateUSB(0xABCD, &s), vErrNone);
    uint8_t b = 0;
    EXPECT_EQ(vStream_Read(s, &b, 1), vErrNotReady);  // the transfer timed out with nothing
    bus.scriptIn(0, {{In::Data, "pong"}});
    uint8_t in[4];
    // One scripted packet fills the whole four-byte read.
    ASSERT_EQ(vStream_Read(s, in, 4), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "pong");
    EXPECT_EQ(vStream_Write(s, reinterpret_cast<const uint8_t*>("q"), 1), vErrNone);
    // The single byte reaches the OUT endpoint of device 0.
    EXPECT_EQ(bus.written(0), "q");
    EXPECT_EQ(vStream_Destroy(&s), vErrNone);
}

}  // namespace
