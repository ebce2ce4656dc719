// -D and -D -r through the built tool against helixport-sim: modules on an emulated USB bus
// (umockdev, the tool runs as the simulator's command) and on TCP/IP inside network namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "helixport_paths.h"
#include "tests/app/tool_runner.h"
#include "tests/support/DiscoveryResponder.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/SimProcess.h"

namespace {

const std::string BANNER = "Updater (Version: 2.10.8 Sep 13 2024)";
const std::string USB_HEADER = "    Device    Module   Router  Model          Firmware Version (Build)";
const std::string IP_HEADER = USB_HEADER + "   [IP address]";

using Lines = std::vector<std::string>;

/// The tool's lines of text, leaving out what the simulator around it printed.
Lines lines_of(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("helixport-sim: ", 0) != 0) lines.push_back(line);
    return lines;
}

/// The tool's output with the device lines (after the header) in sorted order: enumeration order is
/// the bus's, not the tool's.
Lines with_sorted_devices(Lines lines) {
    auto header = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("    Device    Module", 0) == 0; });
    if (header != lines.end()) std::sort(header + 1, lines.end());
    return lines;
}

/// True for the error line of serial (the code any non-zero vErr) saying why, followed by tail.
bool is_error_line(const std::string& line, const std::string& serial,
                   const std::string& why = "Is someone else connected to this device?",
                   const std::string& tail = "") {
    const std::string head = "    " + serial + "  [Error (";
    const std::string end = "): " + why + "]" + tail;
    if (line.size() <= head.size() + end.size() || line.rfind(head, 0) != 0 ||
        line.compare(line.size() - end.size(), end.size(), end) != 0)
        return false;
    const std::string code = line.substr(head.size(), line.size() - head.size() - end.size());
    return code.find_first_not_of("0123456789") == std::string::npos && code[0] != '0';
}

std::string tool_path() {
    return std::string(HELIXPORT_BIN_DIR) + "/helixport-updater";
}

/// Runs the tool with args as the command of `helixport-sim --usb` holding the given modules.
ToolRun run_on_usb_bus(const Lines& simArgs, const Lines& toolArgs) {
    Lines args = {"--usb"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    args.push_back("--");
    args.push_back(tool_path());
    args.insert(args.end(), toolArgs.begin(), toolArgs.end());
    return run_tool("helixport-sim", args, 60000);
}

class DiscoveryOnUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    }
    TempDir store;
};

TEST_F(DiscoveryOnUsb, ListsEachModuleWithItsVersionBuildOrError) {
    ToolRun run = run_on_usb_bus(
        {"--module", "serial=0A1B2C3D,model=0x13,address=4,build=1234,version=2.15.3,usb=yes",
         // held open by another process
         "--module", "serial=0A1B2C3E,usb=yes,usb-busy=yes",
         // its build query gets a four-byte answer
         "--module", "serial=0A1B2C3F,model=0x11,build=99,version=1.2.7,usb=yes,fault=short-build",
         // one stray or corrupt byte: the link resyncs and the row is read all the same
         "--module", "serial=0A1B2C40,build=5,version=3.1.4,usb=yes,fault=corrupt:21",  //
         "--module", "serial=0A1B2C41,build=6,version=3.1.5,usb=yes,fault=insert:22",
         // never answers its version: the row names the time-out, not a busy device
         "--module", "serial=0A1B2C42,usb=yes,fault=drop-reply:uei:1"},
        {"-D", "-i", store.path()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Lines lines = with_sorted_devices(lines_of(run.out));
    ASSERT_EQ(lines.size(), 10u) << run.out;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{BANNER, "Searching for Helixport devices", "Discovered Devices: (USB)", USB_HEADER}));
    EXPECT_EQ(lines[4], "    0A1B2C3D  04       00      Spindle 8      2.15.3 (1234)");
    EXPECT_EQ(lines[5], "    0A1B2C3E  [Error (5): Is someone else connected to this device?]");
    EXPECT_EQ(lines[6], "    0A1B2C3F  02       00      Weaver IO      1.2.7 (0)");
    EXPECT_EQ(lines[7], "    0A1B2C40  02       00      Spindle 8      3.1.4 (5)");
    EXPECT_EQ(lines[8], "    0A1B2C41  02       00      Spindle 8      3.1.5 (6)");
    EXPECT_EQ(lines[9], "    0A1B2C42  [Error (18): Timeout occurred]");
}

