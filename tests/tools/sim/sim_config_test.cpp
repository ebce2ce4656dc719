// Configuration parsing and the firmware image layout.

#include <gtest/gtest.h>

#include "tools/sim/FirmwareImage.h"
#include "tools/sim/SimConfig.h"

using hxsim::ModuleConfig;
using hxsim::SimConfig;

// The option string packs every kind of field into one comma-separated list: a hex serial, decimal
// and 0x numbers, a dotted version, a name with a space, an ADDRESS:PORT pair, yes/no flags, a
// negative system value and two fault entries. The error string is printed if parsing fails, so a
// failing run shows the parser's reason.
TEST(SimConfig, ModuleOptionsParseAndBadOnesSayWhy) {
    ModuleConfig m;
    std::string error;
    ASSERT_TRUE(hxsim::parseModuleOptions(
        "serial=0a1b2c3d,model=0x15,address=6,build=77,version=2.16.1,name=Bench A,tcp=127.0.0.1:4100,"
        "usb=yes,kernel-node=yes,system.12=-5,fault=drop-reply:uei:3,fault=busy",
        &m, &error))
        << error;
    // The serial is read as hex, so "0a1b2c3d" becomes 0x0A1B2C3D.
    EXPECT_EQ(m.serial, 0x0A1B2C3Du);
    EXPECT_EQ(m.model, 0x15);
    EXPECT_EQ(m.address, 6);
    EXPECT_EQ(m.build, 77u);
    // Version 2.16.1 packs into the bytes 0x2F, 2, 0x10 and 1. 0x10 is minor 16.
    EXPECT_EQ(m.version, 0x2F021001u);
    EXPECT_EQ(m.name, "Bench A");
    EXPECT_TRUE(m.tcp);
    EXPECT_EQ(m.tcpPort, 4100);
    EXPECT_TRUE(m.usb && m.kernelNode && m.usbBusy);
    // -5 is stored as its 32-bit two's complement, 0xFFFFFFFB.
    EXPECT_EQ(m.systemValues.at(12), 0xFFFFFFFBu);
    // Both fault= entries are kept, in the order given. The first keeps its request kind and its
    // count N.
    ASSERT_EQ(m.faults.size(), 2u);
    EXPECT_EQ(m.faults[0].requestKind, "uei");
    EXPECT_EQ(m.faults[0].n, 3u);

    // Each entry pairs a bad option string with a fragment that the error must contain. Only the
    // first entry spells out the full "option KEY=VALUE: " prefix that these messages carry.
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"serial=0", "option serial=0: expected 1 to 8 hexadecimal digits, not 0"},
        {"serial=123456789", "expected 1 to 8 hexadecimal digits"},
        {"address=3", "expected an even address 2 to 254"},
        {"model=0x80", "expected a model code 0 to 0x7F"},
        {"version=2.x", "expected MAJOR.MINOR.PATCH"},
        {"tcp=localhost", "expected ADDRESS:PORT"},
        {"tcp=127.0.0.1:70000", "bad port"},
        {"block-size=10", "expected 26 to 4096"},
        {"fault=drop-reply:uei", "needs KIND:N"},
        {"fault=drop-reply:bogus:1", "unknown request kind 'bogus'"},
        {"fault=short-data", "needs a number"},
        {"fault=bad-sum:0", "counts start at 1"},
        {"fault=busy:3", "too many fields"},
        {"fault=melt", "unknown fault 'melt'"},
        {"sdp-hid=maybe", "expected yes or no"},
        {"sdp-fault=slow", "unknown fault 'slow'"},
        {"colour=red", "unknown module option 'colour'"},
        {"serial", "expected key=value"},
    };
    for (const auto& b : bad) {
        // Each bad string starts from a fresh config, so one failure cannot leave state behind for
        // the next.
        ModuleConfig x;
        std::string e;
        EXPECT_FALSE(hxsim::parseModuleOptions(b.text, &x, &e)) << b.text;
        // A substring match lets the table hold just the distinctive part of each message.
        EXPECT_NE(e.find(b.error), std::string::npos) << b.text << " gave: " << e;
    }
}

