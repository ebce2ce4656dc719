// The Module API over USB: the test binary runs itself again as the command of
// `helixport-sim --usb`, whose emulated bus (umockdev) holds a simulated module; the inner run
// finds the module by enumeration, connects over libusb and talks to it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ModuleSetup_support.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kSerial = 0x5EED0001;
const char* const kInnerVariable = "HXLINK_USB_INNER";

TEST(ModuleOverUsb, RunsAgainstTheEmulatedBus) {
    if (getenv(kInnerVariable) != nullptr) GTEST_SKIP() << "inner run";
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    // Under ThreadSanitizer the simulator runs with the suppressions for umockdev's uninstrumented glib
    // worker; the inner run keeps this run's settings and adds the one for libusb's completion flag,
    // which an uninstrumented libusb hides (see the file).
    const char* tsanOptions = getenv("TSAN_OPTIONS");
    const std::string inner = std::string(kInnerVariable) + "=1";
    const std::string innerTsan = "TSAN_OPTIONS=" + std::string(tsanOptions != nullptr ? tsanOptions : "") +
                                  " suppressions=" HELIXPORT_SOURCE_DIR "/tests/common/libusb.tsan.supp";
    const std::string umockdevTsan = "TSAN_OPTIONS=halt_on_error=1 suppressions=" HELIXPORT_SOURCE_DIR
                                     "/tests/tools/sim/umockdev.tsan.supp";
    ChildProcess run({linktest::SimProcess::binary(), "--usb", "--module",
                      "serial=5EED0001,model=0x14,address=4,usb=yes,heartbeat-ms=50", "--", "env", inner,
                      innerTsan, linktest::selfExecutable(), "--gtest_filter=ModuleOverUsbInner.*"},
                     {.env = {umockdevTsan}, .out = ChildStream::Inherit, .err = ChildStream::Inherit});
    const std::string command = run.command();
    const ChildExit exit = run.Finish(std::chrono::seconds(240));
    ASSERT_FALSE(exit.timedOut) << "did not end within 240 s: " << command;
    const int status = exit.waitStatus;
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

TEST(ModuleOverUsbInner, ConnectsSyncsAndExchangesUEIs) {
    if (getenv(kInnerVariable) == nullptr) GTEST_SKIP() << "runs only under helixport-sim --usb";
    Module module(2, 0);
    ASSERT_EQ(linktest::disableEther(module), vErrNone);
    ASSERT_EQ(module.connect(linkTypeUSB, kSerial), vErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    uint32_t serial = 0;
    EXPECT_EQ(system.getModel(&model), vErrNone);
    EXPECT_EQ(model, 0x14);
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(system.setUEI8(8, 1), vErrPermission);
    const std::string name = "a name long enough for three chunks of the byte array";
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), vErrNone);
    uint8_t buffer[96];
    uint32_t received = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);
    // Heartbeats (every 50 ms) are answered and never reach the readers. (Surplus answers to the
    // connect's sync probes may still trickle in on a loaded machine: drop them first.)
    vLink_DrainPackets(module.getLink()->getLinkId(), drainAll, nullptr);
    usleep(200 * 1000);
    vPacket* stray = vLink_GetPacket(module.getLink()->getLinkId());
    EXPECT_EQ(stray, nullptr) << "address " << int(stray->address) << " length " << int(stray->dataSize)
                              << " command " << int(stray->data[0]);
    vPacket_Destroy(&stray);
    // A second module object for the same serial shares the engine link.
    Module again(4, false, 0);
    ASSERT_EQ(linktest::disableEther(again), vErrNone);
    ASSERT_EQ(again.connect(linkTypeUSB, kSerial), vErrNone);
    EXPECT_EQ(again.getLink()->getLinkId(), module.getLink()->getLinkId());
    EXPECT_EQ(again.disconnect(), vErrNone);
    EXPECT_TRUE(module.isConnected());
    // Serial number 0: the first module found on the bus (of any model, for model 0).
    Module first(2, 0);
    ASSERT_EQ(linktest::disableEther(first), vErrNone);
    EXPECT_EQ(first.discoverAndConnect(linkTypeUSB, 0), vErrNone);
    EXPECT_EQ(first.getLink()->getLinkId(), module.getLink()->getLinkId());
    Module otherModel(2, 0x77);
    ASSERT_EQ(linktest::disableEther(otherModel), vErrNone);
    EXPECT_EQ(otherModel.discoverAndConnect(linkTypeUSB, 0), vErrNotFound);
}

}  // namespace
