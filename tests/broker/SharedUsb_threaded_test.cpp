// A USB module (helixport-sim on an emulated bus) shared through the link broker: a Module whose
// network configuration is enabled connects through the broker, and two more processes find the
// server by loopback multicast and use the module at the same time. The test binary runs itself again
// as the command of `helixport-sim --usb`, inside a network namespace of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vLink.h"
#include "common/vPacket.h"
#include "common/vTime.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kSerial = 0x5EED0002;
const char* const kInnerVariable = "HXBROKER_USB_INNER";
const char* const kClientVariable = "HXBROKER_CLIENT";

std::string tsanOptions(const char* extraSuppressions) {
    const char* options = getenv("TSAN_OPTIONS");
    return std::string("TSAN_OPTIONS=") + (options != nullptr ? options : "") +
           " suppressions=" + HELIXPORT_SOURCE_DIR + extraSuppressions;
}

TEST(SharedUsbModule, RunsAgainstTheEmulatedBusInALab) {
    if (getenv(kInnerVariable) != nullptr || getenv(kClientVariable) != nullptr) GTEST_SKIP() << "inner run";
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsLab lab(1);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    // Under ThreadSanitizer the simulator runs with the suppressions for umockdev's uninstrumented glib
    // worker, the inner run with the one for libusb's completion flag (see the files).
    ChildProcess run(
        {"ip", "netns", "exec", lab.hostName(), "env", tsanOptions("/tests/tools/sim/umockdev.tsan.supp"),
         linktest::SimProcess::binary(), "--usb", "--module",
         "serial=5EED0002,model=0x14,address=4,usb=yes,heartbeat-ms=50", "--", "env",
         std::string(kInnerVariable) + "=1", tsanOptions("/tests/common/libusb.tsan.supp"),
         linktest::selfExecutable(), "--gtest_filter=SharedUsbModuleInner.*"},
        {.out = ChildStream::Inherit, .err = ChildStream::Inherit});
    const ChildExit exit = run.Finish(std::chrono::seconds(240));
    ASSERT_FALSE(exit.timedOut) << "did not end within 240 s: " << run.command();
    EXPECT_EQ(exit.code(), 0) << run.command();
}

/// Reads the serial number and model a number of times and writes and reads a byte array; true when
/// every answer was right.
void exerciseModule(Module& module, const std::string& name) {
    SystemClass system;
    system.init(&module, 0);
    for (int i = 0; i < 20; ++i) {
        uint32_t serial = 0;
        uint8_t model = 0;
        ASSERT_EQ(system.getSerialNumber(&serial), vErrNone) << name << " round " << i;
        ASSERT_EQ(serial, kSerial);
        ASSERT_EQ(system.getModel(&model), vErrNone);
        ASSERT_EQ(model, 0x14);
    }
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), vErrNone) << name;
}

TEST(SharedUsbModuleInner, IsSharedWithTwoMoreProcesses) {
    if (getenv(kInnerVariable) == nullptr) GTEST_SKIP() << "runs only under helixport-sim --usb";
    Module owner(2, 0);
    ASSERT_EQ(owner.connect(linkTypeUSB, kSerial), vErrNone);
    EXPECT_EQ(owner.getModuleAddress(), 4);
    vEtherConfig config;
    ASSERT_EQ(owner.getConfig(&config), vErrNone);
    EXPECT_NE(config.port, 0u);
    EXPECT_EQ(config.networkInterface, 0x0100007Fu);
    // The module is shared: a direct USB link to it is refused in this process.
    EXPECT_EQ(vLink_CreateUSB(kSerial), 0u);
    exerciseModule(owner, "the owner's name, long enough for three chunks");

    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 2; ++i)
        clients.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{linktest::selfExecutable(), "--gtest_filter=SharedUsbModuleClient.*"},
            ChildOptions{.env = {std::string(kClientVariable) + "=" + std::to_string(i), kInnerVariable},
                         .out = ChildStream::Inherit,
                         .err = ChildStream::Inherit}));
    exerciseModule(owner, "the owner again, while the clients are busy");
    for (auto& client : clients) {
        const ChildExit exit = client->Finish(std::chrono::seconds(60));
        EXPECT_FALSE(exit.timedOut) << client->command();
        EXPECT_EQ(exit.code(), 0) << client->command();
    }
    EXPECT_EQ(owner.disconnect(), vErrNone);
    // The last user of the client link took the USB link and its server with it.
    const uint32_t again = vLink_CreateUSB(kSerial);
    EXPECT_NE(again, 0u);
    uint32_t id = again;
    vLink_Destroy(&id);
}

/// Sends the upgrade sub-command `sub` (no arguments) to the module on its link.
void sendUpgrade(Module& module, uint8_t sub) {
    const uint8_t payload[2] = {0x5F, sub};
    vPacket* packet = vPacket_CreateWithData(module.getModuleAddress(), sizeof payload, payload);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(vLink_PutPacket(module.getLink()->getLinkId(), packet), vErrNone);
    vPacket_Destroy(&packet);
}

/// Waits for the module's link to drop, then connects again the way the upgrade entity does (a few
/// tries while the module is away re-enumerating); true once connected.
bool followRestart(Module& module) {
    if (!module.awaitDisconnect(10000)) return false;
    module.disconnect();
    for (int attempt = 0; attempt < 15; ++attempt) {
        if (module.reconnect() == vErrNone) return true;
        module.disconnect();
        vTime_MSSleep(500);
    }
    return false;
}

TEST(SharedUsbModuleInner, SeesTheModuleRestartAndSharesItAgain) {
    if (getenv(kInnerVariable) == nullptr) GTEST_SKIP() << "runs only under helixport-sim --usb";
    Module owner(2, 0);
    ASSERT_EQ(owner.connect(linkTypeUSB, kSerial), vErrNone);
    // LOAD: the module restarts into its loader and re-enumerates; REBOOT: back into its firmware. Each
    // time the broker's owner sees its link drop and gets a new server on the module's new USB link.
    sendUpgrade(owner, 2);
    ASSERT_TRUE(followRestart(owner)) << "after LOAD";
    EXPECT_TRUE(owner.isConnected());
    sendUpgrade(owner, 6);
    ASSERT_TRUE(followRestart(owner)) << "after REBOOT";
    vEtherConfig config;
    ASSERT_EQ(owner.getConfig(&config), vErrNone);
    EXPECT_NE(config.port, 0u);
    exerciseModule(owner, "the owner after two restarts");
    EXPECT_EQ(owner.disconnect(), vErrNone);
}

TEST(SharedUsbModuleClient, FindsTheServerAndUsesTheModule) {
    const char* which = getenv(kClientVariable);
    if (which == nullptr) GTEST_SKIP() << "runs only as a client of SharedUsbModuleInner";
    Module module(2, 0);
    ASSERT_EQ(module.connect(linkTypeVEther, kSerial), vErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4);
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), vErrNone);
    EXPECT_EQ(spec.type, linkTypeVEther);
    exerciseModule(module, std::string("client ") + which + " writes a name of three chunks too");
}

}  // namespace
