// Discovery and connect over TCP/IP: helixport-sim answers UDP discovery in a "lab" network
// namespace; the test binary runs itself again in a "host" namespace joined to it by a veth pair,
// finds the module by its serial number and talks to it. Needs root and `ip netns`; nothing leaves
// the two namespaces, which are deleted afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SimProcess_support.h"
#include "common/Module.h"
#include "common/SystemClass.h"

using namespace Veltrane::Helixport;

namespace {

constexpr uint32_t kSerial = 0x5EED0077;
const char* const kInnerVariable = "HXLINK_NET_INNER";

std::string sSelf() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool sRun(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// Two namespaces joined by a veth pair, deleted when the object goes.
struct NetnsPair {
    std::string host, lab, subnet;
    bool up = false;
    NetnsPair() {
        const int tag = getpid() % 200 + 20;
        host = "hxlinkH" + std::to_string(getpid());
        lab = "hxlinkL" + std::to_string(getpid());
        subnet = "10.78." + std::to_string(tag);
        up = sRun("ip netns add " + host) && sRun("ip netns add " + lab) &&
             sRun("ip -n " + host + " link set lo up") && sRun("ip -n " + lab + " link set lo up") &&
             sRun("ip link add hv" + std::to_string(getpid()) + " netns " + host + " type veth peer name lv" +
                  std::to_string(getpid()) + " netns " + lab) &&
             sRun("ip -n " + host + " addr add " + subnet + ".1/24 dev hv" + std::to_string(getpid())) &&
             sRun("ip -n " + lab + " addr add " + subnet + ".2/24 dev lv" + std::to_string(getpid())) &&
             sRun("ip -n " + host + " link set hv" + std::to_string(getpid()) + " up") &&
             sRun("ip -n " + lab + " link set lv" + std::to_string(getpid()) + " up") &&
             sRun("ip -n " + host + " route add 224.0.0.0/4 dev hv" + std::to_string(getpid())) &&
             sRun("ip -n " + lab + " route add 224.0.0.0/4 dev lv" + std::to_string(getpid()));
    }
    ~NetnsPair() {
        sRun("ip netns del " + host);
        sRun("ip netns del " + lab);
    }
};

TEST(ModuleOverNetwork, DiscoversAndConnectsBySerialNumber) {
    if (getenv(kInnerVariable) != nullptr) GTEST_SKIP() << "inner run";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsPair net;
    if (!net.up) GTEST_SKIP() << "ip netns is not available";
    linktest::SimProcess sim(
        {"ip", "netns", "exec", net.lab},
        {"--discovery", "--module",
         "serial=5EED0077,model=0x16,address=2,heartbeat-ms=200,tcp=" + net.subnet + ".2:0"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    const std::string command = "ip netns exec " + net.host + " env " + kInnerVariable + "=1 " + sSelf() +
                                " --gtest_filter=ModuleOverNetworkInner.*";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

TEST(ModuleOverNetworkInner, FindsTheModuleAndTalksToIt) {
    if (getenv(kInnerVariable) == nullptr) GTEST_SKIP() << "runs only inside the test's host namespace";
    Module module(2, 0);
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    ASSERT_EQ(module.setConfig(config), vErrNone);
    ASSERT_EQ(module.connect(linkTypeTCPIP, kSerial), vErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), vErrNone);
    EXPECT_EQ(model, 0x16);
    Module missing(2, 0);
    ASSERT_EQ(missing.setConfig(config), vErrNone);
    EXPECT_EQ(missing.connect(linkTypeTCPIP, 0x0BADF00D), vErrNotFound);
}

}  // namespace
