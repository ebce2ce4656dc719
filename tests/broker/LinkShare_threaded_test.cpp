// helixport-link-share against a simulated USB module (helixport-sim --usb), inside a network
// namespace of the test's own: it prints where it listens, another process's Module finds it by
// loopback multicast and reads the module through it, and SIGTERM ends it cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "helixport_version.h"

#include "common/Module.h"
#include "common/SystemClass.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/SimProcess.h"

using namespace Veltrane::Helixport;

namespace {

const std::string kShare = std::string(HELIXPORT_BIN_DIR) + "/helixport-link-share";

/// The TSan pass's options with the suppressions for the program's ZeroMQ and libusb (see the file).
std::string tsanOptions() {
    const char* options = getenv("TSAN_OPTIONS");
    return std::string("'TSAN_OPTIONS=") + (options != nullptr ? options : "") +
           " suppressions=" HELIXPORT_SOURCE_DIR "/tests/broker/link-share.tsan.supp'";
}

TEST(LinkShare, SharesAModuleUntilTerminated) {
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0 || access(kShare.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no helixport-sim or helixport-link-share";
    NetnsLab lab(1);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    // The simulator runs the program on its emulated bus; the shell tells the program's process id.
    // Under ThreadSanitizer the simulator runs with the suppressions for umockdev's uninstrumented
    // glib worker (see the file).
    const char* options = getenv("TSAN_OPTIONS");
    const std::string simTsan = std::string("TSAN_OPTIONS=") + (options != nullptr ? options : "") +
                                " suppressions=" HELIXPORT_SOURCE_DIR "/tests/tools/sim/umockdev.tsan.supp";
    ChildProcess run({"ip", "netns", "exec", lab.hostName(), "env", simTsan, linktest::SimProcess::binary(),
                      "--usb", "--module", "serial=5EED0003,model=0x14,address=4,usb=yes", "--", "sh", "-c",
                      "echo $$; exec env " + tsanOptions() + " " + kShare + " -s 5EED0003"},
                     {.err = ChildStream::IntoOut});
    const auto sharing =
        run.WaitForLine([](const std::string& line) { return line.rfind("Sharing module", 0) == 0; },
                        std::chrono::seconds(60));
    ASSERT_TRUE(sharing) << run.out();
    EXPECT_EQ(sharing->rfind("Sharing module 5EED0003 (model 0x14) at tcp://127.0.0.1:", 0), 0u) << *sharing;
    const pid_t share = static_cast<pid_t>(atoi(run.out().c_str()));
    ASSERT_GT(share, 0) << run.out();
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        Module module(2, 0);
        ASSERT_EQ(module.connect(linkTypeVEther, 0x5EED0003), vErrNone);
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
        EXPECT_EQ(serial, 0x5EED0003u);
    }));
    EXPECT_EQ(kill(share, SIGTERM), 0);
    const ChildExit exit = run.Finish(std::chrono::seconds(30));
    EXPECT_FALSE(exit.timedOut) << run.out();
    EXPECT_EQ(exit.code(), 0) << run.out();
}

/// The first line a run of helixport-link-share with args writes (standard output and error), and
/// its exit status.
std::pair<std::string, int> firstLine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kShare};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess run(argv, {.err = ChildStream::IntoOut});
    const ChildExit exit = run.Finish(std::chrono::seconds(30));
    const std::string out = run.out();
    return {out.substr(0, out.find('\n') + 1), exit.code()};
}

TEST(LinkShare, AnswersHelpAndVersionAndRefusesBadOptionsWithOneLine) {
    if (access(kShare.c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-link-share";
    EXPECT_EQ(firstLine({"--help"}),
              std::make_pair(std::string("Usage: helixport-link-share [-s SERIAL] [--listen ADDRESS "
                                         "[--curve-cert FILE --curve-clients DIR]]\n"),
                             0));
    EXPECT_EQ(firstLine({"--version"}),
              std::make_pair(std::string("helixport-link-share " HELIXPORT_VERSION "\n"), 0));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-s", "12"}, "bad serial number '12'"},
        {{"--listen", "eth0"}, "bad address 'eth0'"},
        {{"--curve-cert", "x"}, "--curve-cert and --curve-clients go together"},
        {{"--curve-cert", "x", "--curve-clients", "y"}, "--curve-cert needs --listen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto [line, status] = firstLine(c.args);
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
        EXPECT_EQ(status, 1);
    }
}

}  // namespace
