// The tool run as a program: what each command line prints on standard output and standard error,
// and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

const char* const TOOL = "helixport-updater";
const std::string BANNER = "Updater (Version: 2.10.8 Sep 13 2024)\n";

// After the fixed blocks, the extended usage lists the options for scripts.
const std::string OUTPUT_USAGE = R"(  Output for scripts:
     --json                   - Machine-readable output: one JSON document on
                                standard output, the banner and all other text on
                                standard error (keys: see the README). Works with
                                -D, -B, -L, -J, -G, -U and -N.

)";

// The whole usage text: the short block, parameters and commands, the extended options, the samples.
// (The first description line of -i ends with a space.)
const std::string FULL_USAGE = R"(
Application Usage:
Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]
    [-d serial_num]
    [-t transport] [-r router_serial]
    [-s serial_port] [-o baud_rate]

  Helixport Update and Maintenance Application
    -H -h or --help for full usage information.

  Parameters to commands:
     -i <veltrane_directory>  - The Veltrane directory used for storage of )"
                               R"(
                                firmware files. [Default: ~/.veltrane ].
     -b <build number>        - Build version of the firmware to transfer.
                                [Default: latest version available].
     -d <device>              - Device serial number of the device to access.
     -t <transport type>      - communications method [USB,TCP,RECOVER].
     -f <bird file>           - Firmware file to be transferred to device.
     -r <router serial>       - indirect connection through router device
     -s <serial port>         - name of serial port to use for recovery
     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,
                                19200, 38400, 57600, 115200, 230400)

  Commands:
     -B                       - list the Builds available for given device.

     -L                       - list the local Builds available for given device.

     -D                       - Discover devices that are currently connected.

     -G                       - Get build file from the Veltrane server and
                                store on local machine for download to device.
                                Must specify a specific device ["-d" option].
                                Default is to obtain the latest build for the
                                given device, override with "-b" option.

     -U                       - Update the firmware on device specified.
                                Must specify a specific device ["-d" option].
                                Default is to download the latest build for the
                                given device, override with "-b" option or
                                specify specific BIRD file using "-f" option.
     -J                       - Get a JWT containing the devices software features
     -H or -h                 - Display extended usage information.

  Extended Parameters:
     -e                       - echoing of bytes enabled during recovery.

     -l 'log message'         - message to place in device history log
     -k <filename>            - log messages written into given filename
                                Default:[APP.log]
     -u <host:port>           - The hostname and port of the update server
                                Default: updates.veltrane.example:80

  Extended Commands:
     -I                       - View stored device information.
                                Must either use DISCOVER command ["-D"] or
                                specify a specific device ["-d" option].

     -OVERRIDE                - Override the model checks for BIRD firmware files.
                                This option should only be used when authorized by
                                Veltrane development engineers.

     -N                       - Get fingerprint from a device, requires -s

     -X <BIT_MASK>            - Bitmask for Logging
                                DEBUG_Updater       0x00000001
                                DEBUG_History       0x00000002
                                DEBUG_Attributes    0x00000004
                                DEBUG_BirdFile      0x00000008
                                DEBUG_Network       0x00000010
                                DEBUG_ServerComm    0x00000020

                                DEBUG_Network       0x00000100
                                DEBUG_Network_SR    0x00000200
                                DEBUG_Network_FIRM  0x00000400

                                DEBUG_NXPSerial     0x00001000
                                DEBUG_NXPSerial_E   0x00002000
                                DEBUG_NXPSerial_SR  0x00004000

                                DEBUG_APP           0x00010000

                                DEBUG_iMXSerial     0x10000000

     -C                       - Check the given BIRDFILE

 Sample usage:
  -D                           Discover all devices connected by either USB or TCPIP.
                               Records the device information into the settings for that device.

  -D -t USB                    Discover all the devices connected by USB. Records the
                               device information into the settings for that device.

  -D -t USB -d 0F5849A         Discover settings of the specific device (serial number 0x40F5849A)

  -G -d 40F5849A               Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific device directory.

  -U -d 40F5849A               Update the firmware on the specific device.
                               Without other options, this command will try to locate
                               the latest firmware version to be used for updating the device.

  -G -d 40F5849A -b 99528558   Get the specified build's firmware for the given device.
                               Downloads the firmware file into the updater's specific
                               device directory with the build number as the filename.

  -G -U -d 40F5849A            Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific
                               device directory. After download, update the firmware
                               using the latest release.

  -U -t RECOVER -s /dev/serial Update the firmware as described above, but uses the serial interface
                               in communicating with the device to install the latest firmware.

 Sample usage for network discovery and updates:
  -D -r D272031D               Discover all devices connected to the I2C Helixport network
                               of the given routing device D272031D.

  -G -U -d 2181F0EE -r D272031D
                               Get and Update to the latest firmware for device 2181F0EE
                               indirectly through routing device D272031D.

)" + OUTPUT_USAGE;

