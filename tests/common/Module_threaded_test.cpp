// The Module, Link and entity API end to end against helixport-sim over loopback TCP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ModuleSetup_support.h"
#include "common/I2CClass.h"
#include "common/Module.h"
#include "common/SystemClass.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;
using linktest::SimProcess;

namespace {

// The same serial is passed to the simulator's --module option, used to look up that module's TCP
// port and expected back from getSerialNumber.
constexpr uint32_t kSerial = 0x1A2B3C4D;
// The serial given to --bus-module; a correct reply from the bus module must carry it.
constexpr uint32_t kBusSerial = 0x00B0500F;

// The address goes through htonl into network byte order, but the port is stored exactly as given.
linkSpec sTcpSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = port;
    return spec;
}

// SetUp only skips when the simulator binary is missing or not executable. Each test calls start()
// itself, so it can add module options first.
class ModuleAgainstSim : public ::testing::Test {
  protected:
    void start(const std::string& extra = "") {
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
            "--module",
            "serial=1A2B3C4D,model=0x15,address=6,version=2.15.3,heartbeat-ms=0,tcp=127.0.0.1:0" + extra,
            "--bus-module", "serial=B0500F,model=0x11,address=8,heartbeat-ms=0"});
        ASSERT_TRUE(sim_->ready()) << SimProcess::binary() << ": " << sim_->output();
        ASSERT_EQ(linktest::disableEther(module_), vErrNone);
        ASSERT_EQ(module_.connectFromSpec(sTcpSpec(sim_->port(kSerial))), vErrNone);
        system_.init(&module_, 0);
    }
    void SetUp() override {
        if (access(SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << SimProcess::binary();
    }

    std::unique_ptr<SimProcess> sim_;
    Module module_{2, 0};  // networking mode: the address is learned on connect
    SystemClass system_;
};

// module_ was built with address 2, yet after connecting it reports 6, the address the simulator
// was given.
TEST_F(ModuleAgainstSim, ConnectsLearnsAddressAndReadsIdentity) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(module_.isConnected());
    EXPECT_EQ(module_.getModuleAddress(), 6);
    uint8_t model = 0;
    uint32_t serial = 0, version = 0;
    EXPECT_EQ(system_.getModel(&model), vErrNone);
    EXPECT_EQ(model, 0x15);
    EXPECT_EQ(system_.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(system_.getVersion(&version), vErrNone);
    EXPECT_EQ(version, 0x2F020F03u);
    int32_t temperature = 0;
    EXPECT_EQ(system_.getTemperature(&temperature), vErrNone);
    EXPECT_EQ(temperature, 36250000);
    EXPECT_EQ(module_.debug(reinterpret_cast<const uint8_t*>("ping"), 4), vErrNone);
    uint8_t quantity = 0;
    // Class 3 reports one instance. The second test relies on this when it addresses index 1 of
    // the same class.
    EXPECT_EQ(module_.classQuantity(3, &quantity), vErrNone);
    EXPECT_EQ(quantity, 1);
    EXPECT_EQ(module_.hasUEI(3, 8, 0, 0x40), vErrNone);
    EXPECT_EQ(module_.hasUEI(3, 8, 0, 0x41), vErrParam);
}

TEST_F(ModuleAgainstSim, SetsAndErrorRepliesCarryTheModulesCode) {
    ASSERT_NO_FATAL_FAILURE(start());
    uint8_t value = 0;
    EXPECT_EQ(system_.setLED(7), vErrNone);  // any non-zero value is sent as 1
    EXPECT_EQ(system_.getLED(&value), vErrNone);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(system_.setHBInterval(0), vErrNone);
    uint32_t limit = 0;
    EXPECT_EQ(system_.setPowerLimitMax(12000000), vErrNone);
    EXPECT_EQ(system_.getPowerLimitMax(&limit), vErrNone);
    EXPECT_EQ(limit, 12000000u);
    EXPECT_EQ(system_.save(), vErrNone);

    // Every call in the table runs while the array is initialized, in row order. The loop only
    // compares results, and `what` names the failing row.
    struct Case {
        const char* what;
        vErr result;
        vErr expected;
    };
    // This entity sits at index 1 of class 3, which has only index 0, so the module answers with
    // an index-range error.
    EntityClass unknownEntity;
    unknownEntity.init(&module_, 3, 1);
    const Case cases[] = {
        {"get of an unknown option", system_.getUEI8(5, &value), vErrInvalidOption},
        {"set of a read-only option", system_.setUEI8(8, 1), vErrPermission},
        {"get on entity index 1", unknownEntity.getUEI8(8, &value), vErrIndexRange},
        {"get with a null output", system_.getModel(nullptr), vErrParam},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST_F(ModuleAgainstSim, ByteArraysTravelInChunksBothWays) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The 70-byte name repeats the alphabet, so a lost, doubled or reordered chunk changes the
    // text read back.
    std::string name(70, 'x');
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(system_.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), vErrNone);
    uint8_t buffer[128];
    uint32_t received = 0;
    ASSERT_EQ(system_.getName(buffer, sizeof buffer, &received), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);
    // The first chunk (24 bytes) does not fit into 10.
    EXPECT_EQ(system_.getName(buffer, 10, &received), vErrMemory);
    // A null buffer is refused with vErrParam even though the size is nonzero.
    EXPECT_EQ(system_.getName(nullptr, 10, &received), vErrParam);

    // Every byte of these words differs, so any swap of byte order shows up in back[].
    const uint32_t words[] = {1, 0xCAFEF00D, 0x01020304};
    ASSERT_EQ(system_.setInputPowerBehaviorConfig(words, 3), vErrNone);
    uint32_t back[8] = {};
    uint32_t count = 0;
    ASSERT_EQ(system_.getInputPowerBehaviorConfig(back, 8, &count), vErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(back[1], 0xCAFEF00Du);
    EXPECT_EQ(back[2], 0x01020304u);
    // The overflowed transfer left no stray chunks behind: a get right after it still works.
    uint8_t model = 0;
    EXPECT_EQ(system_.getModel(&model), vErrNone);
}

// The simulator has a bus module at address 8 and nothing at 10, hence the acknowledged and
// not-found writes.
TEST_F(ModuleAgainstSim, I2CWriteIsAcknowledgedOnlyWhereADeviceSits) {
    ASSERT_NO_FATAL_FAILURE(start());
    I2CClass i2c;
    i2c.init(&module_, 0);
    const uint8_t data[] = {0x10, 0x20};
    EXPECT_EQ(i2c.write(8, sizeof data, data), vErrNone);
    EXPECT_EQ(i2c.write(10, sizeof data, data), vErrNotFound);
    uint8_t big[24] = {};
    // A 2-byte write is accepted but 24 bytes is refused with vErrSize.
    EXPECT_EQ(i2c.write(8, sizeof big, big), vErrSize);
    EXPECT_EQ(i2c.setSpeed(4), vErrParam);
    // A length of 28 fails the argument check. Without a simulator, a length of 27 gets past it
    // and fails only on the connection.
    EXPECT_EQ(module_.getLink()->sendPacket(6, 1, 28, big), vErrParam);
    // Address 7 belongs to neither simulated module (6 and 8); the call returns vErrPacket.
    EXPECT_EQ(module_.getLink()->sendPacket(7, 1, 2, big), vErrPacket);
}

TEST_F(ModuleAgainstSim, StoreSlotsLoadAndUnloadWithOverrun) {
    ASSERT_NO_FATAL_FAILURE(start());
    Link* link = module_.getLink();
    const uint8_t address = module_.getModuleAddress();
    std::vector<uint8_t> data(100);
    // i*7+3 wraps in uint8_t, so the bytes do not simply count up and a shifted copy would not
    // match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(link->loadStoreSlot(address, 0, 1, data.data(), data.size()), vErrNone);
    uint32_t size = 0, capacity = 0;
    EXPECT_EQ(link->storeSlotSize(address, 0, 1, &size), vErrNone);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(link->storeSlotCapacity(address, 0, 1, &capacity), vErrNone);
    EXPECT_EQ(capacity, 4096u);

    std::vector<uint8_t> back(200);
    uint32_t received = 0;
    // The 200-byte buffer holds the whole 100-byte slot, so received must be 100.
    ASSERT_EQ(link->unloadStoreSlot(address, 0, 1, back.data(), back.size(), &received), vErrNone);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + received), data);
    // A 50-byte buffer gives vErrOverrun, yet it is still filled with the first 50 bytes and
    // received is 50.
    EXPECT_EQ(link->unloadStoreSlot(address, 0, 1, back.data(), 50, &received), vErrOverrun);
    EXPECT_EQ(received, 50u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 50),
              std::vector<uint8_t>(data.begin(), data.begin() + 50));
    // A slot that does not exist: the module's code comes back.
    EXPECT_EQ(link->storeSlotSize(address, 9, 0, &size), vErrIndexRange);
    EXPECT_EQ(link->loadStoreSlot(address, 0, 200, data.data(), 10), vErrIndexRange);
}

