/*
 * A smoke test of the emulated bus: one module whose endpoint echoes every host write is started
 * on a testbed, libusb lists exactly one device, and its string descriptor at index 3 is read.
 * Five bytes written to bulk OUT come back once on bulk IN, and a second read times out. main
 * re-executes the binary under the umockdev preload before gtest runs.
 */
#include <gtest/gtest.h>
#include <libusb.h>
#include <stdio.h>

#include "tools/sim/usb/UsbTestbed.h"

namespace {
class Echo : public hxsim::LinkEndpoint {
  public:
    void hostBytes(const uint8_t* d, size_t n) override {
        if (out) out(d, n);
    }
    void setOutput(Output o) override { out = o; }
    void setPresence(Presence p) override { presence = p; }
    void hostConnected(bool c) override { fprintf(stderr, "connected %d\n", c); }
    Output out;
    Presence presence;
};
}  // namespace

TEST(Smoke, Enumerate) {
    Echo echo;
    hxsim::UsbTestbed tb;
    std::string err;
    ASSERT_TRUE(tb.start({{0x13, "0000ABCD", &echo, true, false, false}}, &err)) << err;
    libusb_context* ctx = nullptr;
    ASSERT_EQ(0, libusb_init(&ctx));
    libusb_device** list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(1, n);
    libusb_device_handle* h;
    ASSERT_EQ(0, libusb_open(list[0], &h));
    unsigned char s[50];
    int r = libusb_get_string_descriptor_ascii(h, 3, s, sizeof s);
    // The serial given to start is 8 characters long, and that is the length returned.
    ASSERT_EQ(8, r);
    ASSERT_EQ(0, libusb_claim_interface(h, 0));
    int t = 0;
    unsigned char buf[800] = "hello";
    ASSERT_EQ(0, libusb_bulk_transfer(h, 0x02, buf, 5, &t, 50));
    ASSERT_EQ(0, libusb_bulk_transfer(h, 0x81, buf, 800, &t, 1000));
    ASSERT_EQ(5, t);
    // The echo produced the five bytes only once, so nothing is left for this read.
    ASSERT_EQ(LIBUSB_ERROR_TIMEOUT, libusb_bulk_transfer(h, 0x81, buf, 800, &t, 1000));
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// The re-exec has to succeed before gtest sees the arguments; when it fails, the reason goes to
// stderr and the exit status is 1.
int main(int argc, char** argv) {
    std::string error;
    if (!hxsim::reexecUnderUmockdevPreload(argv, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
