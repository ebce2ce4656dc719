/*
 * Tests BirdFile loading and editing on files built with BirdBuilder: a 6-byte header ("bird" plus
 * a major and a minor version byte) followed by a zlib stream. The stream inflates to a body of
 * typed blocks that ends in a 4-byte checksum. Loading inflates under a fixed size cap, scans the
 * blocks and keeps BirdBlock views whose data pointers point into the file's buffer, so later
 * copies of a block see every patch. The query and patch methods (info fields, serial number,
 * vector checksum, firmware decoding) work on those views in place. LogCapture collects the
 * DEBUG_BirdFile lines so each failure path can be matched exactly.
 */
#include "updater/BirdFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "report/Log.h"
#include "tests/updater/store_support.h"
#include "updater/BirdLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic filler where byte i is seed + 7*i modulo 256; seed 2 gives 2, 9, 16, … so blocks
// with different seeds differ.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Both addresses fall inside Full()'s second firmware block, which covers 0x00010000 to
// 0x00010080: the serial word sits at payload offset 0x10 and the 16-byte descriptor at offset
// 0x40.
constexpr uint32_t kSerialAddress = 0x00010010;
constexpr uint32_t kDescriptorAddress = 0x00010040;

/// A file with every block type: loader, two firmware blocks, serial offsets, info, a type-3 block
/// and the start address.
BirdBuilder Full() {
    BirdBuilder b;
    b.Loader(0x20000000, Pattern(64, 1), 3)
        .Firmware(0x00000000, Pattern(256, 2), 1)
        .Firmware(0x00010000, Pattern(128, 3), 0)
        .SerialOffsets(kSerialAddress, kDescriptorAddress)
        .Info(1234, "2.10.0", 0x0A1B2C3D, "HX-400")
        .Raw(3, 7, Bytes{1, 2, 3})
        .StartAddress(0x20000100);
    return b;
}

struct BirdFileTest : ::testing::Test {
    TempDir dir;
    // Writes into the fixture's temporary directory and returns the path; every call with the
    // default name overwrites the same f.bird.
    std::string Write(const Bytes& bytes, const std::string& name = "f.bird") {
        WriteBytes(dir / name, bytes);
        return dir / name;
    }
};

uint32_t Le32(const unsigned char* p) {
    // The top byte is widened to uint32_t before the 24-bit shift, so a set high bit does not
    // shift into the sign of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

TEST_F(BirdFileTest, LoadsEveryBlockTypeAsBuilt) {
    Bytes body = Full().Body();
    std::string path = Write(BirdBuilder::Wrap(body));
    ASSERT_TRUE(BirdFile::VerifyFile(path.c_str()));
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.Signature(), BIRD_FILE_SIGNATURE);
    EXPECT_EQ(bird.FormatVersion(), BIRD_FILE_VERSION);
    // DataSize is the inflated body length, checksum included; FileChecksum covers the body except
    // its last 4 bytes.
    EXPECT_EQ(bird.DataSize(), body.size());
    EXPECT_EQ(bird.FileChecksum(), BirdChecksum(body.data(), body.size() - 4));

    struct Expected {
        uint8_t type, flags;
        uint32_t length, address;
    };
    // Blocks are expected in builder order. Loader and firmware lengths add a 4-byte address to
    // the payload (64+4=68, 256+4=260, 128+4=132); serial offsets take 8 bytes, info 64, start
    // address 4, and blocks without an address field report address 0.
    const Expected expected[] = {
        {0, 3, 68, 0x20000000}, {1, 1, 260, 0}, {1, 0, 132, 0x00010000}, {2, 0, 8, 0}, {4, 0, 64, 0},
        {3, 7, 3, 0},           {5, 0, 4, 0}};
    ASSERT_EQ(bird.BlockCount(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const BirdBlock& block = bird.Blocks()[i];
        EXPECT_EQ(block.type, expected[i].type) << i;
        EXPECT_EQ(block.flags, expected[i].flags) << i;
        EXPECT_EQ(block.length, expected[i].length) << i;
        EXPECT_EQ(block.address, expected[i].address) << i;
    }
    auto firmware = bird.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    // Firmware data starts with the 4-byte address, so the 128-byte payload occupies data+4 to
    // data+132.
    EXPECT_EQ(Bytes(firmware[1].data + 4, firmware[1].data + 132), Pattern(128, 3));
    EXPECT_TRUE(bird.SerialOffsetsPresent());
    EXPECT_EQ(bird.SerialNumberAddress(), kSerialAddress);
    EXPECT_EQ(bird.DescriptorAddress(), kDescriptorAddress);
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetVersion(), "2.10.0");
    EXPECT_EQ(bird.GetSerialNumber(), 0x0A1B2C3Du);
    EXPECT_TRUE(bird.ValidateSerialNumber(0x0A1B2C3D));
    EXPECT_EQ(BirdGetInt(bird.FindBlocks(BirdFile::BIRD_BLOCK_START_ADDRESS)[0].data), 0x20000100u);
}

