// The LPC ISP client: its wait time and return codes as tables, and its commands
// against the ISP ROM simulator on a pseudo-terminal, faults included.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "report/Log.h"
#include "tools/isp-sim/IspRom.h"
#include "tools/sim/transport/PtyTransport.h"
#include "updater/NXPSerial.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case is bytes, baud and expected milliseconds; 0 bytes at 2400 baud still gives 8 ms, so an
// empty transfer does not wait zero.
TEST(NXPSerialTables, WaitTime) {
    struct Case {
        unsigned bytes, baud, ms;
    } cases[] = {{14, 115200, 2}, {4, 9600, 6}, {0, 2400, 8}, {61, 230400, 3}};
    for (const Case& c : cases) EXPECT_EQ(WAIT_TIME_MS(c.bytes, c.baud), c.ms) << c.bytes << " at " << c.baud;
}

// The whole last line is the code: "10" gives 10, not 1; an echoed command line before it ("P 0
// 29\r") is skipped; RESEND and empty input give -1.
TEST(NXPSerialTables, ReturnCodeIsTheWholeNumber) {
    struct Case {
        const char* line;
        int code;
    } cases[] = {{"0\r\n", 0},           {"10\r\n", 10},     {"P 0 29\r0\r\n", 0},
                 {"P 0 29\r19\r\n", 19}, {"RESEND\r\n", -1}, {"", -1}};
    for (const Case& c : cases) EXPECT_EQ(NXPSerialClass::ReturnCode(c.line), c.code) << c.line;
}

/// The ROM simulator on an unpaced pseudo-terminal, with a record of every byte the host sent.
class RecordingRom : public hxisp::IspRom {
  public:
    using IspRom::IspRom;
    // The bytes are recorded before the ROM handles them; mu_ guards heard_ because this may run
    // on the transport's thread while the test calls heard() and forget().
    void hostBytes(const uint8_t* data, size_t size) override {
        {
            std::lock_guard<std::mutex> guard(mu_);
            heard_.append(reinterpret_cast<const char*>(data), size);
        }
        IspRom::hostBytes(data, size);
    }
    std::string heard() {
        std::lock_guard<std::mutex> guard(mu_);
        return heard_;
    }
    // Clearing before a command lets heard() show only the bytes of that command.
    void forget() {
        std::lock_guard<std::mutex> guard(mu_);
        heard_.clear();
    }

  private:
    std::mutex mu_;
    std::string heard_;
};

class IspClient : public ::testing::Test {
  protected:
    void Start(hxisp::IspFaults faults = {}) {
        hxisp::IspRomConfig config;
        // Words 0 and 3 are set so the device ID can be checked against known values; the other
        // words keep the config defaults, and word 1 reads back as 0x22222222.
        config.serialWords[0] = 0xDEADBEEF;
        config.serialWords[3] = 7;
        config.faults = faults;
        rom_ = std::make_unique<RecordingRom>(config);
        transport_ = std::make_unique<hxsim::PtyTransport>(rom_.get(), hxsim::PtyTransport::Options{});
        std::string error;
        // A failed ASSERT returns from Start only, not from the calling test, which goes on
        // running.
        ASSERT_TRUE(transport_->start(&error)) << error;
        ASSERT_EQ(isp_.Connect(transport_->slavePath().c_str(), 115200), vErrNone);
    }
    void Synced(hxisp::IspFaults faults = {}) {
        Start(faults);
        ASSERT_EQ(isp_.Sync(), vErrNone);
    }
    // Disconnects before stopping the transport; WriteResendsWithinItsBudget calls this once per
    // case, and gtest calls it again at the end, so it runs more than once there.
    void TearDown() override {
        isp_.Disconnect();
        if (transport_) transport_->stop();
    }

    std::unique_ptr<RecordingRom> rom_;
    std::unique_ptr<hxsim::PtyTransport> transport_;
    NXPSerialClass isp_;
};

