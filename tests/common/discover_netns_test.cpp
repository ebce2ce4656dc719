// UDP discovery of modules on TCP/IP, inside a pair of network namespaces of the test's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/discover.h"
#include "common/vProtocol.h"
#include "tests/support/DiscoveryResponder.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/SimProcess.h"

namespace {

// Builds one module's discovery reply from its address, port, serial number and model byte. Tests
// shorten or hand-write replies where a malformed one is wanted.
std::vector<uint8_t> reply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model) {
    return DiscoveryReply(address, port, serial, model);
}

using Responder = DiscoveryResponder;

// Collects what the enumeration callback is given. Two settings steer what the callback returns
// and whether it counts a spec.
struct Found {
    std::vector<linkSpec> specs;
    uint32_t stopAfter = 0;        // stop after this many modules, 0 = never
    uint32_t uncountedSerial = 0;  // this module is not counted
};

// Stores every spec it is offered. It sets *count to 0 only for uncountedSerial, and returns false
// once stopAfter specs are held. Example: with stopAfter = 1, after the first spec 1 < 1 is false,
// so enumeration is told to stop.
bool collect(const linkSpec* spec, uint8_t* count, void* ref) {
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(*spec);
    *count = spec->serialNumber != found->uncountedSerial;
    return found->stopAfter == 0 || found->specs.size() < found->stopAfter;
}

// Builds the namespace lab, and skips the test with the lab's own error when it cannot be built.
#define NEED_LAB(lab) \
    NetnsLab lab(3);  \
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error()

TEST(vDiscoveryUdp, FindsModulesWithTheFieldsOfTheirReplies) {
    NEED_LAB(lab);
    std::vector<uint8_t> shortReply = reply(0x21, 0x2345, 0xCAFE0002, 0x44);
    shortReply.resize(12);  // no model byte
    // Each entry pairs a lab peer's index with the bytes it answers. The three-byte answer must
    // produce no spec at all.
    Responder responder(lab, {{2, reply(0x11, 5005, 0x12345678, 0x13)},
                              {3, shortReply},
                              {4, {2, 0x31, 0x01}}});  // too short to name a module
    Found found;
    found.uncountedSerial = 0xCAFE0002;
    // Starts at -1 so a call that never ran cannot pass as a count.
    int counted = -1;
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        counted = vDiscovery_EnumerateModules(linkTypeTCPIP, collect, &found, nullptr);
    }));
    EXPECT_EQ(responder.probes(), 1);  // one probe: the host has one interface besides loopback
    // Two specs arrived, but the callback set count to 0 for 0xCAFE0002, so only the first is
    // counted.
    EXPECT_EQ(counted, 1);
    ASSERT_EQ(found.specs.size(), 2u);
    const linkSpec& a = found.specs[0];
    EXPECT_EQ(a.type, linkTypeTCPIP);
    // A TCP/IP reply fills both module and router with its address, and both serial fields with
    // its serial.
    EXPECT_EQ(a.module, 0x11u);
    EXPECT_EQ(a.router, 0x11u);
    EXPECT_EQ(a.ipPort, 5005);
    EXPECT_EQ(a.serialNumber, 0x12345678u);
    EXPECT_EQ(a.routerSerialNumber, 0x12345678u);
    EXPECT_EQ(a.model, 0x13u);
    char text[INET_ADDRSTRLEN];
    // The address comes from the peer that answered, since the reply was built with no address
    // argument.
    EXPECT_EQ(std::string(inet_ntop(AF_INET, &a.ipAddress, text, sizeof text)), lab.address(2));
    const linkSpec& b = found.specs[1];
    EXPECT_EQ(b.serialNumber, 0xCAFE0002u);
    EXPECT_EQ(b.ipPort, 0x2345);
    EXPECT_EQ(b.model, 255u);  // the reply ended before the model byte
    EXPECT_EQ(std::string(inet_ntop(AF_INET, &b.ipAddress, text, sizeof text)), lab.address(3));
}

TEST(vDiscoveryUdp, TheReplyWindowEndsTwoSecondsAfterTheProbe) {
    NEED_LAB(lab);
    // Replies 1.2 s apart: each would restart a window that waits for silence. Only the first is
    // inside the 2 s after the probe.
    std::vector<ModuleReply> replies;
    // Five replies from peer 2, each with its own serial; the last field, 1200, is what sets the
    // 1.2 s spacing.
    for (uint32_t i = 1; i <= 5; i++) replies.push_back({2, reply(2, 7000, 0xC0DE0000 + i, 1), 1200});
    Responder responder(lab, replies);
    Found found;
    ASSERT_TRUE(lab.runIn(lab.hostName(),
                          [&] { vDiscovery_EnumerateModules(linkTypeTCPIP, collect, &found, nullptr); }));
    // The check also allows no spec at all, but any spec that is found must be the first reply's.
    ASSERT_LE(found.specs.size(), 1u);
    if (!found.specs.empty()) {
        EXPECT_EQ(found.specs[0].serialNumber, 0xC0DE0001u);
    }
}