TEST_F(BirdFileTest, VerifyChecksTheHeaderOnlyAndLoadChecksNoHeaderField) {
    struct Case {
        const char* name;
        size_t byte;
        uint8_t value;
        bool verifies;
    };
    // Byte 4 is the major version, byte 5 the minor and byte 0 the first signature byte.
    // VerifyFile rejects each change, but the constructor ignores header fields and still loads.
    for (const Case& c : {Case{"valid", 4, 1, true}, Case{"major 0", 4, 0, false},
                          Case{"minor 0", 5, 0, false}, Case{"signature", 0, 'B', false}}) {
        Bytes file = Full().File();
        file[c.byte] = c.value;
        std::string path = Write(file);
        EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies) << c.name;
        EXPECT_NO_THROW(BirdFile bird(path.c_str())) << c.name;
    }
    // Five bytes cannot hold the 6-byte header, so verification fails.
    std::string shorter = Write({'b', 'i', 'r', 'd', 1});
    EXPECT_FALSE(BirdFile::VerifyFile(shorter.c_str()));
    LogCapture log(DEBUG_BirdFile);
    EXPECT_FALSE(BirdFile::VerifyFile((dir / "missing").c_str()));
    EXPECT_EQ(log.Text(), "BIRDFILE: Error - cannot open bird file: '" + (dir / "missing") + "'\n");
}

