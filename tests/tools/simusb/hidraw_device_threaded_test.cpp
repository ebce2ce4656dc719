// The emulated hidraw device seen through hidapi's hidraw back end: enumeration, open, the string
// getters, output and feature reports to the device and input reports from it, in the report layout
// of a ROM that takes commands in report 1 and data in report 2 and answers in reports 3 and 4.

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/usb/HidrawDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVendor = 0x1FC9, kProduct = 0x0130;

/// Vendor page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in, 4: 64 bytes in.
const Bytes kReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                 0x26, 0xFF, 0x00, 0x75, 0x08,                          //
                                 0x85, 0x01, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02,        //
                                 0x85, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02,  //
                                 0x85, 0x03, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02,        //
                                 0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};

/// Records what the host gives it; a command (report 1) is answered with a status (report 3) and
/// a reply (report 4) that carries the command's first byte; feature report 5 keeps what was set.
class Rom : public hxsim::HidrawBehaviour {
  public:
    long outputReport(hxsim::HidrawDevice& device, const uint8_t* report, size_t size) override {
        written.emplace_back(report, report + size);
        if (report[0] == 1) {
            device.sendInputLocked({3, 0x12, 0x34, 0x56, 0x78});
            Bytes reply(65, 0);
            reply[0] = 4;
            reply[1] = size > 1 ? report[1] : 0;
            device.sendInputLocked(reply);
        }
        return static_cast<long>(size);
    }
    long setFeature(hxsim::HidrawDevice&, const uint8_t* report, size_t size) override {
        if (report[0] != 5) return -EPIPE;
        feature.assign(report, report + size);
        return static_cast<long>(size);
    }
    long getFeature(hxsim::HidrawDevice&, uint8_t* report, size_t capacity) override {
        if (report[0] != 5 || feature.empty()) return -EPIPE;
        const size_t n = std::min(capacity, feature.size());
        std::copy_n(feature.begin(), n, report);
        return static_cast<long>(n);
    }

    std::vector<Bytes> written;  // guarded by the bus lock
    Bytes feature;
};

class HidrawBus : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bus_.create(&error)) << error;
        hxsim::HidrawConfig c;
        c.vendorId = kVendor;
        c.productId = kProduct;
        c.manufacturer = "Test maker";
        c.product = "Serial download ROM";
        c.serial = "ROM0001";
        c.reportDescriptor = kReportDescriptor;
        std::lock_guard<std::mutex> lock(bus_.mutex());
        device_ = std::make_unique<hxsim::HidrawDevice>(bus_, c, &rom_);
        ASSERT_TRUE(device_->plugIn(&error)) << error;
    }
    void TearDown() override {
        hid_exit();
        bus_.stop();  // before the device goes
        device_.reset();
    }
    std::vector<Bytes> written() {
        std::lock_guard<std::mutex> lock(bus_.mutex());
        return rom_.written;
    }

    Rom rom_;
    hxsim::UmockdevBus bus_;
    std::unique_ptr<hxsim::HidrawDevice> device_;
};

std::wstring text(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST_F(HidrawBus, HidapiEnumeratesAndOpensTheDevice) {
    ASSERT_EQ(0, hid_init());
    hid_device_info* list = hid_enumerate(kVendor, kProduct);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list->next);
    EXPECT_STREQ("/dev/hidraw0", list->path);
    EXPECT_EQ(text("ROM0001"), list->serial_number);
    EXPECT_EQ(text("Test maker"), list->manufacturer_string);
    EXPECT_EQ(text("Serial download ROM"), list->product_string);
    EXPECT_EQ(0, list->interface_number);
    EXPECT_EQ(0xFF00, list->usage_page);
    EXPECT_EQ(1, list->usage);
    hid_free_enumeration(list);
    EXPECT_EQ(nullptr, hid_enumerate(kVendor, kProduct + 1));

    hid_device* h = hid_open(kVendor, kProduct, nullptr);
    ASSERT_NE(nullptr, h);
    wchar_t s[64] = {};
    ASSERT_EQ(0, hid_get_manufacturer_string(h, s, 64));
    EXPECT_EQ(text("Test maker"), s);
    ASSERT_EQ(0, hid_get_serial_number_string(h, s, 64));
    EXPECT_EQ(text("ROM0001"), s);
    hid_close(h);
}

TEST_F(HidrawBus, ReportsGoBothWays) {
    ASSERT_EQ(0, hid_init());
    hid_device* h = hid_open(kVendor, kProduct, nullptr);
    ASSERT_NE(nullptr, h);
    uint8_t in[1100];
    EXPECT_EQ(0, hid_read_timeout(h, in, sizeof in, 50));  // nothing sent yet

    Bytes command(17, 0);
    command[0] = 1;
    command[1] = 0x05;
    ASSERT_EQ(17, hid_write(h, command.data(), command.size()));
    ASSERT_EQ(5, hid_read_timeout(h, in, sizeof in, 2000));
    EXPECT_EQ((Bytes{3, 0x12, 0x34, 0x56, 0x78}), Bytes(in, in + 5));
    ASSERT_EQ(65, hid_read_timeout(h, in, sizeof in, 2000));
    EXPECT_EQ(4, in[0]);
    EXPECT_EQ(0x05, in[1]);

    Bytes data(1025, 0xA5);
    data[0] = 2;
    ASSERT_EQ(1025, hid_write(h, data.data(), data.size()));
    EXPECT_EQ((std::vector<Bytes>{command, data}), written());

    // A report the device sends unasked, from another thread; a read shorter than it is cut.
    device_->sendInput({4, 9, 9, 9});
    ASSERT_EQ(2, hid_read_timeout(h, in, 2, 2000));
    EXPECT_EQ((Bytes{4, 9}), Bytes(in, in + 2));
    EXPECT_EQ(0, hid_read_timeout(h, in, sizeof in, 50));

    const Bytes feature = {5, 1, 2, 3};
    EXPECT_EQ(4, hid_send_feature_report(h, feature.data(), feature.size()));
    uint8_t got[8] = {5};
    EXPECT_EQ(4, hid_get_feature_report(h, got, sizeof got));
    EXPECT_EQ(feature, Bytes(got, got + 4));
    got[0] = 6;
    EXPECT_EQ(-1, hid_get_feature_report(h, got, sizeof got));  // no such report: refused
    hid_close(h);
}

}  // namespace