TEST(vDiscoveryUdp, StopsWhenTheCallbackSaysSo) {
    NEED_LAB(lab);
    Responder responder(lab, {{2, reply(1, 1, 0xA1, 1)}, {3, reply(2, 2, 0xA2, 2)}});
    Found found;
    found.stopAfter = 1;
    int counted = -1;
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        counted = vDiscovery_EnumerateModules(linkTypeTCPIP, collect, &found, nullptr);
    }));
    // The callback returned false after the first spec, so the second peer's reply is neither
    // passed on nor counted.
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(found.specs.size(), 1u);
}

TEST(vDiscoveryUdp, FindModuleBySerialNumber) {
    NEED_LAB(lab);
    // Peer 2 answers with serial number 0, which FindFirstModule must pass over.
    Responder responder(lab, {{2, reply(1, 7001, 0, 1)}, {3, reply(2, 7002, 0xB2, 2)}});
    linkSpec* byNumber = nullptr;
    linkSpec* first = nullptr;
    // Starts as a non-null value, so a null result proves the call wrote it.
    linkSpec* missing = reinterpret_cast<linkSpec*>(1);
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        byNumber = vDiscovery_FindModule(linkTypeTCPIP, 0xB2, nullptr);
        first = vDiscovery_FindFirstModule(linkTypeTCPIP, nullptr);  // skips serial number 0
        missing = vDiscovery_FindModule(linkTypeTCPIP, 0xDEAD, nullptr);
    }));
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(byNumber->ipPort, 7002);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serialNumber, 0xB2u);
    EXPECT_EQ(missing, nullptr);
    // Found specs belong to the caller and are freed here.
    vLinkSpec_Destroy(&byNumber);
    vLinkSpec_Destroy(&first);
}

TEST(vDiscoveryUdp, FindsSimulatedModulesAndStopsWhenAsked) {
    NEED_LAB(lab);
    // Needs the simulator binary to be built and executable.
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "helixport-sim not built";
    // helixport-sim answering discovery probes inside the lab namespace.
    linktest::SimProcess sim(
        {"ip", "netns", "exec", lab.labName()},
        {"--discovery", "--module", "serial=0A0B0C0D,model=0x21,address=4,tcp=" + lab.address(2) + ":5005",
         "--module", "serial=00C0FFEE,model=0x13,address=6,tcp=" + lab.address(2) + ":5006"});
    // If the simulator is not ready, its output is printed to show why.
    ASSERT_TRUE(sim.ready()) << sim.output();
    Found all;
    Found first;
    first.stopAfter = 1;
    int counted = -1, countedFirst = -1;
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        counted = vDiscovery_EnumerateModules(linkTypeTCPIP, collect, &all, nullptr);
        countedFirst = vDiscovery_EnumerateModules(linkTypeTCPIP, collect, &first, nullptr);
    }));
    EXPECT_EQ(counted, 2);
    ASSERT_EQ(all.specs.size(), 2u);
    // The two modules answer in no fixed order, so the specs are sorted by serial before checking.
    std::sort(all.specs.begin(), all.specs.end(),
              [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
    const linkSpec& a = all.specs[0];
    EXPECT_EQ(a.serialNumber, 0x00C0FFEEu);
    EXPECT_EQ(a.module, 6u);
    EXPECT_EQ(a.ipPort, 5006);
    EXPECT_EQ(a.model, 0x13u);
    const linkSpec& b = all.specs[1];
    EXPECT_EQ(b.serialNumber, 0x0A0B0C0Du);
    EXPECT_EQ(b.routerSerialNumber, 0x0A0B0C0Du);
    EXPECT_EQ(b.module, 4u);
    EXPECT_EQ(b.router, 4u);
    EXPECT_EQ(b.ipPort, 5005);
    EXPECT_EQ(b.model, 0x21u);
    char text[INET_ADDRSTRLEN];
    EXPECT_EQ(std::string(inet_ntop(AF_INET, &b.ipAddress, text, sizeof text)), lab.address(2));
    // The second enumeration stops after one module, as stopAfter asks.
    EXPECT_EQ(countedFirst, 1);
    EXPECT_EQ(first.specs.size(), 1u);
}

}  // namespace