TEST_F(BirdFileTest, MalformedFilesFailCleanlyWithTheirLogLines) {
    Bytes whole = Full().File();
    Bytes corrupt = whole;
    // Flips every third byte from offset 8, past the 6-byte header and the first two stream bytes,
    // so inflation reports Z_DATA_ERROR (-3) instead of running out of input.
    for (size_t i = 8; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
    struct Case {
        const char* name;
        Bytes file;
        const char* log;
    };
    // Z_BUF_ERROR (-5) marks input that ends before the stream does, from an empty file up to a
    // stream cut in half.
    const Case cases[] = {
        {"empty file", {}, "BIRDFILE: Error (-5) decompressing bird file.\n"},
        {"truncated header", {'b', 'i', 'r'}, "BIRDFILE: Error (-5) decompressing bird file.\n"},
        {"header only", {'b', 'i', 'r', 'd', 1, 1}, "BIRDFILE: Error (-5) decompressing bird file.\n"},
        {"corrupt zlib", corrupt, "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"zlib cut short", Bytes(whole.begin(), whole.begin() + whole.size() / 2),
         "BIRDFILE: Error (-5) decompressing bird file.\n"},
    };
    for (const Case& c : cases) {
        std::string path = Write(c.file);
        LogCapture log(DEBUG_BirdFile);
        try {
            BirdFile bird(path.c_str());
            ADD_FAILURE() << c.name << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data") << c.name;
        }
        // Each failure logs the loading line first, then the zlib error code, and throws the same
        // fixed message.
        EXPECT_EQ(log.Text(), "BIRDFILE: Loading File [" + path + "]\n" + c.log) << c.name;
    }
    LogCapture log(DEBUG_BirdFile);
    EXPECT_THROW(BirdFile((dir / "none.bird").c_str()), std::runtime_error);
    EXPECT_NE(log.Text().find("BIRDFILE: BIRD file not found [" + (dir / "none.bird") + "]\n"),
              std::string::npos);
}

// These bodies inflate, but their block counts or sizes do not agree. Loading still succeeds,
// keeps only the blocks that fit and logs the first mismatch.
TEST_F(BirdFileTest, BodiesThatDoNotAddUpLoadWithTheBlocksThatFit) {
    Bytes three = BirdBuilder()
                      .Firmware(0, Pattern(8, 1))
                      .Firmware(8, Pattern(8, 2))
                      .StoredCount(2)
                      .Raw(4, 0, {})
                      .Body();
    Bytes past_end = BirdBuilder().Firmware(0, Pattern(8, 1)).Firmware(8, Pattern(40, 2)).Body();
    past_end.resize(past_end.size() - 20);  // the second block's length runs past the end
    // A stored count of 0xFFFFFFFF is printed as signed, giving -1 in the log line.
    Bytes huge_count = BirdBuilder().Firmware(0, Pattern(8, 1)).StoredCount(0xFFFFFFFF).Body();
    Bytes trailing = BirdBuilder().Firmware(0, Pattern(8, 1)).Body();
    // Two bytes after the checksum give +2 remaining; cutting 2 checksum bytes gives -2, and an
    // empty body is short by the whole 4-byte checksum, giving -4.
    trailing.insert(trailing.end(), {0xAA, 0xBB});
    Bytes cut_checksum = BirdBuilder().Firmware(0, Pattern(8, 1)).Body();
    cut_checksum.resize(cut_checksum.size() - 2);
    struct Case {
        const char* name;
        Bytes body;
        uint32_t blocks;
        const char* log;
    };
    const Case cases[] = {
        {"three blocks stored as two", three, 3,
         "BIRDFILE: Block parsing mismatch in number of blocks. (3 != 2)\n"},
        {"block length past the end", past_end, 1,
         "BIRDFILE: Block parsing mismatch in data size. (29 bytes remaining)\n"},
        {"huge stored count", huge_count, 1,
         "BIRDFILE: Block parsing mismatch in number of blocks. (1 != -1)\n"},
        {"bytes after the checksum", trailing, 1,
         "BIRDFILE: Block parsing mismatch in data size. (2 bytes remaining)\n"},
        {"checksum cut short", cut_checksum, 1,
         "BIRDFILE: Block parsing mismatch in data size. (-2 bytes remaining)\n"},
        {"empty body", {}, 0, "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
    };
    for (const Case& c : cases) {
        std::string path = Write(BirdBuilder::Wrap(c.body));
        LogCapture log(DEBUG_BirdFile);
        BirdFile bird(path.c_str());
        EXPECT_EQ(bird.BlockCount(), c.blocks) << c.name;
        std::string text = log.Text();
        EXPECT_NE(text.find(c.log), std::string::npos) << c.name << "\n" << text;
    }
}

TEST_F(BirdFileTest, ScanLogsEveryBlockAndTheInfoFields) {
    Bytes body = BirdBuilder().Loader(0x100, Pattern(4, 0), 5).Info(77, "1.2.3", 0xCAFE, "HX-9").Body();
    std::string path = Write(BirdBuilder::Wrap(body));
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird(path.c_str());
    char checksum[64];
    snprintf(checksum, sizeof checksum, "BIRDFILE:\t\t File checksum %08X\n",
             BirdChecksum(body.data(), body.size() - 4));
    // Type and flags print as two hex digits and length in decimal (loader 4+4=8, info 64). Each
    // info field prints padded to 16 characters, and serial 0xCAFE prints as 0000CAFE.
    EXPECT_EQ(log.Text(), "BIRDFILE: Loading File [" + path +
                              "]\n"
                              "BIRDFILE:\t\t File reports 2 blocks\n"
                              "BIRDFILE: Bird file objects:\n"
                              "BIRDFILE: \t\tType Flags Length\n"
                              "BIRDFILE:\t\t 00   05   8\n"
                              "BIRDFILE:\t\t 04   00   64\n"
                              "BIRDFILE:\t\t \t[77              ]\n"
                              "BIRDFILE:\t\t \t[1.2.3           ]\n"
                              "BIRDFILE:\t\t \t[0000CAFE        ]\n"
                              "BIRDFILE:\t\t \t[HX-9            ]\n" +
                              checksum);
}

TEST_F(BirdFileTest, PaddedImagesBeyondEightToOneLoadButBombsDoNot) {
    // 4 MiB of 0xFF compresses far beyond 8:1 yet must load, so the limit is the fixed
    // kBirdMaxBodySize on inflated output, not a ratio.
    Bytes padded(4 << 20, 0xFF);
    padded[0] = 0x12;
    std::string path = Write(BirdBuilder().Firmware(0, padded).File());
    BirdFile bird(path.c_str());
    ASSERT_EQ(bird.BlockCount(), 1u);
    EXPECT_EQ(bird.Blocks()[0].length, padded.size() + 4);

    // One byte over the cap makes inflation stop with Z_BUF_ERROR (-5), so an oversized body is
    // refused before it is parsed.
    Bytes bomb(kBirdMaxBodySize + 1, 0);
    std::string bomb_path = Write(BirdBuilder::Wrap(bomb), "bomb.bird");
    LogCapture log(DEBUG_BirdFile);
    EXPECT_THROW(BirdFile(bomb_path.c_str()), std::runtime_error);
    EXPECT_NE(log.Text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos);
    bomb.resize(kBirdMaxBodySize);  // exactly at the cap still inflates
    uint8_t* out = nullptr;
    size_t out_len = 0;
    Bytes stream = BirdBuilder::Wrap(bomb);
    // BirdInflate takes the stream after the 6-byte header and allocates the output, which the
    // caller releases with free.
    EXPECT_EQ(BirdInflate(stream.data() + 6, stream.size() - 6, kBirdMaxBodySize, &out, &out_len), Z_OK);
    EXPECT_EQ(out_len, kBirdMaxBodySize);
    free(out);
}

TEST_F(BirdFileTest, InfoQueriesReadThePaddedFields) {
    struct Case {
        const char *build, *version, *serial, *model;
        uint32_t want_build;
        const char* want_version;
        uint32_t want_serial;
    };
    // Build parsing skips leading spaces and gives 0 for "x". Version stops at a space and keeps
    // at most 15 characters. Serial reads up to 8 hex digits ("DEADBEEF99" gives 0xDEADBEEF) and
    // gives 0 for "zz".
    const Case cases[] = {
        {"1234", "2.10.0", "0A1B2C3D", "HX-400", 1234, "2.10.0", 0x0A1B2C3D},
        {"  42", "3.0 beta", "  00FF", "HX", 42, "3.0", 0xFF},
        {"1200", "1234567890123456", "DEADBEEF99", "M", 1200, "123456789012345", 0xDEADBEEF},
        {"x", "", "zz", "", 0, "", 0},
    };
    for (const Case& c : cases) {
        std::string path = Write(BirdBuilder().InfoFields(c.build, c.version, c.serial, c.model).File());
        BirdFile bird(path.c_str());
        EXPECT_EQ(bird.GetBuild(), c.want_build) << c.build;
        EXPECT_EQ(bird.GetVersion(), c.want_version) << c.version;
        EXPECT_EQ(bird.GetSerialNumber(), c.want_serial) << c.serial;
    }
    // Without an info block, or with one cut short, the queries give nothing and read no further.
    for (const Bytes& body : {BirdBuilder().Firmware(0, Pattern(8, 0)).Body(),
                              BirdBuilder().Raw(kBirdBlockInfo, 0, Bytes{'9', '9'}).Body()}) {
        // A 2-byte info block is too short for its fields, so the queries behave as if it were
        // missing.
        BirdFile bird(Write(BirdBuilder::Wrap(body)).c_str());
        EXPECT_EQ(bird.GetSerialNumber(), 0u);
        EXPECT_EQ(bird.GetVersion(), "");
        EXPECT_FALSE(bird.ValidateModel("HX"));
    }
}

TEST_F(BirdFileTest, ModelMatchesAsAPrefixOfTheStoredName) {
    BirdFile bird(Write(BirdBuilder().Info(1, "1", 1, "ABCD").File()).c_str());
    struct Case {
        const char* model;
        bool matches;
    };
    // The argument must be a prefix of the stored model, so "ABC" matches "ABCD" while a longer,
    // different or empty name does not.
    for (const Case& c : {Case{"ABCD", true}, Case{"ABC", true}, Case{"ABCDE", false}, Case{"XBCD", false},
                          Case{"", false}}) {
        EXPECT_EQ(bird.ValidateModel(c.model), c.matches) << c.model;
    }
    LogCapture log(DEBUG_BirdFile);
    bird.ValidateModel("AB");
    EXPECT_EQ(log.Text(), "Model matches model number ([ABCD] == [AB])\n");
}

TEST_F(BirdFileTest, ReplaceSerialNumberPatchesTheWordAndTheDescriptor) {
    BirdFile bird(Write(Full().File()).c_str());
    // The copy shares the file's buffer, so after patching its data already holds the new bytes;
    // before is a true copy.
    BirdBlock block = bird.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)[1];
    Bytes before(block.data, block.data + block.length);
    LogCapture log(DEBUG_BirdFile);
    ASSERT_TRUE(bird.ReplaceSerialNumber(0x1234ABCD));

    // A payload byte lies at data + 4 + (address - block address); serial 0x00010010 in the block
    // at 0x00010000 is payload offset 0x10.
    const unsigned char* word = block.data + 4 + (kSerialAddress - block.address);
    EXPECT_EQ(Le32(word), 0x1234ABCDu);
    const unsigned char* descriptor = block.data + 4 + (kDescriptorAddress - block.address);
    size_t base = descriptor - block.data;
    // The descriptor gets the 8 uppercase hex digits in its even bytes, and its odd bytes are left
    // as they were.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(descriptor[2 * i], "1234ABCD"[i]) << i;
        EXPECT_EQ(descriptor[2 * i + 1], before[base + 2 * i + 1]) << i;
    }
    char expected[96];
    snprintf(expected, sizeof expected, "BIRDFILE: updating serial number from %08X ==> 1234ABCD\n",
             Le32(before.data() + (word - block.data)));
    EXPECT_EQ(log.Text(), expected);
    // Every later copy sees the patched bytes.
    EXPECT_EQ(Le32(bird.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)[1].data + 4 + 0x10), 0x1234ABCDu);
}

