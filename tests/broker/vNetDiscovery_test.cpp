// The discovery reply layout, the interface helpers and the guarded beacon interface setting.

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/vNetDiscovery.h"
#include "common/zBeaconInterface.h"

namespace {

TEST(vDiscoveryReply, IsTheSpecLaidOutLittleEndianWithTheAddressAsStored) {
    linkSpec spec{};
    spec.type = linkTypeVEther;
    spec.serialNumber = 0x5EED0001;
    spec.model = 0x14;
    inet_pton(AF_INET, "10.1.2.3", &spec.ipAddress);
    spec.ipPort = 0xC350;
    uint8_t wire[vDISCOVERY_SPEC_SIZE];
    vDiscovery_EncodeSpec(&spec, wire);
    const std::vector<uint8_t> head(wire, wire + 32);
    EXPECT_EQ(head,
              (std::vector<uint8_t>{4, 0, 0, 0, 0x01, 0x00, 0xED, 0x5E, 0,  0, 0, 0, 0,    0,    0, 0,
                                    0, 0, 0, 0, 0x14, 0,    0,    0,    10, 1, 2, 3, 0x50, 0xC3, 0, 0}));
    // Every byte after the first 32 must be zero, up to the full spec size.
    for (size_t i = 32; i < sizeof wire; ++i) ASSERT_EQ(wire[i], 0) << "byte " << i;
    linkSpec back{};
    vDiscovery_DecodeSpec(wire, &back);
    EXPECT_EQ(back.type, linkTypeVEther);
    EXPECT_EQ(back.serialNumber, spec.serialNumber);
    EXPECT_EQ(back.model, 0x14u);
    EXPECT_EQ(back.ipAddress, spec.ipAddress);
    EXPECT_EQ(back.ipPort, 0xC350);
}

TEST(vDiscoveryInterfaces, ConvertNeedsRoomForTheLongestAddress) {
    uint32_t address = 0;
    inet_pton(AF_INET, "192.168.1.10", &address);
    char text[16];
    EXPECT_EQ(vDiscovery_ConvertIPv4Interface(address, text, 15), 0u);
    EXPECT_EQ(vDiscovery_ConvertIPv4Interface(address, text, 16), 12u);
    EXPECT_STREQ(text, "192.168.1.10");
    EXPECT_EQ(vDiscovery_GetIPv4Interfaces(nullptr, 50), 0u);
}

TEST(zBeaconInterface, TakesAddressesAndWildcardsAndRefusesNamesWithoutLocking) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {{"*", true}, {"", true}, {"10.0.0.5", true}, {"eth0", false}, {"10.0.0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Refused texts, a name and an incomplete address, return false without taking the lock.
        // Accepted ones are restored so the next case starts from the backup.
        ASSERT_EQ(zBeaconInterface_backupSetAndLock(c.text), c.accepted);
        if (!c.accepted) continue;
        EXPECT_STREQ(zBeaconInterface_get(), c.text);
        zBeaconInterface_restoreAndUnlock();
        EXPECT_STREQ(zBeaconInterface_get(), zBeaconInterface_getBackup());
    }
    // Nothing stayed locked: taking the lock again succeeds at once.
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();
}

TEST(vNetCzmq, LeavesTheHostProgramsSignalsAlone) {
    struct sigaction before {
    }, after{};
    // The SIGINT handler is read before czmq is set up, so any handler czmq installs would show as
    // a difference.
    sigaction(SIGINT, nullptr, &before);
    vNet_InitCzmq();
    zsock_t* socket = zsock_new(ZMQ_DEALER);  // czmq sets itself up on first use
    ASSERT_NE(socket, nullptr);
    zsock_destroy(&socket);
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    sigaction(SIGTERM, nullptr, &after);
    // SIGTERM must still have its default action after czmq's setup.
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