TEST_F(DiscoveryOnUsb, VersionReplyOfTheWrongWidthIsAnErrorNotAVersion) {
    Lines sim;
    // 1, 2, 0, 3 and 24 value bytes in place of 4 (payloads of 4, 5, 3, 6 and 27 bytes).
    const char* widths[] = {"1", "2", "0", "3", "24"};
    for (int i = 0; i < 5; ++i)
        sim.insert(sim.end(), {"--module", "serial=0A1B2C5" + std::to_string(i) +
                                               ",version=2.15.3,usb=yes,fault=version-width:" + widths[i]});
    ToolRun run = run_on_usb_bus(sim, {"-D", "-i", store.path()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Lines lines = with_sorted_devices(lines_of(run.out));
    ASSERT_EQ(lines.size(), 9u) << run.out;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[4 + i], "    0A1B2C5" + std::to_string(i) + "  [Error (14): Invalid Size]");
}

TEST_F(DiscoveryOnUsb, NoModuleOnTheBus) {
    // -t RECOVER names no discovery transport: USB is searched.
    for (const Lines& args : {Lines{"-D"}, Lines{"-D", "-t", "RECOVER"}}) {
        Lines toolArgs = args;
        toolArgs.insert(toolArgs.end(), {"-i", store.path()});
        // The only module is on TCP, not on the bus.
        ToolRun run = run_on_usb_bus({"--module", "serial=0A1B2C3D,tcp=127.0.0.1:0"}, toolArgs);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_of(run.out), (Lines{BANNER, "Searching for Helixport devices",
                                            "Discovered Devices: (USB)", "    No devices found."}));
    }
}

TEST_F(DiscoveryOnUsb, ModuleTheUserMayNotOpenGetsTheUdevRulesHint) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as user nobody";
    TempDir userStore;
    ASSERT_EQ(chmod(userStore.path().c_str(), 0777), 0);
    const std::string hint =
        "Cannot open Helixport USB device 001/002 (model 0x17): permission denied. The udev rules "
        "in " HELIXPORT_UDEV_RULES_FILE
        " give access (install them if missing), then run as root: udevadm control --reload-rules && udevadm "
        "trigger";
    struct Case {
        const char* name;
        bool nodeOpenToAll;
        std::string toolArgs;
        Lines err;
        std::string lastLine;
    } cases[] = {
        {"-D", false, "-D", {hint}, "    No devices found."},
        {"-D -r", false, "-D -t USB -r 0A1B2C3D", {hint}, "    No devices found."},
        // the same user reaches a module whose node it may open: no hint
        {"-D, node open to all", true, "-D", {}, "    0A1B2C3D  02       00      Braid Router   0.0.0 (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The testbed is root's. Its root (where a client makes its event socket) and its sockets are
        // opened to other users; its device node stays root's 0644, as a module's node is without the
        // udev rules, unless the case opens it.
        const std::string script =
            std::string(c.nodeOpenToAll ? "chmod 666 \"$UMOCKDEV_DIR\"/dev/bus/usb/001/002 && " : "") +
            "chmod 777 \"$UMOCKDEV_DIR\" && find \"$UMOCKDEV_DIR\" -type s -exec chmod a+w {} + && "
            "exec setpriv --reuid=nobody --regid=nogroup --clear-groups \"$0\" " +
            c.toolArgs + " -i \"$1\"";
        ToolRun run = run_tool("helixport-sim",
                               {"--usb", "--module", "serial=0A1B2C3D,model=0x17,usb=yes", "--", "/bin/sh",
                                "-c", script, tool_path(), userStore.path()},
                               60000);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(lines_of(run.err), c.err);
        EXPECT_EQ(lines_of(run.out).back(), c.lastLine);
    }
}

