// Recovery of i.MX modules through the serial download ROM, end to end: the tool against
// helixport-sdp-sim on a pseudo-terminal and helixport-update-server on loopback. Each failure ends
// in one error line saying the step and exit status 1.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/app/tool_runner.h"
#include "tests/support/IspSimProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateServerPeers.h"
#include "updater/BirdLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 29 + seed);
    return out;
}

/// A recovery file: the recovery loader (two loader blocks), its start address, the firmware.
std::string recoveryFile(bool shortLoaderBlock) {
    BirdBuilder builder;
    builder.Loader(0x20000000, pattern(3000, 1));
    if (shortLoaderBlock)
        builder.Raw(kBirdBlockLoader, 0, Bytes{0x20, 0x00, 0x10});
    else
        builder.Loader(0x20002000, pattern(700, 2));
    builder.StartAddress(0x20000400);
    builder.Firmware(0x10000, pattern(5000, 3));
    builder.Info(3100, "3.1.3100", 0x0A1B2C3D, "Spindle 8");
    const Bytes file = builder.File();
    return std::string(file.begin(), file.end());
}

class ImxRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<UpdateServerProcess>(Lines{"--repo", repo_.path()});
        ASSERT_FALSE(server_->url().empty());
    }
    ToolRun tool(Lines args) {
        Lines all = {"-i", work_ / "store", "-u", server_->url()};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("helixport-updater", all, 60000);
    }
    TempDir work_;
    TempDir repo_;
    std::unique_ptr<UpdateServerProcess> server_;
};

TEST_F(ImxRecovery, FailuresEndInOneClearErrorAndExit1) {
    const std::string good = work_.Write("good.bird", recoveryFile(false));
    const std::string shortBlock = work_.Write("short.bird", recoveryFile(true));
    struct Case {
        const char* what;
        Lines sim;
        Lines args;  // after "-s PORT"
        std::string text;
        const char* simSays;  // in the simulator's closing line, when not null
    } cases[] = {
        {"-N with a file and no serial",
         {},
         {"-N", "-f", good},
         "Add serial number or remove the bird filename to use a default recovery image.",
         nullptr},
        {"nothing answers at all",
         {"--fault", "no-answer"},
         {"-N"},
         "failed while looking for a bootloader: no ISP bootloader answered on that port. No i.MX serial "
         "download ROM answered either.",
         nullptr},
        {"a loader block without its address word",
         {},
         {"-U", "-t", "RECOVER", "-d", "0A1B2C3D", "-f", shortBlock},
         "failed while writing the recovery loader: loader block 2 of 2 has 3 bytes, too short for its "
         "address word.",
         "files 0"},
        {"a bad final status",
         {"--fault", "bad-status"},
         {"-U", "-t", "RECOVER", "-d", "0A1B2C3D", "-f", good},
         "failed while writing the recovery loader: loader block 1 of 2 at 0x20000000: the ROM did not "
         "report the "
         "write complete.",
         nullptr},
        {"bytes during the data phase",
         {"--fault", "busy-data"},
         {"-U", "-t", "RECOVER", "-d", "0A1B2C3D", "-f", good},
         "failed while writing the recovery loader: loader block 1 of 2 at 0x20000000: the ROM reported an "
         "error "
         "during the data.",
         nullptr},
    };
    for (const Case& c : cases) {
        IspSimProcess sim(c.sim, "helixport-sdp-sim");
        ASSERT_TRUE(sim.ready()) << sim.output();
        Lines args = {"-s", sim.pty()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = tool(args);
        const std::string simOut = sim.Stop();
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << c.what << "\n"
                                                                       << run.out << run.err;
        if (c.simSays) {
            EXPECT_NE(simOut.find(c.simSays), std::string::npos) << c.what << "\n" << simOut;
        }
    }
}

// The port name USB selects the ROM on USB HID; no serial device is opened for it.
TEST_F(ImxRecovery, UsbPortWithoutTheRomSaysSo) {
    ToolRun run = tool({"-N", "-s", "USB"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(
        (run.out + run.err)
            .find("Recovery of the i.MX module on USB failed while looking for the serial download ROM: no "
                  "serial download ROM (USB HID 1FC9:0130) was found."),
        std::string::npos)
        << run.out << run.err;
}

}  // namespace
