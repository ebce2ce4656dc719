// Recovery through the LPC ISP bootloader, end to end: the tool against helixport-isp-sim on a
// pseudo-terminal and helixport-update-server on loopback; the simulated flash is compared with the
// descrambled firmware afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/tool_runner.h"
#include "tests/support/IspSimProcess.h"
#include "tests/support/UpdateServerPeers.h"
#include "updater/BirdLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The same serial in number and hex-text form: the number goes into the bird info, and the text
// names the device folder in the repository and the -d argument.
constexpr uint32_t kSerial = 0x0A1B2C3D;
constexpr const char* kSerialText = "0A1B2C3D";
// The fingerprint words: they make up the scramble key, appear in recovery.map and are what the
// fingerprint test expects to see printed.
const uint32_t kWords[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

/// One firmware block of a recovery image.
struct Piece {
    uint32_t address;
    Bytes plain;
};

/// Scrambles a payload with the fingerprint, as the server's recovery images are.
Bytes scramble(const Bytes& plain) {
    // The key holds the words' bytes with the most significant byte first, so kWords[1] fills
    // key[4..7] with 0x22.
    uint8_t key[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) key[4 * w + b] = uint8_t(kWords[w] >> (24 - 8 * b));
    Bytes out(plain.size());
    // Each byte is XORed with the key (which repeats every 16 bytes) and with the previous plain
    // byte, which starts at 0. For example, plain {0xAA, 0x01} gives 0xAA^0x11 = 0xBB, then
    // 0x01^0x11^0xAA = 0xBA.
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        out[i] = plain[i] ^ key[i % 16] ^ previous;
        previous = plain[i];
    }
    return out;
}

// Fixed bytes that differ by seed, so images 1 and 7 give different flash contents; the i / 251
// term stops the i * 31 sequence from repeating every 256 bytes.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 31 + seed + i / 251);
    return out;
}

/// Payloads whose lengths are not multiples of 4 and end in partial chunks (the last one's copy
/// reaching into the next sector), then the end marker.
std::vector<Piece> image(uint8_t seed) {
    // The three blocks hold 5002 + 1001 + 2000 = 8003 bytes, which is the total and the block-2
    // size that the transfer output is checked against.
    return {{0x0000, pattern(5002, seed)},
            {0x10000, pattern(1001, uint8_t(seed + 1))},
            {0x1F800, pattern(2000, uint8_t(seed + 2))}};
}

// Builds a bird file holding the scrambled pieces, the end marker and an info record (build,
// version "3.1.<build>", serial, model). It is returned as a string so TempDir::Write can store
// it.
std::string recoveryBird(const std::vector<Piece>& pieces, uint32_t build) {
    BirdBuilder builder;
    for (const Piece& p : pieces) builder.Firmware(p.address, scramble(p.plain));
    // expectedFlash leaves out this four-byte zero block, so the check requires that the marker is
    // never written over the first piece at address 0.
    builder.Firmware(0, Bytes(4, 0));
    builder.Info(build, "3.1." + std::to_string(build), kSerial, "Spindle 8");
    const Bytes file = builder.File();
    return std::string(file.begin(), file.end());
}

/// The 512 KiB flash a recovery of pieces leaves: erased everywhere else.
Bytes expectedFlash(const std::vector<Piece>& pieces) {
    // Starts from 0xFF everywhere, the erased value, then copies each piece's plain bytes to its
    // address; each piece must end within the 512 KiB.
    Bytes flash(512 * 1024, 0xFF);
    for (const Piece& p : pieces) std::copy(p.plain.begin(), p.plain.end(), flash.begin() + p.address);
    return flash;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty vector, so a simulator that dumped nothing fails the size
    // assertion rather than throwing.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a repository with builds 2000 and 2100 for the serial, and an update server
// started on it.
class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        repo_.Write("devices/" + std::string(kSerialText) + "/2000.bird", recoveryBird(image(1), 2000));
        repo_.Write("devices/" + std::string(kSerialText) + "/2100.bird", recoveryBird(image(7), 2100));
        // This maps the fingerprint words to the serial and build 2100, so a recovery with no -b
        // or -f gets image(7).
        repo_.Write("recovery.map", "11111111 22222222 33333333 44444444 0A1B2C3D 2100\n");
        server_ = std::make_unique<UpdateServerProcess>(Lines{"--repo", repo_.path()});
        // An empty URL means the server did not come up; nothing after it can work.
        ASSERT_FALSE(server_->url().empty());
    }

    /// Runs the tool with the store, the server and args added.
    ToolRun tool(Lines args) { return run_updater(work_ / "store", server_->url(), args); }

    /// Runs a recovery against a fresh simulator; the flash it leaves and whether the part was started.
    ToolRun recover(Lines args, Bytes* flash, bool* started) {
        // A fresh simulator for each recovery, so no flash contents carry over between cases.
        IspSimProcess sim({"--dump", work_ / "flash.bin"});
        EXPECT_TRUE(sim.ready()) << sim.output();
        Lines all = {"-U", "-t", "RECOVER", "-s", sim.pty()};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun run = tool(all);
        // The simulator is stopped before its output is searched and its dump is read, so both
        // show the finished run.
        const std::string out = sim.Stop();
        *started = out.find("started yes") != std::string::npos;
        *flash = readFile(work_ / "flash.bin");
        return run;
    }

    // work_ holds the tool's store, the flash dump and any given files; repo_ is the server's
    // repository.
    TempDir work_;
    TempDir repo_;
    std::unique_ptr<UpdateServerProcess> server_;
};