TEST_F(IspClient, ConnectChoosesTheRate) {
    Start();
    struct Case {
        unsigned requested, rate;
    } cases[] = {{0, 2400},        {2400, 2400},     {100000, 115200},
                 {115200, 115200}, {230400, 230400}, {250000, 9600}};
    // Connect is called again on the open client for each rate: 0 becomes 2400, 100000 rounds up
    // to 115200, and 250000 falls back to 9600.
    for (const Case& c : cases) {
        ASSERT_EQ(isp_.Connect(transport_->slavePath().c_str(), c.requested), vErrNone);
        EXPECT_EQ(isp_.baud, c.rate) << c.requested;
    }
    // A missing path gives vErrNotFound, and a file that is not a terminal gives vErrIO, after
    // which stream is null.
    EXPECT_EQ(isp_.Connect("/nonexistent/tty", 115200), vErrNotFound);
    EXPECT_EQ(isp_.Connect("/dev/null", 115200), vErrIO);
    EXPECT_EQ(isp_.stream, nullptr);
}

TEST_F(IspClient, SyncsReadsIdentityAndTakesAnEarlierSyncAsItIs) {
    Synced();
    // Sync leaves echo on.
    EXPECT_TRUE(isp_.echoEnabled);
    ASSERT_EQ(isp_.GetDeviceID(), vErrNone);
    EXPECT_EQ(isp_.deviceId[0], 0xDEADBEEFu);
    EXPECT_EQ(isp_.deviceId[1], 0x22222222u);
    EXPECT_EQ(isp_.deviceId[3], 7u);
    long long part = 0;
    ASSERT_EQ(isp_.GetPartNumber(&part), vErrNone);
    EXPECT_EQ(part, 0x26013F37);
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(isp_.GetBootLoaderVersion(&major, &minor), vErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);

    // A second run finds the bootloader synchronised, with echo on and with echo off.
    for (bool echo : {true, false}) {
        ASSERT_EQ(isp_.SetEcho(echo), vErrNone);
        NXPSerialClass again;
        ASSERT_EQ(again.Connect(transport_->slavePath().c_str(), 115200), vErrNone);
        ASSERT_EQ(again.Sync(), vErrNone) << "echo " << echo;
        EXPECT_EQ(again.echoEnabled, echo);
        ASSERT_EQ(again.GetDeviceID(), vErrNone);
        EXPECT_EQ(again.deviceId[0], 0xDEADBEEFu);
    }
}

