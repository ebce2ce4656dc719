// Finding link servers: loopback multicast on this machine and beacons on an interface, each inside
// network namespaces of the test's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrokerLab_support.h"
#include "common/vMulticast.h"
#include "common/vNetDiscovery.h"
#include "tests/support/NetnsLab.h"

using namespace brokertest;

namespace {

#define NEED_LAB(lab) \
    NetnsLab lab(1);  \
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error()

std::vector<linkSpec> sFound;

bool collect(const linkSpec* spec, uint8_t* count, void*) {
    sFound.push_back(*spec);
    *count = 1;
    return true;
}

/// UDP datagrams this thread's network namespace has sent.
long udpDatagramsSent() {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string line, header;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (header.empty()) {
            header = line;
            continue;
        }
        std::istringstream names(header), values(line);
        std::string name, value;
        while (names >> name && values >> value)
            if (name == "OutDatagrams") return std::stol(value);
    }
    return -1;
}

uint32_t ipv4(const std::string& text) {
    uint32_t address = 0;
    inet_pton(AF_INET, text.c_str(), &address);
    return address;
}

TEST(vDiscoveryMulticast, FindsALocalServerAtAPortOffset) {
    NEED_LAB(lab);
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        // Request ports 9850 to 9852 are taken, so the server answers on 9853 and replies to 9953.
        std::vector<vMulticast*> taken;
        for (uint16_t port = 9850; port < 9853; ++port)
            taken.push_back(vMulticast_Create(0, ipv4("224.0.0.7"), port, vMULTICAST_RECEIVER));
        for (vMulticast* m : taken) ASSERT_NE(m, nullptr);
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        EXPECT_EQ(vDiscovery_FindMulticast(true, collect, nullptr), 0) << "no model set yet";
        vServer_SetModel(shared.server(), 0x14);
        // The search asks the three ports held here too: each holder hears one request.
        sFound.clear();
        EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(collect, nullptr, 0), 1);
        ASSERT_EQ(sFound.size(), 1u);
        EXPECT_EQ(sFound[0].type, linkTypeVEther);
        EXPECT_EQ(sFound[0].model, 0x14u);
        EXPECT_EQ(sFound[0].ipAddress, ipv4("127.0.0.1"));
        EXPECT_EQ(sFound[0].ipPort, shared.port());
        EXPECT_EQ(sFound[0].serialNumber, ipv4("127.0.0.1"));  // the TCP link's identifier
        uint8_t request[8] = {};
        for (vMulticast* m : taken) {
            EXPECT_EQ(vMulticast_Receive(m, request, sizeof request), 4);
            EXPECT_EQ(std::vector<uint8_t>(request, request + 4),
                      (std::vector<uint8_t>{0xBA, 0xDC, 0xCD, 0xAB}));
            vMulticast_Destroy(&m);
        }
    }));
}

TEST(vDiscoveryMulticast, SearchesOfSeveralProcessesAtOnceEachHearTheReply) {
    NEED_LAB(lab);
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        vServer_SetModel(shared.server(), 0x14);
        // Another search waits for its reply on the same reply port.
        vMulticast* other = vMulticast_Create(0, ipv4("224.0.0.7"), 9950, vMULTICAST_SHARED_RECEIVER);
        ASSERT_NE(other, nullptr);
        sFound.clear();
        EXPECT_EQ(vDiscovery_FindMulticast(true, collect, nullptr), 1);
        uint8_t reply[vDISCOVERY_SPEC_SIZE];
        EXPECT_EQ(vMulticast_Receive(other, reply, sizeof reply), vDISCOVERY_SPEC_SIZE);
        vMulticast_Destroy(&other);
    }));
}

TEST(vDiscoveryMulticast, AMachineWithoutServersIsSentNoRequest) {
    NEED_LAB(lab);
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        const long before = udpDatagramsSent();
        ASSERT_GE(before, 0);
        sFound.clear();
        EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(collect, nullptr, ipv4("127.0.0.1")), 0);
        EXPECT_EQ(udpDatagramsSent(), before);
        EXPECT_TRUE(sFound.empty());
    }));
}

TEST(vDiscoveryBeacon, FindsAServerOnAVethInterfaceOnce) {
    NEED_LAB(lab);
    // The server listens on the lab's end of the veth pair; the search runs on the host's end.
    std::atomic<bool> searched{false};
    std::mutex mu;
    std::condition_variable cv;
    uint16_t port = 0;
    std::thread server = lab.spawnIn(lab.labName(), [&](bool entered) {
        if (!entered) return;
        SharedModule shared(false, ipv4(lab.address(2)));
        vServer_SetModel(shared.server(), 0x14);
        {
            std::lock_guard<std::mutex> lock(mu);
            port = shared.ok() ? shared.port() : 1;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return searched.load(); });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return port != 0; }));
    }
    sFound.clear();
    int counted = -1;
    const bool ran = lab.runIn(lab.hostName(), [&] {
        counted = vDiscovery_Enumerate_vEtherModules(collect, nullptr, ipv4(lab.address(1)));
    });
    {
        std::lock_guard<std::mutex> lock(mu);
        searched = true;
    }
    cv.notify_all();
    server.join();
    ASSERT_TRUE(ran);
    ASSERT_NE(port, 1) << "the server did not start";
    // The server beacons every 100 ms for 2 s: one report for its serial number all the same.
    EXPECT_EQ(counted, 1);
    ASSERT_EQ(sFound.size(), 1u);
    EXPECT_EQ(sFound[0].ipAddress, ipv4(lab.address(2)));
    EXPECT_EQ(sFound[0].ipPort, port);
    EXPECT_EQ(sFound[0].model, 0x14u);
}

}  // namespace