size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(DiscoveryOnUsb, RouterListsItsBusModulesInAddressOrder) {
    struct Case {
        const char* name;
        Lines busModules;
        Lines devices;
    } cases[] = {
        {"alone", {}, {"    No devices found."}},
        {"three on the bus",
         {"--bus-module", "serial=0000A00A,address=10,model=0x11,build=7,version=1.2.3",
          // answers the bus write but never its serial number query: not listed
          "--bus-module", "serial=0000A008,address=8,fault=drop-reply:uei:1",  //
          "--bus-module", "serial=0000A004,address=4,build=77,version=2.15.1"},
         {USB_HEADER, "    0000A004  04       06      Spindle 8      2.15.1 (77)",
          "    0000A00A  0A       06      Weaver IO      1.2.3 (7)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines sim = {"--module", "serial=0000A000,model=0x17,address=6,usb=yes"};
        sim.insert(sim.end(), c.busModules.begin(), c.busModules.end());
        // -t USB: without it a router missing from the USB bus would be looked for with UDP discovery,
        // which must never run on this machine's real interfaces.
        ToolRun run = run_on_usb_bus(sim, {"-D", "-r", "A000", "-t", "USB", "-X", "0x1", "-i", store.path()});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        Lines expected = {BANNER, "Searching for Helixport Network devices connected to 0000A000",
                          "Discovered Devices: (USB)"};
        expected.insert(expected.end(), c.devices.begin(), c.devices.end());
        EXPECT_EQ(lines_of(run.out), expected);
        // Every even address from 2 to 252 but the router's own.
        EXPECT_EQ(count_of(run.err, "Searching Address 0x"), 125u) << run.err;
        EXPECT_EQ(count_of(run.err, "Searching Address 0x06"), 0u);
        EXPECT_EQ(count_of(run.err, "Searching Address 0xfc"), 1u);
    }
}

/// The value of the last "route-to-me" event of the module in a helixport-sim record file.
std::string last_route_to_me(const std::string& recordFile, const std::string& serial) {
    std::ifstream in(recordFile);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"module\":\"" + serial + "\"") == std::string::npos) continue;
        const std::string key = "\"event\":\"route-to-me\",\"detail\":\"";
        const size_t at = line.find(key);
        if (at != std::string::npos) last = line.substr(at + key.size(), 1);
    }
    return last;
}

TEST_F(DiscoveryOnUsb, RoutedSearchRidesOutLinkFaultsAndSaysWhenItIsIncomplete) {
    const std::string bus4 = "    0000A004  04       06      Spindle 8      2.15.1 (77)";
    const std::string bus10 = "    0000A00A  0A       06      Weaver IO      1.2.3 (7)";
    struct Case {
        const char* name;
        std::string routerFaults;
        int status;
        Lines devices;
        std::string error;
    } cases[] = {
        // One corrupt frame from the router: the search waits for the resync and misses nothing.
        {"corrupt frame", ",fault=corrupt:25", 0, {USB_HEADER, bus4, bus10}, ""},
        // The probe of address 0x0C is lost twice: that address was not searched.
        {"probe lost twice",
         ",fault=drop-reply:i2c:5,fault=drop-reply:i2c:6",
         1,
         {USB_HEADER, bus4, bus10},
         "Router 0000A000: 1 bus address(es) could not be searched (no answer on the link); the list is "
         "incomplete, try again"},
        // Error replies without a code are no module, not 125 phantom ones.
        {"error replies without a code", ",fault=i2c-status:128", 0, {"    No devices found."}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = store.path() + "/record.json";
        unlink(record.c_str());
        ToolRun run = run_on_usb_bus(
            {"--record", record, "--module", "serial=0000A000,model=0x17,address=6,usb=yes" + c.routerFaults,
             "--bus-module", "serial=0000A00A,address=10,model=0x11,build=7,version=1.2.3",  //
             "--bus-module", "serial=0000A004,address=4,build=77,version=2.15.1"},
            {"-D", "-r", "A000", "-t", "USB", "-X", "0x1", "-i", store.path()});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        Lines expected = {BANNER, "Searching for Helixport Network devices connected to 0000A000"};
        if (!c.error.empty()) expected.push_back(c.error);
        expected.push_back("Discovered Devices: (USB)");
        expected.insert(expected.end(), c.devices.begin(), c.devices.end());
        Lines got = lines_of(run.out);
        // Error lines go to standard error: merge them in where they are printed.
        for (const std::string& line : lines_of(run.err))
            if (line.rfind("Router ", 0) == 0) got.insert(got.begin() + 2, line);
        EXPECT_EQ(got, expected) << run.err;
        EXPECT_EQ(count_of(run.err, "Searching Address 0x"), 125u);
        EXPECT_EQ(last_route_to_me(record, "0000A000"), "0");  // the router's route is restored
    }
}

// A router that claims every bus address and then never lets a module answer: the search ends at its
// time limit and says so, in place of taking a second per address.
TEST_F(DiscoveryOnUsb, RoutedSearchEndsAtItsTimeLimit) {
    ToolRun run =
        run_on_usb_bus({"--module", "serial=0000A000,model=0x17,address=6,usb=yes,fault=i2c-status:0"},
                       {"-D", "-r", "A000", "-t", "USB", "-i", store.path()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Router 0000A000: the bus search ran out of its 25 s at address 0x"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(lines_of(run.out).back(), "    No devices found.");
}

TEST(DiscoveryOnNetwork, ListsModulesWithTheirAddresses) {
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsLab lab(2);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    const std::string free = lab.address(2), held = lab.address(3);
    std::unique_ptr<linktest::SimProcess> sim;
    ASSERT_TRUE(lab.runIn(lab.labName(), [&] {
        sim = std::make_unique<linktest::SimProcess>(
            Lines{"--discovery", "--module",
                  "serial=0A1B2C3D,address=4,build=1234,version=2.15.3,tcp=" + free + ":0", "--module",
                  "serial=0A1B2C3E,tcp=" + held + ":0"});
    }));
    ASSERT_TRUE(sim->ready()) << sim->output();

    TempDir store;
    ToolRun run;
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        // Another host holds the second module's only connection.
        int other = connectTcp(held, sim->port(0x0A1B2C3E));
        if (other < 0) return;
        run = run_tool("helixport-updater", {"-D", "-t", "TCP", "-i", store.path()});
        close(other);
    }));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Lines lines = with_sorted_devices(lines_of(run.out));
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
              (Lines{BANNER, "Searching for Helixport devices", "Discovered Devices: (TCPIP)", IP_HEADER,
                     "    0A1B2C3D  04       00      Spindle 8      2.15.3 (1234) [" + free + "]"}));
    // The module closes a second host's link at once: the row names that failure (a connection error
    // or no answer, by timing), never the question meant for a USB module that another process holds.
    EXPECT_TRUE(is_error_line(lines[5], "0A1B2C3E", "Connection error", " [" + held + "]") ||
                is_error_line(lines[5], "0A1B2C3E", "Not ready, no bytes available", " [" + held + "]"))
        << lines[5];
}

