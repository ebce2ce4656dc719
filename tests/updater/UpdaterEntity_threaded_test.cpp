// The upgrade entity against a scripted loader on loopback TCP: how images are cut into packets, how
// the module's counts and sums are checked, and how each refusal or silence ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>

#include "tests/common/ModuleSetup_support.h"
#include "tests/common/ScriptedModule_support.h"
#include "tests/support/RecordingDisplay.h"
#include "updater/UpdaterEntity.h"

using linktest::Bytes;
using Veltrane::Helixport::Module;

namespace {

constexpr uint8_t kAddress = 2;

/// What the scripted loader does differently from a good one.
struct Quirks {
    uint32_t shortDataAt = 0;     ///< this DATA packet (1-based) is answered one byte short...
    uint32_t shortDataTimes = 0;  ///< ...this many times in a row (0: never)
    uint32_t sumOffset = 0;       ///< added to every SUM answer
    bool silentWrite = false;     ///< WRITE gets no answer
    uint8_t prepareStatus = 0;    ///< non-zero: PREPARE refused with this status
    bool shortInit = false;       ///< INIT answered with 2 bytes only
    uint16_t blockSize = 256;
};

/// A loader of our own: answers the upgrade sub-commands with the payloads the protocol gives.
class ScriptedLoader {
  public:
    explicit ScriptedLoader(const Quirks& q) : quirks_(q) {
        module_.setHandler([this](const Bytes& frame) { return answer(frame); });
    }
    uint16_t port() const { return module_.port(); }
    /// Each request received as "D26" (DATA with 26 bytes), "S" (SUM), "W256" (WRITE of 256), "P", "I",
    /// "L", "R", separated by spaces.
    std::string requests() {
        std::string out;
        for (const Bytes& f : module_.frames()) {
            if (f.size() < 4 || f[2] != UpdaterEntity::cmdUPGRADE) continue;
            const uint8_t sub = f[3];
            std::string r = std::string(1, "IDLPSWR"[sub < 7 ? sub : 0]);
            if (sub == UpdaterEntity::val_UPGRADE_DATA) r += std::to_string(f[1] - 2);
            if (sub == UpdaterEntity::val_UPGRADE_WRITE) r += std::to_string(f[4] << 8 | f[5]);
            out += (out.empty() ? "" : " ") + r;
        }
        return out;
    }
    /// Image bytes the loader took, in order.
    const Bytes& taken() const { return taken_; }

  private:
    Bytes reply(std::initializer_list<uint8_t> payload) {
        Bytes r{kAddress, uint8_t(payload.size())};
        r.insert(r.end(), payload);
        return r;
    }
    Bytes answer(const Bytes& frame) {
        if (frame.size() < 4 || frame[2] != UpdaterEntity::cmdUPGRADE) return {};
        const uint8_t n = uint8_t(frame.size() - 4);
        switch (frame[3]) {
            case UpdaterEntity::val_UPGRADE_INIT:
                return quirks_.shortInit ? reply({0x5F, 0}) : reply({0x5F, 0, 0x10, 0, 0, 0});
            case UpdaterEntity::val_UPGRADE_PREPARE:
                return reply({0x5F, 7, quirks_.prepareStatus, uint8_t(quirks_.blockSize >> 8),
                              uint8_t(quirks_.blockSize)});
            case UpdaterEntity::val_UPGRADE_DATA:
                if (++data_ == quirks_.shortDataAt && refused_ < quirks_.shortDataTimes) {
                    ++refused_;
                    --data_;  // the same packet comes again
                    return reply({0x5F, 1, uint8_t(n - 1)});
                }
                for (size_t i = 4; i < frame.size(); ++i) {
                    sum_ += frame[i];
                    taken_.push_back(frame[i]);
                }
                return reply({0x5F, 1, n});
            case UpdaterEntity::val_UPGRADE_SUM: {
                const uint32_t s = sum_ + quirks_.sumOffset;
                sum_ = 0;
                return reply({0x5F, 7, 0, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
            }
            case UpdaterEntity::val_UPGRADE_WRITE:
                return quirks_.silentWrite ? Bytes{} : reply({0x5F, 7, 0});
            default:
                return {};
        }
    }

    Quirks quirks_;
    linktest::ScriptedModule module_{kAddress};
    uint32_t data_ = 0, refused_ = 0, sum_ = 0;
    Bytes taken_;
};

/// A block as a bird file holds it: the load address (big-endian), then `imageBytes` bytes.
Bytes block(uint32_t address, size_t imageBytes) {
    Bytes b{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    for (size_t i = 0; i < imageBytes; ++i) b.push_back(uint8_t(i * 7 + 3));
    return b;
}

/// "D26 D26 ... Dk" for n image bytes.
std::string data_packets(size_t n) {
    std::string out;
    for (; n > 0; n -= std::min<size_t>(n, 26))
        out += (out.empty() ? "D" : " D") + std::to_string(std::min<size_t>(n, 26));
    return out;
}

class UpdaterEntityTest : public ::testing::Test {
  protected:
    void start(const Quirks& q = {}, bool routed = false) {
        loader_ = std::make_unique<ScriptedLoader>(q);
        ASSERT_EQ(linktest::disableEther(module_), vErrNone);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.ipAddress = htonl(INADDR_LOOPBACK);
        spec.ipPort = loader_->port();
        ASSERT_EQ(module_.connectFromSpec(spec), vErrNone);
        entity_.init(&module_, 0, true, routed);
    }
    void TearDown() override { module_.disconnect(); }

    std::unique_ptr<ScriptedLoader> loader_;
    Module module_{kAddress, false, 0};
    UpdaterEntity entity_;
    RecordingDisplay display_;
};

TEST_F(UpdaterEntityTest, CutsImagesIntoPacketsAndChunks) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A loader block of 60 image bytes: one DATA run and one SUM for the whole block.
    const Bytes loader = block(0x10000000, 60);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity_.TransferPrepare(loader.data(), uint32_t(loader.size()), 5, blockSize), vErrNone);
    EXPECT_EQ(blockSize, 256);
    ASSERT_EQ(entity_.LoaderTransfer(loader.data(), uint32_t(loader.size())), vErrNone);
    EXPECT_EQ(loader_->requests(), "P D26 D26 D8 S");

    // A firmware block of 1000 image bytes with block size 256: chunks of 256, 256, 256 and 232, each
    // summed and then written with its own length.
    const Bytes firmware = block(0, 1000);
    ASSERT_EQ(entity_.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), 256, display_), vErrNone);
    std::string expected = "P D26 D26 D8 S";
    for (size_t chunk : {256, 256, 256, 232})
        expected += " " + data_packets(chunk) + " S W" + std::to_string(chunk);
    EXPECT_EQ(loader_->requests(), expected);
    Bytes image(loader.begin() + 4, loader.end());
    image.insert(image.end(), firmware.begin() + 4, firmware.end());
    EXPECT_EQ(loader_->taken(), image);
    // The bar ends full; it counts the whole block, address included.
    ASSERT_GE(display_.calls.size(), 2u);
    EXPECT_EQ(display_.calls.front(), "progress on");
    EXPECT_EQ(display_.calls[display_.calls.size() - 2], "progress " + std::to_string(1.0));
    EXPECT_EQ(display_.calls.back(), "progress off");
}