TEST_F(BirdFileTest, ReplaceSerialNumberFailsWhenAnAddressFitsNoFirmwareBlock) {
    // Firmware payload covers [0x1000, 0x1040).
    struct Case {
        const char* name;
        uint32_t serial_address, descriptor_address;
        bool result;
    };
    // The payload covers 0x1000 to 0x1040. A serial word needs 4 bytes (0x103C+4 = 0x1040 fits,
    // 0x103D does not) and a descriptor 16 (0x1030+16 fits, 0x1031 does not). Address 0 means
    // unused, and 0xFFFFFFFE+4 wraps past 4 GiB.
    const Case cases[] = {
        {"serial word ends at the payload end", 0x103C, 0, true},
        {"serial word one byte past the end", 0x103D, 0, false},
        {"serial word before the block", 0x0FFE, 0, false},
        {"serial outside, descriptor inside", 0x2000, 0x1000, false},
        {"descriptor only, inside", 0, 0x1030, true},
        {"descriptor only, past the end", 0, 0x1031, false},
        {"both addresses 0", 0, 0, false},
        {"address near 4 GiB", 0xFFFFFFFE, 0, false},
    };
    for (const Case& c : cases) {
        Bytes file = BirdBuilder()
                         .Firmware(0x1000, Pattern(0x40, 9))
                         .SerialOffsets(c.serial_address, c.descriptor_address)
                         .File();
        BirdFile bird(Write(file).c_str());
        EXPECT_EQ(bird.ReplaceSerialNumber(0x1234ABCD), c.result) << c.name;
        // When the call fails and no descriptor is given, the payload must be byte-for-byte
        // unchanged, so no partial write is made.
        if (!c.result && c.descriptor_address == 0) {
            const BirdBlock& block = bird.Blocks()[0];
            EXPECT_EQ(Bytes(block.data + 4, block.data + block.length), Pattern(0x40, 9)) << c.name;
        }
    }
    BirdFile no_offsets(Write(BirdBuilder().Firmware(0x1000, Pattern(0x40, 9)).File()).c_str());
    EXPECT_FALSE(no_offsets.ReplaceSerialNumber(1));
    // With serial offsets but no firmware block, the call fails and logs the address it could not
    // place.
    BirdFile no_firmware(Write(BirdBuilder().SerialOffsets(0x1000, 0).File()).c_str());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_FALSE(no_firmware.ReplaceSerialNumber(1));
    EXPECT_EQ(log.Text(), "BIRDFILE: serial number address 00001000 lies in no firmware block\n");
}

