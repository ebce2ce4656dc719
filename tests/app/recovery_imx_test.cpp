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
    ToolRun tool(Lines args) { return run_updater(work_ / "store", server_->url(), args); }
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

/// Where the ROM before the recovery loader sits: on a UART (a pseudo-terminal) or on USB HID.
enum class Rom { Uart, Hid };

/// helixport-sim with a recovery loader behind the ROM (identifier words 0A0A0A0A, 0B0B0B0B,
/// 0C0C0C0C, 0D0D0D0D at sub-indices 0 to 3) runs the tool with "-s PORT" and args, then
/// (listAfter) lists USB until the module is back (at most 10 tries a second apart).
struct RomSession {
    std::string update, discovery;
    int status = -1;
};

class ImxLoaderRecovery : public ImxRecovery {
  protected:
    void SetUp() override {
        ImxRecovery::SetUp();
        // The default recovery image (the loader the ROM gets), and the module's own build.
        ASSERT_EQ(bird("devices/DEADDEAD/3000.bird", {"--build", "3000", "--version", "3.0.0"}), 0);
        ASSERT_EQ(bird("devices/0A1B2C3D/3200.bird",
                       {"--build", "3200", "--version", "3.2.0", "--serial", "0A1B2C3D"}),
                  0);
        repo_.Write("recovery.map", "0D0D0D0D 0C0C0C0C 0B0B0B0B 0A0A0A0A 0A1B2C3D 3200\n");
    }
    int bird(const std::string& relative, Lines args) {
        Lines all = {"image", "-o", repo_ / relative, "--model-code", "19", "--start", "0x20000400"};
        all.insert(all.end(), args.begin(), args.end());
        repo_.Write(relative, "");
        return run_tool("helixport-bird", all).status;
    }
    /// romOptions: more module options, such as a ROM fault. first: when not empty, a run of the tool
    /// before args in the same session that leaves the module restarting; once it is back (the
    /// record says so, and on USB HID the ROM's next hidraw node is there) args run.
    RomSession onRom(Rom rom, const Lines& args, bool listAfter = true, const std::string& romOptions = "",
                     const Lines& first = {}) {
        const std::string port = rom == Rom::Uart ? work_ / "rom" : "USB";
        auto updater = [&](const Lines& words) {
            std::string line = shell_word(std::string(HELIXPORT_BIN_DIR "/helixport-updater")) + " -i " +
                               shell_word(work_ / "store") + " -u " + shell_word(server_->url()) + " -s " +
                               shell_word(port);
            for (const std::string& a : words) line += " " + shell_word(a);
            return line;
        };
        const std::string record = work_ / "record.jsonl";
        std::string update = updater(args);
        if (!first.empty()) {
            const std::string romBack = rom == Rom::Hid ? " && [ -e /dev/hidraw1 ]" : "";
            update = updater(first) + "; for i in $(seq 100); do grep -q '\"event\":\"back\"' " +
                     shell_word(record) + romBack + " && break; sleep 0.1; done; " + update;
        }
        const std::string discover = shell_word(std::string(HELIXPORT_BIN_DIR "/helixport-updater")) +
                                     " -i " + shell_word(work_ / "store") + " -D -t USB";
        const std::string script =
            !listAfter ? update
                       : update + "; s=$?; echo '=== discovery'; for i in 1 2 3 4 5 6 7 8 9 10; do " +
                             discover + " > " + shell_word(work_ / "d.txt") + "; grep -q 0A1B2C3D " +
                             shell_word(work_ / "d.txt") + " && break; sleep 1; done; cat " +
                             shell_word(work_ / "d.txt") + "; exit $s";
        const std::string romOption = rom == Rom::Uart ? "sdp-uart=" + port : std::string("sdp-hid=yes");
        ToolRun run = run_tool("helixport-sim",
                               {"--module",
                                "serial=0A1B2C3D,model=19,flash=empty,usb=yes," + romOption +
                                    ",identifiers=0A0A0A0A:0B0B0B0B:0C0C0C0C:0D0D0D0D" + romOptions,
                                "--record", record, "--usb", "--", "/bin/sh", "-c", script},
                               180000);
        RomSession s;
        s.status = run.status;
        const size_t mark = run.out.find("=== discovery");
        s.update = run.out.substr(0, mark) + run.err;
        if (mark != std::string::npos) s.discovery = run.out.substr(mark);
        return s;
    }
};