TEST_F(ModuleAgainstSim, ReachesABusModuleThroughItsRouter) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The router must be told to route before the bus module can connect through it.
    ASSERT_EQ(system_.routeToMe(1), vErrNone);
    Module bus(8, false, 0);
    ASSERT_EQ(bus.connectThroughLinkModule(module_), vErrNone);
    // An equal link id shows the bus module rides on the router's link instead of opening its own.
    EXPECT_EQ(bus.getLink()->getLinkId(), module_.getLink()->getLinkId());
    SystemClass busSystem;
    busSystem.init(&bus, 0);
    uint32_t serial = 0;
    EXPECT_EQ(busSystem.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kBusSerial);
    EXPECT_EQ(bus.getModuleAddress(), 8);
    // Both share one engine link: the router's stays up when the bus module lets go.
    EXPECT_EQ(bus.disconnect(), vErrNone);
    EXPECT_TRUE(module_.isConnected());
    EXPECT_EQ(system_.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kSerial);
}

TEST_F(ModuleAgainstSim, ReconnectsAfterTheModuleRestarts) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(system_.reset(), vErrNone);
    // The module closes its connection while it restarts; the link notices and leaves running.
    for (int i = 0; i < 100 && module_.isConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(module_.isConnected());
    uint8_t model = 0;
    // While disconnected, requests fail at once with vErrConnection.
    EXPECT_EQ(system_.getModel(&model), vErrConnection);
    EXPECT_EQ(module_.disconnect(), vErrNone);
    vErr err = vErrConnection;
    // Up to 15 tries, 200 ms apart (about 3 s), give the restarted simulator module time to listen
    // again.
    for (int attempt = 0; attempt < 15 && err != vErrNone; ++attempt) {
        err = module_.reconnect();
        if (err != vErrNone) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(err, vErrNone);
    EXPECT_EQ(system_.getModel(&model), vErrNone);
    EXPECT_EQ(model, 0x15);
}

TEST_F(ModuleAgainstSim, ResyncsAfterACorruptByteAndLosesOnlyOneReply) {
    // Frame 1 answers the address query on connect; frame 3 goes out with an odd address byte.
    ASSERT_NO_FATAL_FAILURE(start(",fault=corrupt:3"));
    uint32_t serial = 0;
    int failures = 0;
    // Five requests are made. After a failed one, the test waits up to 2 s for the link to run
    // again, so the next request does not land in the resync.
    for (int i = 0; i < 5; ++i) {
        if (system_.getSerialNumber(&serial) != vErrNone) {
            failures++;
            ASSERT_EQ(vLink_AwaitStatus(module_.getLink()->getLinkId(), linkStatusRunning, 2000), vErrNone);
        } else {
            EXPECT_EQ(serial, kSerial);
        }
    }
    // Exactly one reply is lost. The rest come back intact with the right serial.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(module_.getStatus(), linkStatusRunning);
}

// Each thread asks for a different value on the same module: serial in one, model in the other. A
// reply handed to the wrong thread shows up as a wrong value. Each counter is written by one
// thread only and read after join.
TEST_F(ModuleAgainstSim, ThreadsSharingALinkEachGetTheirOwnReplies) {
    ASSERT_NO_FATAL_FAILURE(start());
    int serialFailures = 0, modelFailures = 0;
    std::thread other([&] {
        SystemClass mine;
        mine.init(&module_, 0);
        for (int i = 0; i < 100; ++i) {
            uint32_t serial = 0;
            serialFailures += mine.getSerialNumber(&serial) != vErrNone || serial != kSerial;
        }
    });
    for (int i = 0; i < 100; ++i) {
        uint8_t model = 0;
        modelFailures += system_.getModel(&model) != vErrNone || model != 0x15;
    }
    other.join();
    EXPECT_EQ(serialFailures, 0);
    EXPECT_EQ(modelFailures, 0);
}

TEST_F(ModuleAgainstSim, PacketLogGoesToAFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    // mkstemp creates a unique file, which is closed at once; the packet log opens it again by
    // path.
    char path[] = "/tmp/hxlink-packets-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(module_.enablePacketLog(path), vErrNone);
    uint8_t model = 0;
    ASSERT_EQ(system_.getModel(&model), vErrNone);
    // The expected log is a START line, then one line for the sent frame and one for the received
    // frame, each ending in CRLF.
    const std::string expected =
        "5  START\r\n5 > 0x6 0x3 0x3 0x48 0x20 \r\n6 < 0x6 0x4 0x3 0x8 0x0 0x15 \r\n";
    std::string text;
    // The file is reread every 10 ms, for up to about 2 s, until it is at least as long as the
    // expected text.
    for (int i = 0; i < 200 && text.size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(module_.disablePacketLog(), vErrNone);
    EXPECT_EQ(text, expected);
    unlink(path);
}

// This test needs --record and a 20 ms heartbeat, so it starts its own simulator instead of using
// the fixture.
TEST(ModuleAgainstSimHeartbeat, HeartbeatsAreAnsweredAndNeverReachReaders) {
    if (access(SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << SimProcess::binary();
    char record[] = "/tmp/hxlink-record-XXXXXX";
    const int fd = mkstemp(record);
    ASSERT_GE(fd, 0);
    close(fd);
    SimProcess sim({"--record", record, "--module", "serial=1A2B3C4D,heartbeat-ms=20,tcp=127.0.0.1:0"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Module module(2, 0);
    ASSERT_EQ(linktest::disableEther(module), vErrNone);
    ASSERT_EQ(module.connectFromSpec(sTcpSpec(sim.port(kSerial))), vErrNone);
    // 300 ms at a 20 ms heartbeat is about 15 heartbeats. The test asks for at least 5 recorded
    // replies and expects no packet queued for readers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(vLink_GetPacket(module.getLink()->getLinkId()), nullptr);
    EXPECT_TRUE(module.isConnected());
    module.disconnect();
    std::ifstream in(record);
    std::string line;
    int replies = 0;
    while (std::getline(in, line)) replies += line.find("\"heartbeat-reply\"") != std::string::npos;
    EXPECT_GE(replies, 5);
    unlink(record);
}

// The connect with linkTypeUSB fails as a parameter error, leaving a link with no usable
// configuration. Later calls report configuration or connection errors, and an entity never given
// init() reports vErrResource.
TEST(ModuleWithoutSim, ArgumentAndStateErrors) {
    Module module(2, 0);
    EXPECT_EQ(module.connect(linkTypeUSB, 0), vErrParam);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), linkStatusError);
    EXPECT_EQ(module.getLink()->connect(), vErrConfiguration);
    EXPECT_EQ(module.debug(reinterpret_cast<const uint8_t*>("x"), 1), vErrConnection);
    uint8_t data[28] = {};
    EXPECT_EQ(module.getLink()->sendPacket(2, 1, 27, data), vErrConnection);
    EXPECT_EQ(module.enablePacketLog("/tmp/never"), vErrConfiguration);
    SystemClass orphan;
    uint8_t model = 0;
    EXPECT_EQ(orphan.getModel(&model), vErrResource);
    // A VEther spec is refused with vErrConfiguration while the module's VEther config is
    // disabled.
    linkSpec spec{};
    spec.type = linkTypeVEther;
    vEtherConfig config;
    config.enabled = 0;
    ASSERT_EQ(module.setConfig(config), vErrNone);
    EXPECT_EQ(module.connectFromSpec(spec), vErrConfiguration);
}

}  // namespace