TEST_F(BirdFileTest, VectorChecksumMakesTheTableSumToZero) {
    BirdFile bird(Write(Full().File()).c_str());
    Bytes other_before(bird.Blocks()[2].data, bird.Blocks()[2].data + bird.Blocks()[2].length);
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    const unsigned char* words = bird.Blocks()[1].data + 4;
    uint32_t sum = 0;
    // After the call, the little-endian words 0–4, 6 and 7 of the first firmware payload sum to
    // zero modulo 2^32, with word 5 left out; the second firmware block stays unchanged.
    for (int i : {0, 1, 2, 3, 4, 6, 7}) sum += Le32(words + 4 * i);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(Bytes(bird.Blocks()[2].data, bird.Blocks()[2].data + bird.Blocks()[2].length), other_before);
}

TEST_F(BirdFileTest, DecodeUnscramblesFirmwarePayloadsOnly) {
    const unsigned int key[4] = {0x01020304, 0xA0B0C0D0, 0xDEADBEEF, 0x00000000};
    // Key bytes follow each key word from its most significant byte, so 0x01020304 contributes 1,
    // 2, 3, 4.
    const uint8_t key_bytes[16] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0};
    Bytes plain = Pattern(40, 5);
    Bytes scrambled(plain.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Each byte is XORed with key byte i%16 and the previous plain byte, 0 for the first:
        // scrambled[1] = plain[1] ^ 2 ^ plain[0].
        scrambled[i] = plain[i] ^ key_bytes[i % 16] ^ previous;
        previous = plain[i];
    }
    Bytes file =
        BirdBuilder().Loader(0x10, Pattern(8, 1)).Firmware(0xABCD0000, scrambled).Info(1, "1", 2, "M").File();
    BirdFile bird(Write(file).c_str());
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    const BirdBlock& fw = bird.Blocks()[1];
    EXPECT_EQ(BirdGetInt(fw.data), 0xABCD0000u);
    EXPECT_EQ(Bytes(fw.data + 4, fw.data + fw.length), plain);
    // Decoding leaves the firmware address word, the loader block and the info block untouched.
    EXPECT_EQ(Bytes(bird.Blocks()[0].data + 4, bird.Blocks()[0].data + 12), Pattern(8, 1));
    EXPECT_EQ(bird.GetSerialNumber(), 2u);
}

