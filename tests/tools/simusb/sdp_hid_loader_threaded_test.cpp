// The SDP loader over USB HID (hidapi's hidraw back end) against the serial download ROM on an
// emulated hidraw device: image write, jump, register reads, and the injected faults.

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/usb/SdpHidRom.h"
#include "updater/SDPLoader.h"

namespace {

using Bytes = std::vector<unsigned char>;

class HidSdp : public testing::Test {
  protected:
    void start(hxsdp::SdpFaults faults = {}) {
        hxsdp::SdpRomConfig config;
        config.hid = true;
        config.faults = faults;
        rom_ = std::make_unique<hxsdp::SdpRom>(config);
        hid_ = std::make_unique<hxsdp::HidRom>(rom_.get());
        hid_->onJump([this](uint32_t address) {
            std::lock_guard<std::mutex> lock(jumpLock_);
            jumped_ = address;
            jumpedCv_.notify_all();
        });
        std::string error;
        ASSERT_TRUE(bus_.create(&error)) << error;
        std::lock_guard<std::mutex> lock(bus_.mutex());
        device_ = hid_->plugIn(bus_, 0, &error);
        ASSERT_TRUE(device_) << error;
    }
    void TearDown() override {
        bus_.stop();  // before the device goes
        device_.reset();
    }
    static Bytes image(size_t size) {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i) b[i] = (unsigned char)(i * 11 + 5);
        return b;
    }

    hxsim::UmockdevBus bus_;
    std::unique_ptr<hxsdp::SdpRom> rom_;
    std::unique_ptr<hxsdp::HidRom> hid_;
    std::unique_ptr<hxsim::HidrawDevice> device_;
    /// The jump address once the ROM has jumped (and its device left the bus), else 0.
    uint32_t waitJump() {
        std::unique_lock<std::mutex> lock(jumpLock_);
        jumpedCv_.wait_for(lock, std::chrono::seconds(5), [this] { return jumped_ != 0; });
        return jumped_;
    }

    std::mutex jumpLock_;
    std::condition_variable jumpedCv_;
    uint32_t jumped_ = 0;
};

TEST_F(HidSdp, WritesJumpsAndReadsRegisters) {
    start();
    SDPLoader sdp;
    sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    ASSERT_EQ(sdp.init(), 0);
    const Bytes loader = image(2500);
    EXPECT_EQ(sdp.writeLoader(loader, 0x20000000), 0);
    unsigned long long fuses = 0;
    EXPECT_EQ(sdp.getFingerprint(fuses), 0);
    EXPECT_EQ(fuses, 0x010203040A0B0C0Dull);
    sdp.startLoader(0x20000400);
    EXPECT_EQ(waitJump(), 0x20000400u);
    hxsdp::Bytes memory;
    EXPECT_EQ(rom_->memoryImage(&memory), 0x20000000u);
    EXPECT_EQ(memory, loader);
    // The processor left the ROM: its device is off the bus, and the handle still open fails.
    EXPECT_EQ(hid_enumerate(0x1FC9, 0x0130), nullptr);
    unsigned long long again = 0;
    EXPECT_EQ(sdp.getFingerprint(again), 2);
    SDPLoader other;
    other.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    EXPECT_EQ(other.init(), 6);
}

struct HidFault {
    const char* fault;
    int write;
};

class HidSdpFault : public HidSdp, public testing::WithParamInterface<HidFault> {};

// One bus a process at a time: each fault in its own test.
TEST_P(HidSdpFault, WriteGivesTheFaultsResult) {
    hxsdp::SdpFaults faults;
    std::string error;
    ASSERT_TRUE(hxsdp::parseFault(GetParam().fault, &faults, &error)) << error;
    start(faults);
    SDPLoader sdp;
    sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    ASSERT_EQ(sdp.init(), 0);
    EXPECT_EQ(sdp.writeLoader(image(3000), 0x20000000), GetParam().write);
}

INSTANTIATE_TEST_SUITE_P(Faults, HidSdpFault,
                         testing::Values(HidFault{"no-answer", 2}, HidFault{"bad-status", 4}));

TEST_F(HidSdp, AbsentRomFailsInit) {
    std::string error;
    ASSERT_TRUE(bus_.create(&error)) << error;
    SDPLoader sdp;
    sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    EXPECT_EQ(sdp.init(), 6);
}

}  // namespace