/// The lines the host sent after its "W" command: data lines and checksum lines in order.
std::vector<std::string> linesAfterWrite(const std::string& heard) {
    std::vector<std::string> lines;
    size_t at = heard.find("W ");
    at = heard.find("\r\n", at) + 2;
    // The rest is split on CRLF; a final piece with no CRLF is dropped.
    while (at < heard.size()) {
        size_t end = heard.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(heard.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST_F(IspClient, WriteSendsChecksumAfterEveryTwentyLinesAndAtTheEnd) {
    struct Case {
        unsigned count;
        std::vector<unsigned> linesPerChecksum;  // data lines before each checksum
    } cases[] = {{4, {1}}, {900, {20}}, {904, {20, 1}}, {4096, {20, 20, 20, 20, 12}}};
    Synced();
    ASSERT_EQ(isp_.SetEcho(false), vErrNone);
    for (const Case& c : cases) {
        Bytes data(c.count);
        // The fill depends on count, so each case writes different bytes over the same address.
        for (unsigned i = 0; i < c.count; ++i) data[i] = uint8_t(i * 7 + c.count);
        rom_->forget();
        ASSERT_EQ(isp_.Write(0x10001000, c.count, data.data()), vErrNone) << c.count;
        const std::vector<std::string> lines = linesAfterWrite(rom_->heard());
        std::vector<unsigned> rhythm;
        unsigned run = 0, offset = 0, checked = 0;
        for (const std::string& line : lines) {
            // A checksum line is digits only and under 8 characters, since 20 lines × 45 bytes ×
            // 255 is at most 229500; the data lines here are at least 9 characters long.
            if (line[0] >= '0' && line[0] <= '9' && line.size() < 8) {
                rhythm.push_back(run);
                // The checksum covers the bytes since the previous checksum only.
                uint32_t expected = 0;
                // The sum covers data[checked, offset), the bytes sent since the previous
                // checksum.
                for (unsigned i = checked; i < offset; ++i) expected += data[i];
                EXPECT_EQ(line, std::to_string(expected)) << c.count;
                checked = offset;
                run = 0;
            } else {
                // A uuencoded line's first character minus ' ' gives its byte count, masked to 6
                // bits: 'M' (77) gives 45, and '`' gives 64 & 63 = 0.
                offset += unsigned(line[0] - ' ') & 63;
                ++run;
            }
        }
        EXPECT_EQ(rhythm, c.linesPerChecksum) << c.count;
        Bytes back(c.count);
        // Reading the bytes back confirms the ROM stored them where they were written.
        ASSERT_EQ(isp_.Read(0x10001000, c.count, back.data()), vErrNone);
        EXPECT_EQ(back, data);
    }
    // The count has to be a multiple of 4, so 6 is refused.
    EXPECT_EQ(isp_.Write(0x10001000, 6, Bytes(6).data()), vErrParam) << "a count not a multiple of 4";
}

TEST_F(IspClient, WriteResendsWithinItsBudget) {
    struct Case {
        unsigned resends;
        vErr result;
    } cases[] = {{2, vErrNone}, {3, vErrTimeout}};
    // The ROM answers RESEND that many times: after 2 the write still succeeds, and after 3 it
    // fails with vErrTimeout.
    for (const Case& c : cases) {
        hxisp::IspFaults faults;
        faults.resend = c.resends;
        Synced(faults);
        Bytes data(904, 0x5A);
        EXPECT_EQ(isp_.Write(0x10001000, 904, data.data()), c.result) << c.resends << " RESEND";
        // This closes the client and the transport before Synced starts a fresh pair for the next
        // case.
        TearDown();
    }
}

TEST_F(IspClient, CommandStatusesAndFaults) {
    hxisp::IspFaults faults;
    faults.refuseCommand = 'P';
    faults.refuseCode = 10;  // COMPARE_ERROR: its last digit is 0
    // Only the second P command is refused, so the first Prepare succeeds and the second gets code
    // 10.
    faults.refuseOccurrence = 2;
    faults.lostEchoLine = 1;
    Synced(faults);
    // The first line after synchronisation is not echoed: the reply is still read.
    EXPECT_EQ(isp_.Prepare(0, 1), vErrNone);
    // Any nonzero ROM code becomes vErrParam; the code's name is read through LastCodeText.
    EXPECT_EQ(isp_.Prepare(0, 1), vErrParam);
    EXPECT_STREQ(isp_.LastCodeText(), "COMPARE_ERROR");
    EXPECT_EQ(isp_.Prepare(5, 4), vErrParam);
    EXPECT_EQ(isp_.CopyToFlash(0x1080, 0x10001000, 256), vErrParam);
    // Erase before Unlock is refused as CMD_LOCKED.
    EXPECT_EQ(isp_.Erase(0, 1), vErrParam);
    EXPECT_STREQ(isp_.LastCodeText(), "CMD_LOCKED");
    // A code other than DEFAULT_UNLOCK_CODE is refused as INVALID_CODE.
    isp_.unlockCode = 57294;
    EXPECT_EQ(isp_.Unlock(), vErrParam);
    EXPECT_STREQ(isp_.LastCodeText(), "INVALID_CODE");
    isp_.unlockCode = NXPSerialClass::DEFAULT_UNLOCK_CODE;
    EXPECT_EQ(isp_.Unlock(), vErrNone);
    EXPECT_EQ(isp_.Erase(0, 1), vErrNone) << "sectors prepared before the unlock";
    EXPECT_EQ(isp_.Erase(0, 1), vErrParam) << "protection is re-armed after an erase";
    EXPECT_STREQ(isp_.LastCodeText(), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    // Preparing the sector again lets the next erase pass.
    EXPECT_EQ(isp_.Prepare(0, 1), vErrNone);
    EXPECT_EQ(isp_.Erase(0, 1), vErrNone);
}

TEST_F(IspClient, NoAnswerToSync) {
    hxisp::IspFaults faults;
    faults.noSync = true;
    Start(faults);
    // When the ROM never answers synchronisation, Sync returns vErrNotReady.
    EXPECT_EQ(isp_.Sync(), vErrNotReady);
}

}  // namespace
