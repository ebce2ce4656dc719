// The upgrade command from the host's side: a loader pushed and started with LOAD, firmware written
// into the flash model, REBOOT, and the identity that flash gives the module afterwards.

#include <gtest/gtest.h>

#include "common/vError.h"
#include "sim_client_support.h"
#include "sim_upgrade_support.h"
#include "tools/sim/FirmwareImage.h"
#include "tools/sim/SimConfig.h"

using simtest::Bytes;
using simtest::Frame;
using simtest::uei;

using namespace simtest;

// A module with build 100 takes the loader, gets a build-200 image written to flash and, after
// REBOOT, reports that image's build, version and serial.
TEST(SimUpgrade, LoaderThenFirmwareThenRebootGivesTheIdentityInFlash) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(startConnected(
        s, {"--module", "serial=0A1B2C3D,build=100,version=2.15.3,tcp=127.0.0.1:0,restart-ms=50"}));
    ASSERT_EQ(s.c.sync(), 2);
    ASSERT_EQ(buildQuery(s.c), 100u);

    ASSERT_TRUE(loadLoader(s.c, s.port));
    // The simulator object is inspected directly, apart from the wire, to confirm the loader
    // state.
    EXPECT_TRUE(s.sim->modules()[0]->inLoader());
    EXPECT_EQ(buildQuery(s.c), 0u) << "the loader has no firmware build";
    EXPECT_EQ(getU32(s.c, 2, 9), 0x0A1B2C3Du) << "the loader keeps the serial number";

    const Bytes image = firmwareImage(200, hxsim::packVersion(2, 16, 1), 0x0A1B2C3D, 700);
    ASSERT_EQ(writeFirmware(s.c, image, hxfw::kImageBase), vErrNone);
    // Reading flash back must give the image byte for byte.
    EXPECT_EQ(s.sim->modules()[0]->readFlash(hxfw::kImageBase, uint32_t(image.size())), image);

    // REBOOT [5F 06] gets no reply; the link closing is the only sign it was taken.
    s.c.sendFrame(2, {0x5F, 6});
    ASSERT_TRUE(s.c.awaitClosed(1000)) << "REBOOT drops the link";
    ASSERT_TRUE(reconnect(s.c, s.port)) << "back on the same port";
    EXPECT_EQ(buildQuery(s.c), 200u);
    // Option 7 is compared with a fixed expected value after the reboot.
    EXPECT_EQ(getU32(s.c, 2, 7), 0x2F021001u);
    EXPECT_EQ(getU32(s.c, 2, 9), 0x0A1B2C3Du);
    EXPECT_FALSE(s.sim->modules()[0]->inLoader());
    // The USB serial string must match the serial that was patched into the image.
    EXPECT_EQ(s.sim->modules()[0]->usbSerial(), "0A1B2C3D") << "USB serial from the patched descriptor";
}

TEST(SimUpgrade, FlashWithoutAValidImageKeepsTheModuleInItsLoader) {
    Connected s;
    // With flash=empty the module starts in its loader, so it reports the unknown serial and
    // refuses measurements.
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=0A1B2C3D,flash=empty,tcp=127.0.0.1:0,restart-ms=50"}));
    ASSERT_EQ(s.c.sync(), 2);
    EXPECT_EQ(getU32(s.c, 2, 9), hxfw::kUnknownSerial);
    // The refusal is matched on the [3 12] prefix and carries 0x80 and vErrMode.
    auto refused = s.c.request(2, uei(3, 0x4C), {3, 12});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, (Bytes{3, 12, 0x80, vErrMode})) << "the loader has no measurements";

    // An image whose checksum does not match its bytes does not boot.
    Bytes image = firmwareImage(300, hxsim::packVersion(2, 16, 2), 0x0BADF00D, 100);
    // Flipping bit 0x40 of one payload byte breaks the image checksum; writeFirmware still
    // succeeds because SUM only checks the transfer.
    image[hxfw::kPayloadOffset + 3] ^= 0x40;
    ASSERT_EQ(writeFirmware(s.c, image, hxfw::kImageBase), vErrNone);
    s.c.sendFrame(2, {0x5F, 6});
    ASSERT_TRUE(s.c.awaitClosed(1000));
    ASSERT_TRUE(reconnect(s.c, s.port));
    EXPECT_TRUE(s.sim->modules()[0]->inLoader());
    EXPECT_EQ(getU32(s.c, 2, 9), hxfw::kUnknownSerial);

    // The sound image boots with the serial number patched into it.
    image[hxfw::kPayloadOffset + 3] ^= 0x40;
    ASSERT_EQ(writeFirmware(s.c, image, hxfw::kImageBase), vErrNone);
    s.c.sendFrame(2, {0x5F, 6});
    ASSERT_TRUE(s.c.awaitClosed(1000));
    ASSERT_TRUE(reconnect(s.c, s.port));
    // The serial now comes from the image's patch, 0x0BADF00D, not from the configured 0A1B2C3D.
    EXPECT_EQ(getU32(s.c, 2, 9), 0x0BADF00Du);
    EXPECT_EQ(buildQuery(s.c), 300u);
}

