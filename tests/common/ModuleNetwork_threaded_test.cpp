// Discovery and connect over TCP/IP: helixport-sim answers UDP discovery in a "lab" network
// namespace; the test binary runs itself again in a "host" namespace joined to it by a veth pair,
// finds the module by its serial number and talks to it. Needs root and `ip netns`; nothing leaves
// the two namespaces, which are deleted afterwards.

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
#include "tests/support/NetnsLab.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kSerial = 0x5EED0077;
const char* const kInnerVariable = "HXLINK_NET_INNER";

TEST(ModuleOverNetwork, DiscoversAndConnectsBySerialNumber) {
    if (getenv(kInnerVariable) != nullptr) GTEST_SKIP() << "inner run";
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsLab lab;
    if (!lab.ok()) GTEST_SKIP() << lab.error();
    linktest::SimProcess sim(
        {"ip", "netns", "exec", lab.labName()},
        {"--discovery", "--module",
         "serial=5EED0077,model=0x16,address=2,heartbeat-ms=200,tcp=" + lab.address(2) + ":0"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    ChildProcess run({"ip", "netns", "exec", lab.hostName(), "env", std::string(kInnerVariable) + "=1",
                      linktest::selfExecutable(), "--gtest_filter=ModuleOverNetworkInner.*"},
                     {.out = ChildStream::Inherit, .err = ChildStream::Inherit});
    const std::string command = run.command();
    const ChildExit exit = run.Finish(std::chrono::seconds(240));
    ASSERT_FALSE(exit.timedOut) << "did not end within 240 s: " << command;
    const int status = exit.waitStatus;
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

TEST(ModuleOverNetworkInner, FindsTheModuleAndTalksToIt) {
    if (getenv(kInnerVariable) == nullptr) GTEST_SKIP() << "runs only inside the test's host namespace";
    Module module(2, 0);
    ASSERT_EQ(linktest::disableEther(module), vErrNone);
    ASSERT_EQ(module.connect(linkTypeTCPIP, kSerial), vErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), vErrNone);
    EXPECT_EQ(model, 0x16);
    Module missing(2, 0);
    ASSERT_EQ(linktest::disableEther(missing), vErrNone);
    EXPECT_EQ(missing.connect(linkTypeTCPIP, 0x0BADF00D), vErrNotFound);
}

}  // namespace