TEST_F(UpdaterEntityTest, RepeatsADataPacketTheModuleDidNotTakeButNotForever) {
    struct Case {
        const char* name;
        uint32_t shortTimes;
        vErr result;
        std::string requests;
        std::string trail;
    } cases[] = {
        // The sum counts the repeated packet once.
        {"once", 1, vErrNone, "D26 D26 D26 D8 S", ""},
        {"until the bound", 100, vErrPacket, "D26 D26 D26 D26 D26 D26 D26 D26 D26 D26 D26",
         "the module took 25 of 26 bytes of DATA at byte 26, 10 times (Invalid Size)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quirks q;
        q.shortDataAt = 2;
        q.shortDataTimes = c.shortTimes;
        ASSERT_NO_FATAL_FAILURE(start(q));
        const Bytes loader = block(0x10000000, 60);
        EXPECT_EQ(entity_.LoaderTransfer(loader.data(), uint32_t(loader.size())), c.result);
        EXPECT_EQ(loader_->requests(), c.requests);
        EXPECT_EQ(entity_.trail(), c.trail);
        module_.disconnect();
    }
}

TEST_F(UpdaterEntityTest, EachRefusalOrSilenceEndsInItsErrorAndTrail) {
    const Bytes firmware = block(0x00010000, 1000);
    using Step = std::function<vErr(UpdaterEntity&, RecordingDisplay&)>;
    const Step transfer = [&](UpdaterEntity& e, RecordingDisplay& d) {
        return e.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), 256, d);
    };
    struct Case {
        const char* name;
        Quirks quirks;
        Step step;
        vErr result;
        std::string requests;
        std::string trail;
    } cases[] = {
        // A sum off by one fails the chunk before anything is written.
        {"sum off by one", Quirks{.sumOffset = 1}, transfer, vErrInvalidOption, data_packets(256) + " S",
         "chunk 1 at 0x00010000: the module's byte sum 00007F81 is not 00007F80 (Invalid option code)"},
        {"write unanswered", Quirks{.silentWrite = true}, transfer, vErrInvalidOption,
         data_packets(256) + " S W256",
         "chunk 1 at 0x00010000: no reply to WRITE of 256 bytes (Timeout occurred)"},
        {"prepare refused", Quirks{.prepareStatus = 7},
         [&](UpdaterEntity& e, RecordingDisplay&) {
             uint16_t size = 0;
             return e.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, size);
         },
         vErrInvalidOption, "P", "the module refused PREPARE for 0x00010000 (Invalid Mode)"},
        {"short INIT reply", Quirks{.shortInit = true},
         [](UpdaterEntity& e, RecordingDisplay&) { return e.LoaderInit(); }, vErrPacket, "I",
         "INIT reply of 2 bytes (Packet byte invalid)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.quirks));
        EXPECT_EQ(c.step(entity_, display_), c.result);
        EXPECT_EQ(loader_->requests(), c.requests);
        EXPECT_EQ(entity_.trail(), c.trail);
        module_.disconnect();
    }
}

TEST_F(UpdaterEntityTest, RebootWaitsForTheLinkToDropOnlyWhenDirect) {
    // Routed: the router's link stays up through the module's restart; one pause, no error.
    ASSERT_NO_FATAL_FAILURE(start({}, true));
    EXPECT_EQ(entity_.LoaderReboot(display_), vErrNone);
    EXPECT_EQ(display_.calls, (std::vector<std::string>{"spin", "spin off"}));
    module_.disconnect();

    // Direct, and the module ignores REBOOT: the wait ends at its bound with an error.
    ASSERT_NO_FATAL_FAILURE(start({}, false));
    EXPECT_EQ(entity_.LoaderReboot(display_), vErrTimeout);
    EXPECT_EQ(entity_.trail(), "the module did not restart within 10 s of REBOOT (Timeout occurred)");
    EXPECT_EQ(loader_->requests(), "R");
}

}  // namespace
