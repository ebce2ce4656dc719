// The ISP ROM simulator as a program: a real third-party ISP host (lpc21isp) detects the simulated
// part and programs a hex file into it. Skipped when lpc21isp is not installed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/IspSimProcess.h"

namespace {

// The test probes this fixed path with stat and skips itself when nothing is there.
constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";

// Builds Intel HEX text: data records of at most 16 bytes each, then the end-of-file record. The
// offset holds only the low 16 bits of i, which is enough for the 6000-byte image used here.
std::string intelHex(const std::vector<uint8_t>& data) {
    std::string out;
    char cell[8];
    for (size_t i = 0; i < data.size(); i += 16) {
        // Record header: byte count, offset high byte, offset low byte, record type 0 (data). At i
        // = 16 that is 10 00 10 00. Since 6000 = 375·16, every record is full.
        std::vector<uint8_t> rec = {uint8_t(std::min<size_t>(16, data.size() - i)), uint8_t(i >> 8),
                                    uint8_t(i), 0};
        rec.insert(rec.end(), data.begin() + long(i), data.begin() + long(i + rec[0]));
        unsigned sum = 0;
        out += ':';
        for (uint8_t b : rec) {
            snprintf(cell, sizeof cell, "%02X", b);
            out += cell;
            sum += b;
        }
        // The checksum is the two's complement of the low byte of the record's sum, so the record
        // bytes plus the checksum add up to 0 mod 256.
        snprintf(cell, sizeof cell, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += cell;
    }
    return out + ":00000001FF\n";
}

TEST(IspSimWithLpc21isp, DetectsThePartAndProgramsAHexFile) {
    struct stat st;
    if (stat(kLpc21isp, &st) != 0) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp)";
    char dir[] = "/tmp/isp-lpc21isp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    // i·13+5, truncated to a byte, differs between neighbouring bytes, so data written to the
    // wrong offset shows up in the comparison.
    std::vector<uint8_t> image(6000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 5);
    std::ofstream(base + "/fw.hex") << intelHex(image);

    // --dump names the flash image file, which the test reads back only after Stop.
    IspSimProcess sim({"--dump", base + "/flash.bin", "--follow-host-rate", "--rate", "115200"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    // lpc21isp without its DTR/RTS control options (a pseudo-terminal has no modem lines).
    const std::string command = std::string("timeout 60 ") + kLpc21isp + " " + base + "/fw.hex " + sim.pty() +
                                " 115200 14746 > " + base + "/lpc21isp.log 2>&1";
    // The run is capped at 60 seconds by timeout. system returns a wait status, so the check below
    // goes through WIFEXITED and WEXITSTATUS rather than comparing with 0.
    const int status = system(command.c_str());
    std::ifstream logFile(base + "/lpc21isp.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    const std::string simOut = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("LPC1768"), std::string::npos) << log;
    EXPECT_NE(simOut.find("started yes"), std::string::npos) << simOut;

    std::ifstream dump(base + "/flash.bin", std::ios::binary);
    const std::vector<uint8_t> flash((std::istreambuf_iterator<char>(dump)),
                                     std::istreambuf_iterator<char>());
    // The dump covers the whole 512 KiB flash, not just the 6000 bytes that were programmed.
    ASSERT_EQ(flash.size(), 512u * 1024);
    // lpc21isp writes the vector-table checksum into word 7; everything else is the file's.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 28, flash.begin()));
    EXPECT_TRUE(std::equal(image.begin() + 32, image.end(), flash.begin() + 32));
    std::string cleanup = "rm -rf " + base;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