// Peers that misbehave on the network: a module that floods heartbeats and never reads its socket
// must not hold the tool beyond its own time-outs; a routed search without -t finds the router's
// transport and keeps each module's address.
TEST(DiscoveryOnNetwork, HostilePeersAndRoutedSearchWithoutTransport) {
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsLab lab(3);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    const std::string good = lab.address(2), flood = lab.address(3), router = lab.address(4);
    std::unique_ptr<linktest::SimProcess> sim;
    ASSERT_TRUE(lab.runIn(lab.labName(), [&] {
        sim = std::make_unique<linktest::SimProcess>(
            Lines{"--discovery", "--module",
                  "serial=0A1B2C3D,address=4,build=1234,version=2.15.3,tcp=" + good + ":0", "--module",
                  "serial=0A1B2C3E,fault=flood,tcp=" + flood + ":0",  //
                  "--module", "serial=0000A000,model=0x17,address=6,tcp=" + router + ":0", "--bus-module",
                  "serial=0000A004,address=4,build=77,version=2.15.1"});
    }));
    ASSERT_TRUE(sim->ready()) << sim->output();

    TempDir store;
    ToolRun direct, routed;
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        direct = run_tool("helixport-updater", {"-D", "-t", "TCP", "-i", store.path()}, 60000);
        routed = run_tool("helixport-updater", {"-D", "-r", "A000", "-i", store.path()}, 60000);
    }));
    ASSERT_EQ(direct.status, 0) << direct.out << direct.err;
    Lines lines = with_sorted_devices(lines_of(direct.out));
    ASSERT_EQ(lines.size(), 7u) << direct.out;
    EXPECT_EQ(lines[4].rfind("    0000A000  06       00      Braid Router ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "    0A1B2C3D  04       00      Spindle 8      2.15.3 (1234) [" + good + "]");
    EXPECT_TRUE(lines[6].rfind("    0A1B2C3E  [Error (", 0) == 0) << lines[6];

    ASSERT_EQ(routed.status, 0) << routed.out << routed.err;
    EXPECT_EQ(lines_of(routed.out),
              (Lines{BANNER, "Searching for Helixport Network devices connected to 0000A000",
                     "Discovered Devices: (Unknown)", IP_HEADER,
                     "    0000A004  04       06      Spindle 8      2.15.1 (77) [" + router + "]"}));
}

/// The lines of serial's rows.
Lines rows_of(const Lines& lines, const std::string& serial) {
    Lines rows;
    for (const std::string& line : lines)
        if (line.rfind("    " + serial + "  ", 0) == 0) rows.push_back(line);
    return rows;
}

bool is_error_row(const std::string& line) {
    return line.size() > 14 && line.compare(14, 8, "[Error (") == 0;
}

/// A network lab with helixport-sim holding one module 0A1B2C3D on lab address .2 (answering
/// discovery itself); hostile peers are added by each test.
class DiscoveryInLab : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
        if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
        lab.runIn(lab.labName(), [&] {
            sim = std::make_unique<linktest::SimProcess>(
                Lines{"--discovery", "--module",
                      "serial=0A1B2C3D,address=4,build=1234,version=2.15.3,tcp=" + lab.address(2) + ":0"});
        });
        ASSERT_TRUE(sim && sim->ready()) << (sim ? sim->output() : "");
    }
    /// -D -t TCP run on the host side, given at most timeout_ms.
    ToolRun discover(int timeout_ms) {
        ToolRun run;
        lab.runIn(lab.hostName(), [&] {
            run = run_tool("helixport-updater", {"-D", "-t", "TCP", "-i", store.path()}, timeout_ms);
        });
        return run;
    }
    /// The row of the lab's module.
    Lines module_row() const {
        return {"    0A1B2C3D  04       00      Spindle 8      2.15.3 (1234) [" + lab.address(2) + "]"};
    }

    NetnsLab lab{2};
    std::unique_ptr<linktest::SimProcess> sim;
    TempDir store;
};

