/*
 * Runs the command-line parser _get_params with a recording display. For each case it checks the
 * return value, the command bits set, the error lines shown in order and any Parameters fields the
 * case is about. -X writes the global Log::package_bitmask, so the mask is reset before each case
 * and after each test. Further tests check the application name taken from argv[0] and the
 * hexadecimal and decimal readers, _get_hex_arg and _get_int_arg.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "report/Log.h"
#include "tool_runner.h"

namespace {

struct ParseCase {
    // Only the words after the program name; parse puts argv[0] in front of them.
    std::vector<const char*> args;  // after argv[0]
    // The expected return of _get_params: 0 on success, 1 when an option is refused, as the cases
    // show.
    int result;
    uint32_t commands;
    // Every error line the display shows, in the order shown.
    std::vector<std::string> errors;
    std::function<void(const Parameters&)> check;  // further fields, when the case is about them
};

class CommandLine : public ::testing::Test {
  protected:
    // Clearing the mask keeps a log mask that one test activated from reaching later tests.
    void TearDown() override { Log::package_bitmask = 0; }

    /// Parses argv[0] followed by args.
    int parse(const std::vector<const char*>& args, Parameters& params, RecordingDisplay& display,
              const char* argv0 = "/usr/bin/helixport-updater") {
        // argv[0] goes first, as in a real argv. const_cast is needed because the parser takes
        // char* while these texts are literals.
        std::vector<char*> argv = {const_cast<char*>(argv0)};
        for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
        return _get_params(display, static_cast<int>(argv.size()), argv.data(), &params);
    }
};

std::string joined(const std::vector<const char*>& args) {
    std::string text;
    // Joined with single spaces, so {"-d", "0"} becomes "-d 0", which SCOPED_TRACE shows to name a
    // failing case.
    for (const char* arg : args) text += std::string(text.empty() ? "" : " ") + arg;
    return text;
}

}  // namespace

TEST_F(CommandLine, ParsesArgumentsIntoParameters) {
    const ParseCase cases[] = {
        {{},
         0,
         0,
         {},
         [](const Parameters& p) {
             // With no arguments every field keeps its default. Transport 1, the value "-t USB"
             // also gives, is not marked as given, and the log mode "a+" is the fopen mode that
             // appends.
             EXPECT_EQ(p.transport, 1u);
             EXPECT_FALSE(p.transportGiven);
             EXPECT_EQ(p.baudRate, 115200u);
             EXPECT_EQ(p.serverUrl, "http://updates.veltrane.example/cgi/u");
             EXPECT_EQ(p.logFile, "Updater.log");
             EXPECT_EQ(p.logMode, "a+");
             EXPECT_EQ(p.applicationName, "helixport-updater");
             EXPECT_EQ(p.build, "");
         }},
        // Serial numbers: hexadecimal, with or without 0x, as option=value.
        {{"-U", "-d", "40F5849A"},
         0,
         CMD_UPDATE,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        {{"-d", "0x40f5849a"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        {{"-d=12AB", "-r", "0XD272031D"},
         0,
         0,
         {},
         [](const Parameters& p) {
             // Shows the option=value form, and that the upper-case "0X" prefix is accepted too.
             EXPECT_EQ(p.serialNumber, 0x12ABu);
             EXPECT_EQ(p.routerSerial, 0xD272031Du);
         }},
        {{"-d", "0x"}, 1, 0, {"Invalid serial number obtained from argument []"}, nullptr},
        {{"-d", "1FFFFFFFF"}, 1, 0, {"Invalid serial number obtained from argument [1FFFFFFFF]"}, nullptr},
        {{"-d", "0"}, 1, 0, {"Invalid serial number obtained from argument [0]"}, nullptr},
        {{"-r", "zz"}, 1, 0, {"Invalid router serial number obtained from argument [zz]"}, nullptr},
        // A missing value drops the option, named in a warning; the next option is still seen.
        {{"-d"},
         0,
         0,
         {"ignoring '-d': it needs a value"},
         [](const Parameters& p) {
             // A missing value leaves serialNumber at 0 and records the bare option in
             // droppedWords. In the next case "-U" is not taken as -d's value; it is parsed as its
             // own option and sets CMD_UPDATE.
             EXPECT_EQ(p.serialNumber, 0u);
             EXPECT_EQ(p.droppedWords, std::vector<std::string>{"-d"});
         }},
        {{"-d", "-U"},
         0,
         CMD_UPDATE,
         {"ignoring '-d': it needs a value"},
         [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        // Unknown, ambiguous and malformed options are dropped with a warning each; -Y is refused.
        {{"-Q", "-", "-OVERRIDEX", "-U=1", "-Dx", "--verbose"},
         0,
         0,
         {"ignoring '-Q': unknown option", "ignoring '-': unknown option",
          "ignoring '-OVERRIDEX': unknown option", "ignoring '-U=1': it takes no value",
          "ignoring '-Dx': unknown option", "ignoring '--verbose': unknown option"},
         [](const Parameters& p) {
             // A value is taken only after '=' or from the next word, so "-Dx" is unknown.
             // "-OVERRIDEX" runs past the entry that "-O" and "-OVER" begin, so it matches
             // nothing. All six dropped words are kept.
             EXPECT_FALSE(p.overrideModelCheck);
             EXPECT_EQ(p.droppedWords.size(), 6u);
         }},
        {{"-Y"}, 1, 0, {"Unhandled command: [-Y]"}, nullptr},
        // Prefixes select the only entry that they begin.
        {{"-O"}, 0, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.overrideModelCheck); }},
        {{"-OVER"}, 0, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.overrideModelCheck); }},
        {{"--he"}, 0, CMD_HELP, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        // Help stops the parse and succeeds even after a refused option.
        {{"-Y", "-h", "-d", "0x"},
         0,
         CMD_HELP,
         {"Unhandled command: [-Y]"},
         [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        {{"-h", "-X", "1"}, 0, CMD_HELP, {}, [](const Parameters& p) { EXPECT_FALSE(p.extendedHelp); }},
        {{"-X", "1", "-H", "-U"}, 0, CMD_HELP, {}, [](const Parameters& p) { EXPECT_TRUE(p.extendedHelp); }},
        // Builds: decimal text; other text (or a number past 32 bits) is kept for the download to refuse.
        // Baud rates: 0 when not a number or too large.
        {{"-b", "007"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.build, "7"); }},
        {{"-b", "abc"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.build, "abc"); }},
        {{"-b", "4294967295"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.build, "4294967295"); }},
        {{"-b", "4294967296"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.build, "4294967296"); }},
        {{"-o", "9600"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 9600u); }},
        {{"-o", "96k"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 0u); }},
        {{"-o", "99999999999"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 0u); }},
        // Transports by their first characters.
        {{"-t", "TCPIP"},
         0,
         0,
         {},
         [](const Parameters& p) {
             // Transport text is matched case-sensitively: "TCPIP" gives 2, "USB" 1 and "RECOVERY"
             // 255. Lower-case "usb" is refused, returns 1 and leaves transport at 0.
             EXPECT_EQ(p.transport, 2u);
             EXPECT_TRUE(p.transportGiven);
         }},
        {{"-t", "USB"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 1u); }},
        {{"-t", "RECOVERY"}, 0, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 255u); }},
        {{"-t", "usb"},
         1,
         0,
         {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
         [](const Parameters& p) { EXPECT_EQ(p.transport, 0u); }},
        // Log masks: decimal or 0x hexadecimal; trailing characters are reported and activate nothing.
        {{"-X", "0x400"},
         0,
         0,
         {},
         [](const Parameters& p) {
             // -X sets extendedHelp and stores its mask in Log::package_bitmask. 0x400 is read as
             // hexadecimal, and the next case reads 65536 as decimal, giving 0x10000.
             EXPECT_EQ(p.logMask, 0x400u);
             EXPECT_TRUE(p.extendedHelp);
             EXPECT_EQ(Log::package_bitmask, 0x400u);
         }},
        {{"-X", "65536"}, 0, 0, {}, [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0x10000u); }},
        {{"-X", "12abc"},
         0,
         0,
         {"Invalid format for \"-X\" parameter, unprocessed characters [abc]"},
         [](const Parameters& p) {
             // Trailing text is named in the error and the global mask stays 0, though
             // extendedHelp is still set. In "-X=0xZ" the whole value is named as unprocessed.
             EXPECT_TRUE(p.extendedHelp);
             EXPECT_EQ(Log::package_bitmask, 0u);
         }},
        {{"-X=0xZ"}, 0, 0, {"Invalid format for \"-X\" parameter, unprocessed characters [0xZ]"}, nullptr},
        // Options without a handler of their own.
        {{"-Z", "x", "-e", "1", "-n", "-C", "-I"},
         0,
         CMD_OPTION_Z | CMD_CHECK_BIRD | CMD_VIEW_INFO,
         {},
         [](const Parameters& p) {
             // In this case three options add command bits and the others set echo and flagN. The
             // next case shows -Z dropped, like -d, when its value is missing.
             EXPECT_TRUE(p.echo);
             EXPECT_TRUE(p.flagN);
         }},
        {{"-Z"}, 0, 0, {"ignoring '-Z': it needs a value"}, nullptr},
        {{"build", "-B", "-L", "-D", "-G", "-N", "-J", "extra"},
         0,
         CMD_LIST_BUILDS | CMD_LIST_LOCAL | CMD_DISCOVER | CMD_GET_BUILD | CMD_FINGERPRINT | CMD_GET_JWT,
         {"ignoring 'build': not an option (options begin with '-')",
          "ignoring 'extra': not an option (options begin with '-')"},
         nullptr},
        // Texts.
        {{"-f", "a.bird", "-s", "/dev/ttyS0", "-i", "/tmp/x", "-k", "f.log", "-l", "msg"},
         0,
         0,
         {},
         [](const Parameters& p) {
             // Text options are stored as given, and -k replaces the default log file name.
             EXPECT_EQ(p.birdFile, "a.bird");
             EXPECT_EQ(p.serialPort, "/dev/ttyS0");
             EXPECT_EQ(p.storeDirectory, "/tmp/x");
             EXPECT_EQ(p.logFile, "f.log");
             EXPECT_EQ(p.logMessage, "msg");
         }},
        // A server given as host:port gets the scheme and path; a URL is kept.
        {{"-u", "127.0.0.1:8080"},
         0,
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "http://127.0.0.1:8080/cgi/u"); }},
        {{"-u=https://example.test/cgi/u"},
         0,
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "https://example.test/cgi/u"); }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Log::package_bitmask = 0;
        Parameters params;
        RecordingDisplay display;
        // Refusals such as -Y, a bad serial number or a bad transport make the result 1. A help
        // option makes it 0 even after a refusal, and words after the help option, such as "-d
        // 0x", are not parsed, so they add no error.
        EXPECT_EQ(parse(c.args, params, display), c.result);
        // Only options before a help option take effect. In "-X 1 -H -U" the trailing -U adds no
        // CMD_UPDATE, and in "-h -X 1" extendedHelp stays false.
        EXPECT_EQ(params.commands.bits, c.commands);
        EXPECT_EQ(display.errors, c.errors);
        // No case writes an info line; the parser reports only through errors.
        EXPECT_TRUE(display.info.empty());
        if (c.check) c.check(params);
    }
}

TEST_F(CommandLine, ApplicationNameIsTheLastPathComponent) {
    // The name is the text after the last '/' or '\\'. So "./bin/up" gives "up", a Windows path
    // gives "up.exe" and "dir/" gives an empty name.
    for (auto [argv0, name] :
         {std::pair{"helixport-updater", "helixport-updater"}, std::pair{"./bin/up", "up"},
          std::pair{"C:\\tools\\up.exe", "up.exe"}, std::pair{"dir/", ""}}) {
        Parameters params;
        RecordingDisplay display;
        parse({}, params, display, argv0);
        EXPECT_EQ(params.applicationName, name) << argv0;
    }
}

// Accepted text sets end past the number; refused text returns 0 and leaves end untouched.
TEST(CommandLineNumbers, DigitsOnlyAndThirtyTwoBits) {
    // The Accepted flags say whether end should point at the text's terminator. Both readers stop
    // at 32 bits. "FFFFFFFF" fits in hexadecimal, but "100000000" (nine hex digits) overflows it
    // while being a valid decimal, and "4294967296" overflows both.
    struct Case {
        const char* text;
        bool hexAccepted;
        uint32_t hex;
        bool decimalAccepted;
        uint32_t decimal;
    } cases[] = {
        {"10", true, 0x10, true, 10},
        {"ff", true, 0xFF, false, 0},
        {"FFFFFFFF", true, 0xFFFFFFFF, false, 0},
        {"100000000", false, 0, true, 100000000},
        {"0000000000000001", true, 1, true, 1},
        {"4294967296", false, 0, false, 0},
        {" 1", false, 0, false, 0},
        {"-1", false, 0, false, 0},
        {"+1", false, 0, false, 0},
        {"0x1", false, 0, false, 0},
        {"", true, 0, true, 0},
    };
    // Both readers refuse a sign, a leading space and a "0x" prefix. Leading zeros are allowed, so
    // sixteen digits still give 1, and empty text is accepted as 0 with end at its terminator.
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << c.text;
        EXPECT_EQ(end, c.hexAccepted ? c.text + strlen(c.text) : nullptr) << c.text;
        end = nullptr;
        EXPECT_EQ(_get_int_arg(c.text, &end), c.decimal) << c.text;
        EXPECT_EQ(end, c.decimalAccepted ? c.text + strlen(c.text) : nullptr) << c.text;
    }
    // With a null end pointer the hexadecimal reader returns 0 even for valid text.
    EXPECT_EQ(_get_hex_arg("10", nullptr), 0u);
}
