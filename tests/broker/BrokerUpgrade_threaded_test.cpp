// A firmware transfer with the upgrade entity to a USB module (helixport-sim on an emulated bus), once
// on a direct link and once through the link broker: the loader starts and announces itself both
// ways, both transfers leave the same flash, and the module boots the new build. The test binary runs
// itself again as the command of `helixport-sim --usb` inside a network namespace of the test's own;
// the simulator's record gives the flash digest at each boot.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vLink.h"
#include "common/vTime.h"
#include "tests/common/ModuleSetup_support.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/NullDisplay.h"
#include "tests/support/SimProcess.h"
#include "tests/support/TempDir.h"
#include "tools/sim/FirmwareImage.h"
#include "updater/UpdaterEntity.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kSerial = 0x5EED0004;
constexpr uint8_t kModel = 0x14;
constexpr uint32_t kNewBuild = 1300;
const char* const kInnerVariable = "HXBROKER_UPGRADE_INNER";  // "direct" or "broker"

std::string tsanOptions(const char* suppressions) {
    const char* options = getenv("TSAN_OPTIONS");
    return std::string("TSAN_OPTIONS=") + (options != nullptr ? options : "") +
           " suppressions=" + HELIXPORT_SOURCE_DIR + suppressions;
}

std::string readFile(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
    }
    return text;
}

/// The detail of the last "boot" event in a simulator record ("" when there is none).
std::string lastBoot(const std::string& record) {
    const std::string key = R"("event":"boot","detail":")";
    const size_t at = record.rfind(key);
    if (at == std::string::npos) return "";
    const size_t begin = at + key.size();
    return record.substr(begin, record.find('"', begin) - begin);
}

/// Runs the inner test `how` ("direct" or "broker") under the simulator in `lab`; the simulator's record.
std::string transferUnderSimulator(const NetnsLab& lab, const std::string& how, const std::string& record) {
    ChildProcess run(
        {"ip", "netns", "exec", lab.hostName(), "env", tsanOptions("/tests/tools/sim/umockdev.tsan.supp"),
         linktest::SimProcess::binary(), "--usb", "--record", record, "--module",
         "serial=5EED0004,model=0x14,address=4,build=1200,usb=yes,heartbeat-ms=50", "--", "env",
         std::string(kInnerVariable) + "=" + how, tsanOptions("/tests/common/libusb.tsan.supp"),
         linktest::selfExecutable(), "--gtest_filter=BrokerUpgradeInner.*"},
        {.out = ChildStream::Inherit, .err = ChildStream::Inherit});
    const ChildExit exit = run.Finish(std::chrono::seconds(240));
    EXPECT_FALSE(exit.timedOut) << how << " did not end within 240 s: " << run.command();
    EXPECT_EQ(exit.code(), 0) << how << ": " << run.command();
    return readFile(record);
}

TEST(BrokerUpgrade, LeavesTheSameFlashAsADirectTransfer) {
    if (getenv(kInnerVariable) != nullptr) GTEST_SKIP() << "inner run";
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsLab lab(1);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    TempDir work;
    const std::string direct = lastBoot(transferUnderSimulator(lab, "direct", work.path() + "/direct.jsonl"));
    const std::string broker = lastBoot(transferUnderSimulator(lab, "broker", work.path() + "/broker.jsonl"));
    EXPECT_NE(direct.find("firmware serial 5EED0004 build 1300 flash "), std::string::npos) << direct;
    EXPECT_EQ(broker, direct);
}

/// The new firmware image of the module, as the block a bird file holds: load address, then image.
std::vector<uint8_t> firmwareBlock() {
    hxfw::ImageInfo info;
    info.build = kNewBuild;
    info.version = 0x02100400;
    info.model = kModel;
    info.serial = kSerial;
    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13 + 7);
    const std::vector<uint8_t> image = hxfw::buildImage(info, payload);
    std::vector<uint8_t> block = {uint8_t(hxfw::kImageBase >> 24), uint8_t(hxfw::kImageBase >> 16),
                                  uint8_t(hxfw::kImageBase >> 8), uint8_t(hxfw::kImageBase)};
    block.insert(block.end(), image.begin(), image.end());
    return block;
}

std::vector<uint8_t> loaderBlock() {
    std::vector<uint8_t> block = {uint8_t(hxfw::kLoaderLoadAddress >> 24),
                                  uint8_t(hxfw::kLoaderLoadAddress >> 16),
                                  uint8_t(hxfw::kLoaderLoadAddress >> 8), uint8_t(hxfw::kLoaderLoadAddress)};
    for (int i = 0; i < 100; ++i) block.push_back(uint8_t(i));
    return block;
}

TEST(BrokerUpgradeInner, TransfersLoaderAndFirmware) {
    const char* how = getenv(kInnerVariable);
    if (how == nullptr) GTEST_SKIP() << "runs only under helixport-sim --usb";
    const bool direct = std::string(how) == "direct";
    Module module(2, 0);
    if (direct) {
        ASSERT_EQ(linktest::disableEther(module), vErrNone);
    }
    ASSERT_EQ(module.connect(linkTypeUSB, kSerial), vErrNone);
    vEtherConfig config;
    ASSERT_EQ(module.getConfig(&config), vErrNone);
    EXPECT_EQ(config.port != 0, !direct) << "through the broker exactly when asked";
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kSerial);

    NullDisplay display;
    const std::vector<uint8_t> loader = loaderBlock();
    UpdaterEntity starter;
    starter.init(&module, 0, true, false);
    uint16_t blockSize = 0;
    ASSERT_EQ(starter.LoaderInit(), vErrNone) << starter.trail();
    ASSERT_EQ(starter.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, blockSize), vErrNone);
    ASSERT_EQ(starter.LoaderTransfer(loader.data(), uint32_t(loader.size())), vErrNone) << starter.trail();
    ASSERT_EQ(starter.LoaderStart(), vErrNone) << starter.trail();

    const std::vector<uint8_t> firmware = firmwareBlock();
    UpdaterEntity writer;
    writer.init(&module, 0, true, false);
    ASSERT_EQ(writer.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, blockSize), vErrNone);
    EXPECT_EQ(blockSize, 256);
    ASSERT_EQ(writer.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize, display),
              vErrNone)
        << writer.trail();
    ASSERT_EQ(writer.LoaderReboot(display), vErrNone) << writer.trail();
    // Back in its firmware: the new build answers.
    ASSERT_EQ(writer._reconnect(500), vErrNone);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), vErrNone);
    EXPECT_EQ(model, kModel);
    EXPECT_EQ(module.disconnect(), vErrNone);
}

}  // namespace
