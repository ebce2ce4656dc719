/*
 * Runs the built helixport-bird binary in a child process and checks what it does, using the
 * updater's BirdFile reader, BirdBuilder for inputs made by hand, and the simulator's image
 * parser. A build is checked against the reader and against the tool's own info report, and a file
 * with a wrong checksum and a wrong block count must still be reported. A table of bad arguments
 * and bad files must each fail with status 1 and a given message. Images from the image command
 * must be readable by the updater and, once their serial is patched, by the simulator. Every test
 * keeps its files in its own TempDir.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/vDefs.h"
#include "common/vVersion.h"
#include "tests/support/ChildProcess.h"
#include "tests/updater/store_support.h"
#include "tools/sim/FirmwareImage.h"
#include "updater/BirdFile.h"
#include "updater/BirdLayout.h"

namespace {

struct Result {
    int status;
    // A test compares this one string, because standard error is merged into standard output.
    std::string output;  // standard output and standard error
};

/// Runs helixport-bird with args (words apart by spaces), at most 60 s.
Result RunTool(const std::string& args) {
    std::vector<std::string> argv = {std::string(HELIXPORT_BIN_DIR) + "/helixport-bird"};
    std::istringstream words(args);
    // The words are split on whitespace, so no argument, temporary paths included, can hold a
    // space.
    for (std::string word; words >> word;) argv.push_back(word);
    ChildProcess tool(argv, {.err = ChildStream::IntoOut});
    const ChildExit exit = tool.Finish(std::chrono::seconds(60));
    // exit.code() is the tool's status; the tests expect 0 on success and 1 on every failure case.
    return {exit.code(), tool.out()};
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    // The product is taken mod 256, so each seed gives different bytes: seed 2 gives 62, 63, 64, …
    // and seed 1 gives 31, 32, ….
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
    return b;
}

}  // namespace

TEST(BirdTool, BuildAndInfoRoundTripEveryBlockType) {
    TempDir dir;
    WriteBytes(dir / "loader.bin", Pattern(100, 1));
    WriteBytes(dir / "fw.bin", Pattern(300, 2));
    WriteBytes(dir / "other.bin", Pattern(3, 3));
    std::string out = dir / "t.bird";
    // Each --loader and --firmware takes ADDR:FILE:FLAGS, and --block takes TYPE:FILE:FLAGS (type
    // 3, flags 7 here); the remaining options add the serial-offsets, start-address and info
    // blocks.
    Result built = RunTool("build -o " + out + " --loader 0x10000000:" + (dir / "loader.bin") +
                           ":2 --firmware 0:" + (dir / "fw.bin") + ":1 --block 3:" + (dir / "other.bin") +
                           ":7 --serial-offsets 0x120:0x128 --start 0x10000040 --build 1200 --version 2.16.0"
                           " --serial 1234abcd --model HX-400");
    ASSERT_EQ(built.status, 0) << built.output;
    // A successful build prints nothing.
    EXPECT_EQ(built.output, "");

    // The updater's reader sees what the tool wrote.
    BirdFile bird(out.c_str());
    // Six blocks: the three given, then serial offsets, start address and info, in the order the
    // listing below shows.
    ASSERT_EQ(bird.BlockCount(), 6u);
    EXPECT_EQ(bird.GetBuild(), 1200u);
    EXPECT_EQ(bird.GetVersion(), "2.16.0");
    EXPECT_EQ(bird.GetSerialNumber(), 0x1234ABCDu);
    EXPECT_TRUE(bird.ValidateModel("HX-400"));
    EXPECT_EQ(bird.SerialNumberAddress(), 0x120u);
    EXPECT_EQ(bird.DescriptorAddress(), 0x128u);
    // Blocks with an address carry 4 extra bytes before their payload (loader 100 → 104, firmware
    // 300 → 304, while the "other" block stays at 3), so the payload is compared from data + 4.
    const BirdBlock& fw = bird.Blocks()[1];
    EXPECT_EQ(std::vector<uint8_t>(fw.data + 4, fw.data + fw.length), Pattern(300, 2));

    // For a file the tool wrote, the stored checksum and the computed body CRC-32 are equal, so
    // both printed lines use FileChecksum().
    char checksum[128];
    snprintf(checksum, sizeof checksum,
             "file checksum: 0x%08X\nbody CRC-32: 0x%08X (the checksum helixport-bird writes)\n",
             bird.FileChecksum(), bird.FileChecksum());
    Result info = RunTool("info " + out);
    ASSERT_EQ(info.status, 0) << info.output;
    std::string expected_head = "file: " + out +
                                "\n"
                                "signature: bird (62697264)\n"
                                "format version: 1.1\n";
    // Only the head and the tail of the report are compared exactly; the lines between them are
    // not checked.
    EXPECT_EQ(info.output.substr(0, expected_head.size()), expected_head);
    std::string expected_tail =
        "stored block count: 6\n"
        "blocks:\n"
        "  #   type                 flags length     address\n"
        "  1   0    loader          2     104        0x10000000\n"
        "  2   1    firmware        1     304        0x00000000\n"
        "  3   3    other           7     3          -\n"
        "  4   2    serial-offsets  0     8          -\n"
        "  5   5    start-address   0     4          -\n"
        "  6   4    info            0     64         -\n"
        "serial offsets: serial number 0x00000120, descriptor 0x00000128\n"
        "start address: 0x10000040\n"
        "info:\n"
        "  build    1200\n"
        "  version  2.16.0\n"
        "  serial   1234ABCD\n"
        "  model    HX-400\n" +
        std::string(checksum);
    // Without this check, a shorter output would make the substr below throw std::out_of_range.
    ASSERT_GE(info.output.size(), expected_tail.size());
    EXPECT_EQ(info.output.substr(info.output.size() - expected_tail.size()), expected_tail);
}

TEST(BirdTool, InfoShowsAForeignChecksumAndReportsMalformedBodies) {
    TempDir dir;
    // One firmware block but a stored count of 2 gives a body that does not match its count.
    std::vector<uint8_t> body = BirdBuilder().Firmware(0, Pattern(8, 1)).StoredCount(2).Body();
    body[body.size() - 1] ^= 0xFF;  // some other producer's checksum
    WriteBytes(dir / "foreign.bird", BirdBuilder::Wrap(body));
    Result info = RunTool("info " + (dir / "foreign.bird"));
    // A malformed body gives status 1, but info still prints the checksum and the reason.
    EXPECT_EQ(info.status, 1);
    char checksum[64];
    // The expected value is the altered checksum as stored, read from the body's last four bytes.
    snprintf(checksum, sizeof checksum, "file checksum: 0x%08X\n", BirdGetInt(body.data() + body.size() - 4));
    EXPECT_NE(info.output.find(checksum), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("helixport-bird: 1 blocks found, 2 stored\n"), std::string::npos)
        << info.output;
}

TEST(BirdTool, BadArgumentsAndFilesFailWithAMessage) {
    TempDir dir;
    WriteBytes(dir / "img", Pattern(4, 0));
    // The file begins with the signature and version bytes but nothing after them is zlib data, so
    // reading it fails at the decompress step.
    WriteText(dir / "junk.bird", "bird\x01\x01 not zlib at all");
    std::string img = dir / "img";
    struct Case {
        std::string args;
        std::string message;
    };
    // Each row gives the arguments and a part of the expected message, which may appear anywhere
    // in the output; 0x100000000 is one past 32 bits and is rejected in the same way as the
    // non-hex 0x1g.
    const Case cases[] = {
        {"", "usage:"},
        {"frobnicate", "helixport-bird: unknown command 'frobnicate'"},
        {"info", "helixport-bird: info takes exactly one FILE"},
        {"info " + (dir / "missing"), "helixport-bird: cannot read '" + (dir / "missing") + "'"},
        {"info " + (dir / "junk.bird"),
         "helixport-bird: cannot decompress the body of '" + (dir / "junk.bird") + "'"},
        {"build --firmware 0:" + img, "helixport-bird: build: -o OUT is required"},
        {"build -o x --firmware 0x1g:" + img, "helixport-bird: bad address '0x1g'"},
        {"build -o x --firmware 0x100000000:" + img, "helixport-bird: bad address '0x100000000'"},
        {"build -o x --loader 0:" + img + ":8", "helixport-bird: bad flags '8'"},
        {"build -o x --loader 0", "helixport-bird: expected ADDR:FILE[:FLAGS], got '0'"},
        {"build -o x --block 32:" + img, "helixport-bird: bad block type '32'"},
        {"build -o x --model ABCDEFGHIJKLMNOPQ",
         "helixport-bird: info field 'ABCDEFGHIJKLMNOPQ' is longer than 16"},
        {"build -o x --build -1", "helixport-bird: bad build '-1'"},
        {"build -o x --serial", "helixport-bird: build: --serial needs HEX"},
        {"build -o " + (dir / "no/such/dir/x.bird") + " --start 0", "helixport-bird: cannot write '"},
    };
    for (const Case& c : cases) {
        Result r = RunTool(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    }
    // Afterwards only the two inputs are there, so the failed write into no/such/dir left no
    // folders behind.
    EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"img", "junk.bird"}));
}

TEST(BirdTool, ImageBuildsFilesTheSimulatorBootsAndTheUpdaterPatches) {
    TempDir dir;
    struct Case {
        std::string args;
        bool generic;
        uint32_t serial;
    };
    // The generic case has a loader block, serial offsets and kUnknownSerial; the other bakes in
    // the serial and sets --loader-size 0, so it has no loader block and no offsets.
    for (const Case& c : {Case{"--generic --payload-size 3000", true, hxfw::kUnknownSerial},
                          Case{"--serial 0a1b2c3d --loader-size 0", false, 0x0A1B2C3D}}) {
        // Both cases write the same path, so the second run replaces the first file.
        std::string out = dir / "image.bird";
        Result built =
            RunTool("image -o " + out + " --build 1300 --version 2.16.1 --model-code 19 " + c.args);
        ASSERT_EQ(built.status, 0) << built.output;
        BirdFile bird(out.c_str());
        EXPECT_EQ(bird.GetBuild(), 1300u);
        EXPECT_EQ(bird.GetVersion(), "2.16.1");
        EXPECT_TRUE(bird.ValidateModel(vDefs_GetModelName(19)));
        EXPECT_EQ(bird.GetSerialNumber(), c.serial);
        EXPECT_EQ(bird.SerialOffsetsPresent(), c.generic);
        EXPECT_EQ(bird.FindBlocks(BirdFile::BIRD_BLOCK_LOADER).size(), c.generic ? 1u : 0u);

        auto firmware = bird.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
        ASSERT_EQ(firmware.size(), 1u);
        EXPECT_EQ(firmware[0].address, hxfw::kImageBase);
        // Only a generic image has offsets to patch; the test expects the patch to show through
        // firmware[0].data, fetched earlier, so both cases end with serial 0x0A1B2C3D.
        if (c.generic) {
            // The updater patches a generic image the way the simulator reads it back.
            EXPECT_EQ(bird.SerialNumberAddress(), hxfw::kSerialNumberAddress);
            ASSERT_TRUE(bird.ReplaceSerialNumber(0x0A1B2C3D));
        }
        hxfw::ImageInfo info;
        // The 4 bytes before the image are skipped; an empty string means the parse succeeded, and
        // any other value is an error text.
        ASSERT_EQ(hxfw::parseImage(firmware[0].data + 4, firmware[0].length - 4, &info), "");
        EXPECT_EQ(info.build, 1300u);
        EXPECT_EQ(info.version, vVersion_Pack(2, 16, 1));
        EXPECT_EQ(info.model, 19u);
        EXPECT_EQ(info.serial, 0x0A1B2C3Du);
        // The descriptor is the serial in upper-case hex.
        EXPECT_EQ(info.descriptor, "0A1B2C3D");
    }
    struct Error {
        std::string args;
        std::string message;
    };
    // Each row leaves out or breaks one option; for "1.0.256" the message names only the bad part,
    // 256, not the whole version.
    for (const Error& e : {
             Error{"--version 1.0.0 --model-code 19", "image: --build N is required"},
             Error{"--build 1 --version 1.0 --model-code 19", "bad version '1.0'"},
             Error{"--build 1 --version 1.0.256 --model-code 19", "bad version '256'"},
             Error{"--build 1 --version 1.0.0 --model-code 3", "image: no model has the code 3"},
             Error{"--build 1 --version 1.0.0 --model-code 19 --payload-size 600000",
                   "image: the payload does not fit the flash"},
             Error{"--build 1 --version 1.0.0 --model-code 19 --loader-size 70000",
                   "bad loader size '70000'"},
         }) {
        Result r = RunTool("image -o " + (dir / "bad.bird") + " " + e.args);
        EXPECT_EQ(r.status, 1) << e.args;
        EXPECT_NE(r.output.find(e.message), std::string::npos) << e.args << "\n" << r.output;
    }
}
