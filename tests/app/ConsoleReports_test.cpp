/*
 * Checks the console report formatters by sending their lines to a RecordingDisplay and comparing
 * every info line, and also that no error line appears in the device list tests.
 * _display_device_list is tried with an empty list, a USB list, a network list and a mixed list.
 * _display_fingerprint, _display_jwt and _display_builds run in one sequence whose lines must come
 * out in call order. device() fills only the DeviceInfo fields that the list reads.
 */
#include "app/ConsoleReports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// major and minor keep only their low 8 bits through the uint8_t casts; patch and build are stored
// as given.
DeviceInfo device(linkType type, uint32_t serial, uint32_t module, uint32_t router, const char* model,
                  int major, int minor, uint32_t patch, uint32_t build, vErr error = vErrNone) {
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serialNumber = serial;
    info.spec.module = module;
    info.spec.router = router;
    info.modelName = model;
    info.major = static_cast<uint8_t>(major);
    info.minor = static_cast<uint8_t>(minor);
    info.patch = patch;
    info.build = build;
    info.error = error;
    return info;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(ConsoleReports, DeviceListLines) {
    // Module 2 and router 0 appear as two-digit columns, 02 and 00, and version 2.10.8 with build
    // 12345 as "2.10.8 (12345)".
    DeviceInfo usb = device(linkTypeUSB, 0x40F5849A, 2, 0, "HX-Router", 2, 10, 8, 12345);
    DeviceInfo busy = device(linkTypeUSB, 0x2181F0EE, 0, 0, "HX-Hub", 0, 0, 0, 0, vErrBusy);
    DeviceInfo refused = device(linkTypeUSB, 0x2181F0EF, 0, 0, "HX-Hub", 0, 0, 0, 0, vErrConnection);
    DeviceInfo net = device(linkTypeTCPIP, 0x0A0B0C0D, 4, 2, "HX-Bridge", 1, 2, 3, 99);
    // inet_addr gives the address in network byte order, and the list prints it back as 10.0.0.7.
    net.spec.ipAddress = inet_addr("10.0.0.7");
    // A network device that could not be read keeps its address but shows no version it did not give.
    DeviceInfo netBusy = device(linkTypeTCPIP, 0x0A0B0C0E, 0, 0, "HX-Bridge", 1, 0, 0, 0, vErrTimeout);
    netBusy.spec.ipAddress = inet_addr("10.0.0.8");

    // Serial numbers are printed as eight upper-case hexadecimal digits, and the other columns are
    // padded to fixed widths.
    const std::string usb_line = "    40F5849A  02       00      HX-Router      2.10.8 (12345)";
    // Only a module that another process holds gets the question; other errors are named as they are.
    const std::string busy_line = "    2181F0EE  [Error (5): Is someone else connected to this device?]";
    // An error line replaces every column after the serial with the error code and its text.
    const std::string refused_line = "    2181F0EF  [Error (25): Connection error]";
    const std::string net_line = "    0A0B0C0D  04       02      HX-Bridge      1.2.3 (99) [10.0.0.7]";
    const std::string net_busy_line = "    0A0B0C0E  [Error (18): Timeout occurred] [10.0.0.8]";
    const std::string usb_header = "    Device    Module   Router  Model          Firmware Version (Build)";
    // The address column is added for TCPIP and for an unknown link type, where a list may mix
    // both kinds. A USB device in such a list still prints no address.
    const std::string ip_header = usb_header + "   [IP address]";
    struct Case {
        DeviceList list;
        linkType type;
        Lines expected;
    } cases[] = {
        {{}, linkTypeUSB, {"Discovered Devices: (USB)", "    No devices found."}},
        {{usb, busy, refused},
         linkTypeUSB,
         {"Discovered Devices: (USB)", usb_header, usb_line, busy_line, refused_line}},
        {{net, netBusy}, linkTypeTCPIP, {"Discovered Devices: (TCPIP)", ip_header, net_line, net_busy_line}},
        {{usb, net}, linkTypeInvalid, {"Discovered Devices: (Unknown)", ip_header, usb_line, net_line}},
    };
    // A fresh display for each case means the expected lines begin with the heading.
    for (const Case& c : cases) {
        RecordingDisplay display;
        _display_device_list(display, c.list, c.type);
        EXPECT_EQ(display.info, c.expected);
        EXPECT_TRUE(display.errors.empty());
    }
}

TEST(ConsoleReports, FingerprintTokenAndBuilds) {
    RecordingDisplay display;
    Fingerprint fp;
    // Each word is printed as eight zero-padded upper-case hexadecimal digits, so 0xABCDEF appears
    // as 00ABCDEF.
    fp.words[0] = 0x1;
    fp.words[1] = 0xABCDEF;
    fp.words[2] = 0xFFFFFFFF;
    fp.words[3] = 0x10000000;
    _display_fingerprint(display, fp);
    _display_jwt(display, "aGVhZA.cGF5.c2ln");
    // An empty token still writes one empty line.
    _display_jwt(display, "");
    // An empty build list gives a single line naming the device serial in hexadecimal.
    _display_builds(display, {}, 0x40F5849A);
    // Newest version first, whatever the order of the build texts; texts are cut to 15 characters.
    _display_builds(display,
                    {{"100", "1.2.3"},
                     {"200", "1.10.0"},
                     {"300", "1.9.9"},
                     {"1234567890123456789", "10.20.30-very-long"}},
                    0x40F5849A);
    // The heading carries its own newline. 1.10.0 sorts before 1.9.9, so versions are compared by
    // number, not as text. Both columns are padded or cut to 15 characters, so the 19-digit build
    // shows its first 15 digits and the long version shows "10.20.30-very-l".
    EXPECT_EQ(display.info, (Lines{
                                "[ 00000001 00ABCDEF FFFFFFFF 10000000 ]",
                                "aGVhZA.cGF5.c2ln",
                                "",
                                "No builds found for device [40F5849A]",
                                "Build List for device [40F5849A]:\n",
                                "Build          \tVersion        ",
                                "123456789012345\t10.20.30-very-l",
                                "200            \t1.10.0         ",
                                "300            \t1.9.9          ",
                                "100            \t1.2.3          ",
                            }));
}