TEST_F(DiscoveryInLab, EachModuleOnceUnderItsOwnSerialFromTheRepliesOfTheWindow) {
    const uint16_t port = sim->port(0x0A1B2C3D);
    std::vector<ModuleReply> replies = {
        // The module's serial number at a port where nothing listens, likely before the module's own
        // reply, then that reply again, twice: one row, the module's.
        {3, DiscoveryReply(4, 1, 0x0A1B2C3D, 0x13)},
        {2, DiscoveryReply(4, port, 0x0A1B2C3D, 0x13)},
        {2, DiscoveryReply(4, port, 0x0A1B2C3D, 0x13)},
        // Serial numbers the module at that port does not have: error rows, never its data.
        {2, DiscoveryReply(4, port, 0x0BAD0001, 0x13)},
        {2, DiscoveryReply(4, port, 0x0BAD0002, 0x13)},
    };
    // Replies 1.2 s apart, naming a port where nothing listens: only the first is inside the 2 s
    // after the probe; the others would each have restarted a window that waits for silence.
    for (uint32_t i = 1; i <= 4; i++)
        replies.push_back({3, DiscoveryReply(4, 1, 0x1A7E0000 + i, 0x13), 1200});
    DiscoveryResponder responder(lab, replies);

    ToolRun run = discover(60000);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Lines lines = lines_of(run.out);
    EXPECT_EQ(rows_of(lines, "0A1B2C3D"), module_row());
    for (const char* fake : {"0BAD0001", "0BAD0002"}) {
        Lines rows = rows_of(lines, fake);
        ASSERT_EQ(rows.size(), 1u) << fake << "\n" << run.out;
        EXPECT_TRUE(is_error_row(rows[0])) << rows[0];
        EXPECT_EQ(rows[0].find("2.15.3"), std::string::npos) << rows[0];
    }
    EXPECT_LE(rows_of(lines, "1A7E0001").size(), 1u);
    for (const char* late : {"1A7E0002", "1A7E0003", "1A7E0004"})
        EXPECT_TRUE(rows_of(lines, late).empty()) << late << "\n" << run.out;
}

TEST_F(DiscoveryInLab, ModulesThatNeverAnswerDoNotHoldTheOthers) {
    // 24 ports in the lab that accept connections and never say a word. Read one after another,
    // each costs its time-outs: more than a minute in all.
    constexpr uint32_t kSilent = 24;
    std::vector<ModuleReply> replies;
    std::vector<int> listeners;
    ASSERT_TRUE(lab.runIn(lab.labName(), [&] {
        for (uint32_t i = 0; i < kSilent; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            inet_pton(AF_INET, lab.address(3).c_str(), &at.sin_addr);
            socklen_t length = sizeof at;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
                return;
            listeners.push_back(fd);
            replies.push_back({3, DiscoveryReply(4, ntohs(at.sin_port), 0x51000000 + i, 0x13)});
        }
    }));
    ASSERT_EQ(listeners.size(), kSilent);
    DiscoveryResponder responder(lab, replies);

    ToolRun run = discover(45000);
    for (int fd : listeners) close(fd);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Lines lines = lines_of(run.out);
    EXPECT_EQ(rows_of(lines, "0A1B2C3D"), module_row());
    size_t silentRows = 0;
    for (const std::string& line : lines) {
        if (line.rfind("    51", 0) != 0) continue;
        ++silentRows;
        EXPECT_TRUE(is_error_row(line)) << line;
    }
    EXPECT_EQ(silentRows, kSilent) << run.out;
}

}  // namespace