TEST_F(BirdFileTest, ShortBlocksAreCarriedButNeverReadPastTheirData) {
    // Firmware and serial-offset blocks too short for their fields, as a corrupt producer may write.
    Bytes body = BirdBuilder()
                     .Raw(kBirdBlockFirmware, 0, Bytes{1, 2})
                     .Raw(kBirdBlockSerialOffsets, 0, Bytes{0, 0, 0x10, 0})
                     .Firmware(0, Pattern(8, 1))
                     .Body();
    BirdFile bird(Write(BirdBuilder::Wrap(body)).c_str());
    ASSERT_EQ(bird.BlockCount(), 3u);
    // The 2-byte firmware block cannot hold an address and reads as 0; the 4-byte serial-offset
    // block yields serial address 0x1000 and a descriptor of 0.
    EXPECT_EQ(bird.Blocks()[0].address, 0u);
    EXPECT_EQ(bird.SerialNumberAddress(), 0x1000u);
    EXPECT_EQ(bird.DescriptorAddress(), 0u);
    const unsigned int key[4] = {1, 2, 3, 4};
    // Serial address 0x1000 is not inside the 8-byte firmware payload at 0, so the call fails;
    // decoding and the vector checksum still succeed without reading past a short block.
    EXPECT_FALSE(bird.ReplaceSerialNumber(5));
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
}