/// The first block alone, and the first two blocks (what -h shows without -X).
const std::string SHORT_USAGE = FULL_USAGE.substr(0, FULL_USAGE.find("  Parameters to commands:"));
const std::string HELP_USAGE = FULL_USAGE.substr(0, FULL_USAGE.find("  Extended Parameters:"));

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Compares two texts line by line, naming the first lines that differ.
void expect_same_lines(const std::string& actual, const std::string& expected) {
    std::vector<std::string> a = lines_of(actual), e = lines_of(expected);
    for (size_t i = 0; i < std::min(a.size(), e.size()); ++i) EXPECT_EQ(a[i], e[i]) << "line " << i + 1;
    EXPECT_EQ(a.size(), e.size());
    EXPECT_EQ(actual, expected);  // also the line endings
}

struct CliCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void expect_run(const CliCase& c) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(TOOL + line);
    ToolRun run = run_tool(TOOL, c.args);
    expect_same_lines(run.out, c.out);
    expect_same_lines(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
}

/// Cases that run commands get their own store directory.
/// They also name a server that refuses connections at once, so no case waits on the network.
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";
const std::string NO_SERVER_ERROR =
    "Server request failed for " + NO_SERVER +
    "\nCause: Couldn't connect to server: Failed to connect to 127.0.0.1 port 1\n";
/// The error of a recovery port that is not a serial line (/dev/null).
const std::string NOT_A_SERIAL_LINE =
    "Recovery through serial port /dev/null failed while opening the port: it is not a serial line. Check "
    "the "
    "port named with -s.\n";

std::vector<std::string> with_store(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.end(), {"-i", dir.path(), "-u", NO_SERVER});
    return args;
}

}  // namespace

TEST(UpdaterCli, UsageAndParseOutcomes) {
    const CliCase cases[] = {
        {{}, BANNER, SHORT_USAGE, 0},
        {{"-Q", "stray"},
         BANNER,
         "ignoring '-Q': unknown option\nignoring 'stray': not an option (options begin with '-')\n" +
             SHORT_USAGE,
         0},
        {{"-X", "1"}, BANNER, SHORT_USAGE, 0},
        // Help asked for is the output; it stops the parse: -X after it is not seen.
        {{"-h", "-X", "1"}, BANNER + HELP_USAGE, "", 0},
        {{"--help"}, BANNER + HELP_USAGE, "", 0},
        {{"-X", "1", "-h"}, BANNER + FULL_USAGE, "", 0},
        {{"-X", "0x1", "--he", "-Y"}, BANNER + FULL_USAGE, "", 0},
        // The version is the banner; like help it ends the parse with status 0.
        {{"--version", "-Y"}, BANNER, "", 0},
        {{"-Y", "--vers"}, BANNER, "Unhandled command: [-Y]\n", 0},
        // A refused option fails the parse: banner, short usage, status 1 ...
        {{"-d", "0x"}, BANNER, "Invalid serial number obtained from argument []\n" + SHORT_USAGE, 1},
        {{"-Y"}, BANNER, "Unhandled command: [-Y]\n" + SHORT_USAGE, 1},
        {{"-U", "-t", "SERIAL"},
         BANNER,
         "Invalid transport type:[SERIAL]\nMust be one of the following: USB, TCPIP, RECOVER\n" + SHORT_USAGE,
         1},
        // ... unless help follows it.
        {{"-Y", "-h"}, BANNER + HELP_USAGE, "Unhandled command: [-Y]\n", 0},
        // A bad log mask is reported but does not fail the parse.
        {{"-X", "7q"},
         BANNER,
         "Invalid format for \"-X\" parameter, unprocessed characters [q]\n" + SHORT_USAGE,
         0},
    };
    for (const CliCase& c : cases) expect_run(c);
}