// A top-level key such as record comes before any section. Each [module] starts a new module, and
// each [bus-module] attaches to the most recent [module].
TEST(SimConfig, FileWithRouterAndBusModules) {
    SimConfig c;
    std::string error;
    ASSERT_TRUE(hxsim::parseConfigText(R"(# a router with two modules on its bus
record = /tmp/x.jsonl
[module]
serial = A000
tcp = 127.0.0.1:0
[bus-module]
serial = A004
address = 4
[bus-module]
serial = A00A
address = 10
[module]
serial = B000
usb = yes
)",
                                       &c, &error))
        << error;
    ASSERT_EQ(c.modules.size(), 2u);
    EXPECT_EQ(c.recordPath, "/tmp/x.jsonl");
    // Both bus modules land under the first module, because the second [module] comes after them.
    ASSERT_EQ(c.modules[0].busModules.size(), 2u);
    EXPECT_EQ(c.modules[0].busModules[1].address, 10);
    // A bus module sends no heartbeats unless one is configured.
    EXPECT_EQ(c.modules[0].busModules[1].heartbeatMs, 0u);
    EXPECT_TRUE(c.modules[1].usb);
    // Parsing and validation are separate steps, so a config that parses still has to pass
    // validateConfig.
    EXPECT_TRUE(hxsim::validateConfig(c, &error)) << error;

    SimConfig bad;
    EXPECT_FALSE(hxsim::parseConfigText("[bus-module]\nserial=1\n", &bad, &error));
    // Errors from a config file carry a 1-based line number for the line at fault.
    EXPECT_EQ(error, "line 1: [bus-module] before any [module]");
    EXPECT_FALSE(hxsim::parseConfigText("[module]\nserial = 1\nfault = melt\n", &bad, &error));
    // An option error inside a section is reported with the line prefix in place of the "option
    // KEY=VALUE:" prefix that parseModuleOptions gives.
    EXPECT_EQ(error, "line 3: unknown fault 'melt'");
}

TEST(SimConfig, ValidationRejectsInconsistentSetups) {
    // Each module made here has TCP on, so the transport check passes unless a case turns it off.
    auto module = [](uint32_t serial) {
        ModuleConfig m;
        m.serial = serial;
        m.tcp = true;
        return m;
    };
    const struct {
        const char* what;
        std::function<void(SimConfig&)> change;
        const char* error;
    } cases[] = {
        {"no module", [](SimConfig& c) { c.modules.clear(); }, "no module configured"},
        {"duplicate serial", [&](SimConfig& c) { c.modules.push_back(module(1)); },
         "serial 00000001 used twice"},
        {"no transport", [](SimConfig& c) { c.modules[0].tcp = false; }, "has no transport"},
        {"bus module at the router's address",
         [&](SimConfig& c) { c.modules[0].busModules.push_back(module(5)); }, "the router's own address"},
        {"usb without a command", [](SimConfig& c) { c.usbMode = true; }, "--usb needs a command"},
        {"a HID ROM off USB", [](SimConfig& c) { c.modules[0].sdpHid = true; }, "sdp-hid needs usb=yes"},
        {"two ROMs",
         [](SimConfig& c) {
             // The chained assignment turns on usb and sdpHid together. That satisfies the
             // "sdp-hid needs usb=yes" rule, so only the UART/HID exclusion can fail.
             c.modules[0].usb = c.modules[0].sdpHid = true;
             c.modules[0].sdpUart = "/tmp/rom";
         },
         "exclude each other"},
        {"a ROM fault without a ROM", [](SimConfig& c) { c.modules[0].sdpFaults.noAnswer = true; },
         "sdp-fault needs sdp-uart or sdp-hid"},
    };
    for (const auto& k : cases) {
        SimConfig c;
        // Each case starts from one valid TCP module with serial 1 and applies a single change.
        // The error therefore comes from that change alone.
        c.modules.push_back(module(1));
        k.change(c);
        std::string error;
        EXPECT_FALSE(hxsim::validateConfig(c, &error)) << k.what;
        EXPECT_NE(error.find(k.error), std::string::npos) << k.what << " gave: " << error;
    }
}

