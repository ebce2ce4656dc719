// The scripted usbfs behaviour seen through raw libusb calls: expected frames release their
// answers, other bytes are recorded as unexpected, and queued faults fail transfers.

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/usb/ScriptedUsb.h"

namespace {

using hxsim::ScriptedKind;

// kIn is endpoint 1 with the IN bit set and kOut is endpoint 2; both match the endpoint
// descriptors in the configuration below and are the pair the ScriptedUsb is built with.
constexpr uint8_t kIn = 0x81, kOut = 0x02;

TEST(ScriptedUsb, ExpectedFramesReleaseAnswersAndFaultsFailTransfers) {
    hxsim::UmockdevBus bus;
    std::string error;
    ASSERT_TRUE(bus.create(&error)) << error;
    hxsim::ScriptedUsb script(bus, kIn, kOut);
    std::unique_ptr<hxsim::UsbfsDevice> device;
    {
        hxsim::UsbfsDeviceConfig c;
        c.sysPath = "/devices/usb1/1-1";
        c.deviceDescriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
        c.configuration = {9, 2, 32, 0, 1,    1, 0,  0x80, 50, 9, 4, 0,   0, 2,  0xFF, 0,
                           0, 0, 7,  5, kOut, 2, 64, 0,    0,  7, 5, kIn, 2, 64, 0,    0};
        // attachLocked and the construction run with the bus mutex held, and the lock is dropped
        // at the end of the block before any libusb call is made.
        std::lock_guard<std::mutex> lock(bus.mutex());
        device = std::make_unique<hxsim::UsbfsDevice>(bus, c, &script);
        script.attachLocked(device.get());
        ASSERT_TRUE(device->plugIn(&error)) << error;
    }
    // PING releases two answers in turn, the data PONG for the first IN transfer and a stall for
    // the next; BYE releases an I/O error.
    script.expect("PING", {{ScriptedKind::Data, "PONG"}, {ScriptedKind::Stall, ""}});
    script.expect("BYE", {{ScriptedKind::IoError, ""}});

    libusb_context* ctx = nullptr;
    ASSERT_EQ(0, libusb_init(&ctx));
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1234, 0x5678);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, libusb_claim_interface(h, 0));
    auto write = [&](std::string text) {
        int done = 0;
        return libusb_bulk_transfer(h, kOut, reinterpret_cast<uint8_t*>(text.data()),
                                    static_cast<int>(text.size()), &done, 500);
    };
    auto read = [&](int timeoutMs) {
        uint8_t buf[64];
        int done = 0;
        int r = libusb_bulk_transfer(h, kIn, buf, sizeof buf, &done, timeoutMs);
        return r != 0 ? "error " + std::to_string(r) : std::string(buf, buf + done);
    };

    // No frame has been written yet, so the IN transfer has nothing to take and times out.
    EXPECT_EQ("error " + std::to_string(LIBUSB_ERROR_TIMEOUT), read(50));  // nothing to answer yet
    EXPECT_EQ(0, write("PI"));
    // PI and NG together complete PING, which releases PONG; the trailing xx starts no scripted
    // frame and is recorded as unexpected.
    EXPECT_EQ(0, write("NGxx"));  // the frame may come in pieces; what follows it is not expected
    EXPECT_EQ("PONG", read(1000));
    // The second answer of PING is the stall, which libusb reports as a pipe error; the halt is
    // then cleared and recorded in clearedHalts.
    EXPECT_EQ("error " + std::to_string(LIBUSB_ERROR_PIPE), read(1000));
    EXPECT_EQ(0, libusb_clear_halt(h, kIn));
    EXPECT_EQ(0, write("BYE"));
    EXPECT_EQ("error " + std::to_string(LIBUSB_ERROR_IO), read(1000));
    // faultOut stalls the next OUT transfer, so lost fails and never reaches written(), which
    // stays PINGxxBYE.
    script.faultOut(ScriptedKind::Stall);
    EXPECT_EQ(LIBUSB_ERROR_PIPE, write("lost"));
    // answerIn queues an empty answer: the read succeeds with zero bytes rather than timing out.
    script.answerIn({{ScriptedKind::Empty, ""}});
    EXPECT_EQ("", read(1000));

    EXPECT_EQ("PINGxxBYE", script.written());
    EXPECT_EQ("xx", script.unexpected());
    EXPECT_EQ(std::vector<uint8_t>{kIn}, script.clearedHalts());
    EXPECT_EQ(1, script.opens());
    libusb_close(h);
    libusb_exit(ctx);
    bus.stop();  // before the device goes
}

}  // namespace