TEST_F(Recovery, FingerprintPrintsTheFourWords) {
    IspSimProcess sim({});
    ASSERT_TRUE(sim.ready()) << sim.output();
    ToolRun run = tool({"-N", "-s", sim.pty()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[ 11111111 22222222 33333333 44444444 ]"), std::string::npos) << run.out;
}

TEST_F(Recovery, FlashHoldsExactlyTheDescrambledFirmware) {
    const std::string file = work_.Write("given.bird", recoveryBird(image(1), 2000));
    struct Case {
        const char* what;
        Lines args;
        std::vector<Piece> pieces;
        const char* history;  // the history line's build and transport
    } cases[] = {
        {"the server's recovery build", {}, image(7), "\"to_build\":2100,\"transport\":\"serial "},
        {"a build named with -b", {"-b", "2000"}, image(1), "\"to_build\":2000,\"transport\":\"serial "},
        {"a file named with -f",
         {"-f", file, "-d", kSerialText},
         image(1),
         "\"serial\":\"0A1B2C3D\",\"from_build\":null,\"to_build\":2000"},
    };
    for (const Case& c : cases) {
        // The history is deleted for each case, so a match can only come from this case's own run.
        std::filesystem::remove(work_ / "store/updater/history.jsonl");
        Bytes flash;
        bool started = false;
        ToolRun run = recover(c.args, &flash, &started);
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.out << run.err;
        EXPECT_TRUE(started) << c.what;
        // ASSERT guards the whole-image comparison below against a short dump; a failure ends the
        // whole test, not only this case.
        ASSERT_EQ(flash.size(), 512u * 1024) << c.what;
        EXPECT_TRUE(flash == expectedFlash(c.pieces)) << c.what;
        EXPECT_NE(run.out.find("Transferred 3 blocks, 8003 total bytes"), std::string::npos)
            << c.what << run.out;
        EXPECT_NE(run.out.find("Transferring firmware block 2 of 3, 1001 bytes"), std::string::npos)
            << run.out;
        const Bytes history = readFile(work_ / "store/updater/history.jsonl");
        EXPECT_NE(std::string(history.begin(), history.end()).find(c.history), std::string::npos)
            << c.what << "\n"
            << std::string(history.begin(), history.end());
    }
}

TEST_F(Recovery, ProgressBarsShowOnATerminal) {
    IspSimProcess sim({});
    ASSERT_TRUE(sim.ready()) << sim.output();
    // script(1) gives the tool a terminal and copies what it shows to standard output.
    const std::string command = std::string(HELIXPORT_BIN_DIR) + "/helixport-updater -i " +
                                (work_ / "store") + " -u " + server_->url() + " -U -t RECOVER -s " +
                                sim.pty();
    // script runs the tool quietly (-q), flushes as it goes (-f), returns the tool's exit status
    // (-e) and sends its typescript to /dev/null.
    ToolRun run = run_tool("/usr/bin/script", {"-qfec", command, "/dev/null"}, 60000);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // "(100% )" is part of a progress bar, which is drawn only when the output is a terminal.
    EXPECT_NE(run.out.find("(100% )"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Transferring firmware block 1 of 3, 5002 bytes"), std::string::npos) << run.out;
}

TEST_F(Recovery, FailuresEndInOneClearErrorAndExit1) {
    const std::string plainFile = work_.Write("not-a-tty", "x");
    struct Case {
        const char* what;
        Lines sim;
        std::string port;  // empty: the simulator's
        std::string text;
    } cases[] = {
        {"nothing answers the sync",
         {"--fault", "no-sync"},
         "",
         "failed while looking for a bootloader: no ISP bootloader answered on that port."},
        {"a RESEND storm",
         {"--fault", "resend:1000"},
         "",
         "failed while sending firmware block 1 of 3 at 0x00000000 to RAM: the bootloader asked for the data "
         "again too often (RESEND)."},
        {"a refused prepare",
         {"--fault", "refuse:P:7"},
         "",
         "failed while preparing the flash for erasing: the bootloader answered INVALID_SECTOR."},
        {"an unknown fingerprint",
         {"--serial-words", "01020304,05060708,090A0B0C,0D0E0F10"},
         "",
         "Failed to retrieve recovery information from Veltrane server"},
        {"a port that does not exist",
         {},
         "/nonexistent/ttyS9",
         "failed while opening the port: the port does not exist."},
        {"a port that is not a serial line",
         {},
         plainFile,
         "failed while opening the port: it is not a serial line."},
    };
    for (const Case& c : cases) {
        IspSimProcess sim(c.sim);
        ASSERT_TRUE(sim.ready()) << sim.output();
        // For the last two cases a simulator still runs, but the tool is pointed at a path that
        // does not exist or at a plain file.
        const std::string port = c.port.empty() ? sim.pty() : c.port;
        ToolRun run = tool({"-U", "-t", "RECOVER", "-s", port});
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
        // Output and error are searched together, so the message may appear on either stream.
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << c.what << "\n"
                                                                       << run.out << run.err;
    }
}

}  // namespace