TEST_F(BirdFileTest, MoveKeepsTheBlocksPointingIntoTheBuffer) {
    BirdFile loaded(Write(Full().File()).c_str());
    BirdFile kept;
    kept = std::move(loaded);
    // A moved-from file holds no blocks, so queries on it return nothing.
    EXPECT_EQ(loaded.BlockCount(), 0u);
    EXPECT_TRUE(loaded.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE).empty());
    EXPECT_EQ(kept.GetBuild(), 1234u);
    EXPECT_TRUE(kept.ReplaceSerialNumber(0x55));
    BirdFile moved(std::move(kept));
    // Blocks()[2] is the firmware block at 0x00010000; the serial patched before the second move
    // is at payload offset 0x10.
    EXPECT_EQ(Le32(moved.Blocks()[2].data + 4 + 0x10), 0x55u);
}

TEST_F(BirdFileTest, DiagnosticSearchAndDump) {
    BirdFile bird(Write(BirdBuilder().Firmware(0x01020304, Bytes{'H', 'E', 'L', 'I', 'X'}).File()).c_str());
    LogCapture log(DEBUG_BirdFile);
    const unsigned char pattern[] = {'E', 'L'};
    // Search offsets count from the start of block data, address word included: 'E' sits after 4
    // address bytes and 'H', at offset 5.
    EXPECT_TRUE(bird.ValidateData(pattern, 2));
    const unsigned char absent[] = {'Q'};
    EXPECT_FALSE(bird.ValidateData(absent, 1));
    EXPECT_NE(log.Text().find("Found data at 5\n"), std::string::npos);

    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the dump in a malloc'd buffer, released with free after fclose.
    FILE* out = open_memstream(&text, &size);
    bird.DumpBlocks(BirdFile::BIRD_BLOCK_FIRMWARE, out);
    fclose(out);
    // The dump prints the address bytes along with the payload, as hex and then as printable text.
    EXPECT_EQ(std::string(text, size), "BIRDFILE: BLOCK DUMP [" + bird.Path() +
                                           "]\n \r\n000000: 01 02 03 04 48 45 4C 49 58      HELIX\n\n");
    free(text);
}