TEST(UpdaterCli, CommandsWithoutActionOnlyPrepareTheStore) {
    for (const char* command : {"-C", "-I", "-Z"}) {
        TempDir store;
        std::vector<std::string> args = {command};
        if (std::string(command) == "-Z") args.push_back("value");
        expect_run({with_store(store, args), BANNER, "", 0});
        struct stat st;
        ASSERT_EQ(stat((store.path() + "/updater").c_str(), &st), 0) << command;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
}

TEST(UpdaterCli, StoreDirectoryThatCannotBeUsedFails) {
    expect_run({{"-C", "-i", "/proc/helixport-none"},
                BANNER,
                "Could not find updater directory at /proc/helixport-none/updater\n",
                1});
    // A store root that exists as a regular file.
    TempDir dir;
    FILE* file = fopen((dir.path() + "/updater").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    for (const char* command : {"-C", "-L"}) {
        expect_run({{command, "-d", "0A1B2C3D", "-i", dir.path(), "-u", NO_SERVER},
                    BANNER,
                    "Could not find updater directory at " + dir.path() + "/updater\n",
                    1});
    }
}

TEST(UpdaterCli, CommandsRunInTheirFixedOrder) {
    TempDir store, fresh;
    const std::string searching = "Searching for Helixport devices\n";
    const std::string no_devices = "Discovered Devices: (USB)\n    No devices found.\n";
    const std::string download_latest =
        "Retrieving firmware for device with serial number 00000001\nNo build specified\nUsing Latest "
        "build\n";
    const CliCase cases[] = {
        // -N checks its port before -G checks its device, and -G before discovery runs.
        {with_store(store, {"-D", "-G", "-N"}), BANNER + "Must specify the serial port used for connecting\n",
         "", 1},
        {with_store(store, {"-D", "-G"}), BANNER,
         "-G must specify a specific device via -d\n--help for usage information\n", 1},
        // Fingerprint, then download, then discovery, which ends the run with status 0.
        {with_store(store, {"-D", "-G", "-d", "1", "-N", "-s", "/dev/null"}),
         BANNER + "Got no response from chip\n" + download_latest + searching + no_devices,
         NOT_A_SERIAL_LINE + NO_SERVER_ERROR, 0},
        // Without discovery the status is that of the download.
        {with_store(store, {"-N", "-s", "/dev/null", "-G", "-d", "1", "-b", "007"}),
         BANNER + "Got no response from chip\nRetrieving firmware for device with serial number 00000001\n"
                  "Retrieving firmware build 7\n",
         NOT_A_SERIAL_LINE + NO_SERVER_ERROR, 1},
        // A failed download still lets the update run.
        {with_store(store, {"-G", "-U", "-d", "1"}), BANNER + download_latest,
         NO_SERVER_ERROR + "Could not find valid build for this device.\n", 1},
        // Update comes before the lists; the lists in the order -B, -L, -J. A list whose server did not
        // answer fails; an empty local list does not.
        {with_store(store, {"-J", "-L", "-B", "-U", "-d", "40F5849A"}), BANNER,
         "Could not find valid build for this device.\n", 1},
        {with_store(store, {"-J", "-L", "-B", "-d", "40F5849A"}),
         BANNER + "No builds found for device [40F5849A]\n", NO_SERVER_ERROR, 1},
        // (A store of its own: the failed update above is in this store's history, which -L shows.)
        {with_store(fresh, {"-J", "-L", "-d", "40F5849A"}),
         BANNER + "No builds found for device [40F5849A]\n", "", 0},
        {with_store(store, {"-J", "-d", "40F5849A"}), BANNER + "\n", NO_SERVER_ERROR, 1},
    };
    for (const CliCase& c : cases) expect_run(c);
}

TEST(UpdaterCli, CommandArgumentsAndTheirErrors) {
    TempDir store;
    const std::string UPDATE_REFUSED =
        "Update refused: 1 word of the command line was ignored (named above); correct the command line "
        "and run again\n";
    const CliCase cases[] = {
        // A -d that is last or followed by an option is dropped with a warning, and the update refused.
        {with_store(store, {"-U", "-d"}), BANNER, "ignoring '-d': it needs a value\n" + UPDATE_REFUSED, 1},
        {with_store(store, {"-d", "-U"}), BANNER, "ignoring '-d': it needs a value\n" + UPDATE_REFUSED, 1},
        {with_store(store, {"-b", "abc", "-U", "-d", "1"}), BANNER,
         "Could not find valid build for this device.\n", 1},
        {with_store(store, {"-U", "-t", "RECOVER", "-s", "/dev/null"}), BANNER,
         NOT_A_SERIAL_LINE + "Could not get Device Identifier\n", 1},
        {with_store(store, {"-B"}),
         BANNER + "Error must supply a serial number for the List Builds command\n", SHORT_USAGE, 1},
        {with_store(store, {"-L"}),
         BANNER + "Error must supply a serial number for the List Local Builds command\n", SHORT_USAGE, 1},
        {with_store(store, {"-J"}), BANNER + "Error must supply a serial number for the Get JWT command\n",
         SHORT_USAGE, 1},
    };
    for (const CliCase& c : cases) expect_run(c);
}