const char* romName(Rom rom) {
    return rom == Rom::Uart ? "UART" : "USB HID";
}

// -N on the USB port name goes straight to the ROM on USB HID: no serial device is opened.
TEST_F(ImxLoaderRecovery, FingerprintPrintsTheIdentifierWordsLastFirst) {
    for (Rom rom : {Rom::Uart, Rom::Hid}) {
        RomSession s = onRom(rom, {"-N", "-X", "0x1000"}, false);
        EXPECT_EQ(s.status, 0) << romName(rom) << "\n" << s.update;
        EXPECT_NE(s.update.find("[ 0D0D0D0D 0C0C0C0C 0B0B0B0B 0A0A0A0A ]"), std::string::npos)
            << romName(rom) << "\n"
            << s.update;
        // The LPC probe opens a serial port on the UART only.
        EXPECT_EQ(s.update.find("Creating serial connection") != std::string::npos, rom == Rom::Uart)
            << romName(rom) << "\n"
            << s.update;
    }
}

// Without -b or -f the server names the module and its recovery build; with -f and -d the file
// is both the loader and the firmware.
TEST_F(ImxLoaderRecovery, RecoveryBootsTheNewBuild) {
    const std::string own = work_ / "own.bird";
    ASSERT_EQ(run_tool("helixport-bird", {"image", "-o", own, "--model-code", "19", "--build", "3300",
                                          "--version", "3.3.0", "--serial", "0A1B2C3D"})
                  .status,
              0);
    struct Case {
        const char* what;
        Rom rom;
        Lines args;
        const char* build;
    } cases[] = {
        {"the server's recovery build", Rom::Uart, {"-U", "-t", "RECOVER"}, "3.2.0 (3200)"},
        {"a file and a serial",
         Rom::Uart,
         {"-U", "-t", "RECOVER", "-d", "0A1B2C3D", "-f", own},
         "3.3.0 (3300)"},
        {"the server's recovery build", Rom::Hid, {"-U", "-t", "RECOVER"}, "3.2.0 (3200)"},
        {"a file and a serial",
         Rom::Hid,
         {"-U", "-t", "RECOVER", "-d", "0A1B2C3D", "-f", own},
         "3.3.0 (3300)"},
    };
    for (const Case& c : cases) {
        RomSession s = onRom(c.rom, c.args);
        EXPECT_EQ(s.status, 0) << romName(c.rom) << ", " << c.what << "\n" << s.update;
        EXPECT_NE(s.discovery.find(c.build), std::string::npos) << romName(c.rom) << ", " << c.what << "\n"
                                                                << s.update << s.discovery;
    }
}

// The reset at the end of -N takes the processor back into its ROM (the flash holds no image), so
// a recovery in the same session finds the ROM again and loads the loader afresh.
TEST_F(ImxLoaderRecovery, RecoveryAfterFingerprintFindsTheRomAgain) {
    for (Rom rom : {Rom::Uart, Rom::Hid}) {
        RomSession s = onRom(rom, {"-U", "-t", "RECOVER"}, true, "", {"-N"});
        EXPECT_NE(s.update.find("[ 0D0D0D0D 0C0C0C0C 0B0B0B0B 0A0A0A0A ]"), std::string::npos)
            << romName(rom) << "\n"
            << s.update;
        EXPECT_EQ(s.status, 0) << romName(rom) << "\n" << s.update;
        EXPECT_NE(s.discovery.find("3.2.0 (3200)"), std::string::npos) << romName(rom) << "\n"
                                                                       << s.update << s.discovery;
    }
}

// A ROM on USB HID that never answers: one error line within the liveness check's bound, exit 1,
// and the module stays in the ROM (nothing on USB).
TEST_F(ImxLoaderRecovery, SilentHidRomEndsInOneClearError) {
    RomSession s = onRom(Rom::Hid, {"-U", "-t", "RECOVER", "-d", "0A1B2C3D"}, false, ",sdp-fault=no-answer");
    EXPECT_EQ(s.status, 1) << s.update;
    EXPECT_NE(
        s.update.find("Recovery of the i.MX module on USB failed while writing the recovery loader: loader "
                      "block 1 of 1 at 0x"),
        std::string::npos)
        << s.update;
    EXPECT_NE(s.update.find("the ROM did not answer."), std::string::npos) << s.update;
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