TEST(SimUpgrade, RefusalsCarryAStatus) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=21,tcp=127.0.0.1:0,restart-ms=50,heartbeat-ms=0"}));
    ASSERT_EQ(s.c.sync(), 2);
    // Firmware mode: a loader block must go to RAM, and WRITE belongs to the loader.
    auto p = prepare(s.c, 0, hxfw::kFlashBase);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload, (Bytes{0x5F, 7, vErrRange}));
    auto w = s.c.request(2, {0x5F, 5, 0, 26}, {0x5F, 7});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->payload, (Bytes{0x5F, 7, vErrMode}));
    // DATA before any PREPARE is answered with taken count 0.
    auto d = s.c.request(2, {0x5F, 1, 1, 2, 3}, {0x5F, 1});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, (Bytes{0x5F, 1, 0})) << "DATA before PREPARE is not taken";

    ASSERT_TRUE(loadLoader(s.c, s.port));
    // Loader mode: flash addresses only; WRITE must name exactly the bytes sent since PREPARE.
    p = prepare(s.c, 1, hxfw::kLoaderLoadAddress);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload, (Bytes{0x5F, 7, vErrRange}));
    p = prepare(s.c, 1, hxfw::kImageBase);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->payload[2], 0);
    uint32_t sum = 0;
    // 30 bytes go as 26 and 4; the WRITE below names 29, so it is refused with vErrSize.
    ASSERT_TRUE(sendData(s.c, Bytes(30, 1), &sum));
    w = s.c.request(2, {0x5F, 5, 0, 29}, {0x5F, 7});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->payload, (Bytes{0x5F, 7, vErrSize}));
}

TEST(SimUpgrade, ResetCallRestartsIntoFirmware) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=22,tcp=127.0.0.1:0,restart-ms=50,heartbeat-ms=0,build=9"}));
    ASSERT_EQ(s.c.sync(), 2);
    // The request is acknowledged with [3 CB 0] and then the link drops while the module restarts.
    auto ack = s.c.request(2, uei(3, 0x8B), {3, 0xCB});
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, (Bytes{3, 0xCB, 0}));
    ASSERT_TRUE(s.c.awaitClosed(1000));
    // The port is taken from the simulator, showing the module comes back on the same port.
    ASSERT_TRUE(reconnect(s.c, s.sim->tcpPort(0)));
    EXPECT_EQ(buildQuery(s.c), 9u);
}

TEST(SimUpgrade, BusModuleRestartsBehindItsRouterWhoseLinkStaysUp) {
    Connected s;
    ASSERT_NO_FATAL_FAILURE(
        startConnected(s, {"--module", "serial=0000A000,tcp=127.0.0.1:0,heartbeat-ms=0", "--bus-module",
                           "serial=0000A004,address=4,build=44,restart-ms=50"}));
    ASSERT_EQ(s.c.sync(), 2);
    // The router at address 2 must acknowledge this request with the [3 D4] prefix before frames
    // to address 4 are sent.
    ASSERT_TRUE(s.c.request(2, uei(3, 0x94, {1}), {3, 0xD4}));
    auto init = s.c.request(4, {0x5F, 0}, {0x5F, 0});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->address, 4);
    // LOAD to the bus module; its loader's announcement must come back through the router with
    // address 4.
    s.c.sendFrame(4, {0x5F, 2});
    auto announced = s.c.awaitPrefix({0x5F, 2}, 1000);
    ASSERT_TRUE(announced) << "the bus module's loader announces itself through the router";
    EXPECT_EQ(announced->address, 4);
    EXPECT_EQ(announced->payload, (Bytes{0x5F, 2, 0}));
    auto build = s.c.request(4, {0x49, 0xFF}, {0x49, 0xFF});
    ASSERT_TRUE(build);
    EXPECT_EQ(build->payload, (Bytes{0x49, 0xFF, 0, 0, 0, 0})) << "its loader runs";

    // REBOOT to the bus module; build queries with a 100 ms wait are repeated for up to 2 s, since
    // it restarts after restart-ms=50.
    s.c.sendFrame(4, {0x5F, 6});
    const int64_t deadline = nowMs() + 2000;
    std::optional<Frame> back;
    while (!back && nowMs() < deadline) back = s.c.request(4, {0x49, 0xFF}, {0x49, 0xFF}, 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, (Bytes{0x49, 0xFF, 0, 0, 0, 44})) << "its firmware runs again";
    // awaitClosed(0) returning false means the TCP link to the router stayed open through both
    // restarts.
    EXPECT_FALSE(s.c.awaitClosed(0)) << "the router's link never dropped";
}