TEST(SimConfig, VersionPacking) {
    // Before 2.15 only the patch number survives: 2.14.3 packs as 0x2E000003.
    EXPECT_EQ(hxsim::packVersion(2, 14, 3), 0x2E000003u);
    // From 2.15 on, the major, minor and patch numbers each take a byte after 0x2F: 2.15.3 gives
    // 0x2F020F03.
    EXPECT_EQ(hxsim::packVersion(2, 15, 3), 0x2F020F03u);
    EXPECT_EQ(hxsim::packVersion(3, 0, 0), 0x2F030000u);
}

TEST(FirmwareImage, BuildsParsesAndRejectsDamagedImages) {
    hxfw::ImageInfo info;
    info.build = 4321;
    info.version = 0x2F021001;
    info.model = 0x15;
    info.serial = 0xDEADDEAD;
    // The image is built from the header fields plus a 100-byte payload of 0x5A.
    const std::vector<uint8_t> good = hxfw::buildImage(info, std::vector<uint8_t>(100, 0x5A));
    hxfw::ImageInfo out;
    // parseImage returns an empty string on success, or a reason on failure.
    ASSERT_EQ(hxfw::parseImage(good.data(), good.size(), &out), "");
    EXPECT_EQ(out.build, 4321u);
    // The descriptor is the serial as eight uppercase hex digits.
    EXPECT_EQ(out.descriptor, "DEADDEAD");
    // The recorded length covers the whole image, header included, not just the payload.
    EXPECT_EQ(out.length, good.size());

    // Patching the serial number (the updater's job) and the vector table keep the image valid.
    std::vector<uint8_t> patched = good;
    hxfw::patchSerial(patched.data(), 0x0A1B2C3D);
    // Both the serial field and byte 0x1C can change without a checksum mismatch. Neither is
    // covered by the checksum.
    patched[0x1C] = 0x77;
    ASSERT_EQ(hxfw::parseImage(patched.data(), patched.size(), &out), "");
    EXPECT_EQ(out.serial, 0x0A1B2C3Du);
    EXPECT_EQ(out.descriptor, "0A1B2C3D");
    // The serial is read back as a little-endian word at its flash address less the image base,
    // i.e. its offset in the file.
    EXPECT_EQ(hxfw::getLE32(patched.data() + (hxfw::kSerialNumberAddress - hxfw::kImageBase)), 0x0A1B2C3Du);

    const struct {
        const char* what;
        size_t offset;
        uint8_t value;
        const char* reason;
    } damage[] = {
        {"magic", hxfw::kMagicOffset, 0, "no image magic"},
        {"format", hxfw::kFormatOffset, 9, "unknown image header format"},
        {"length", hxfw::kLengthOffset + 2, 1, "image length out of range"},
        {"payload byte", hxfw::kPayloadOffset + 50, 0, "image checksum mismatch"},
        {"build", hxfw::kBuildOffset, 0, "image checksum mismatch"},
    };
    for (const auto& d : damage) {
        std::vector<uint8_t> bad = good;
        // Each entry changes a single byte of a fresh copy of the good image.
        bad[d.offset] = d.value;
        EXPECT_EQ(hxfw::parseImage(bad.data(), bad.size(), &out), d.reason) << d.what;
    }
    // One byte short of the recorded length fails the length check.
    EXPECT_EQ(hxfw::parseImage(good.data(), good.size() - 1, &out), "image length out of range");
    // Ten bytes cannot hold the header at all, so parsing stops before any field is read.
    EXPECT_EQ(hxfw::parseImage(good.data(), 10, &out), "flash too small for an image header");
}
