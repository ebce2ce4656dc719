// The helixport-sim program: help, argument errors, the start line, and UDP discovery inside a pair
// of network namespaces that the test creates and always deletes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/vProtocol.h"
#include "sim_client_support.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetnsLab.h"
#include "tools/sim/transport/TcpTransport.h"

using namespace simtest;

namespace {

// The simulator binary in the build's binary directory; every test in this file starts it as a
// child process by this path.
const std::string kSim = std::string(HELIXPORT_BIN_DIR) + "/helixport-sim";

/// A child process with its stdout (and stderr) captured together.
struct Child {
    // Owns the running child; readUntil and wait both go through it, so start must have been
    // called first.
    std::unique_ptr<ChildProcess> process;
    // Kept on its own so a test can signal the child with kill while the process object still owns
    // it.
    pid_t pid = -1;
    // Snapshot of the merged output, taken by the last readUntil or wait; the tests search it for
    // expected lines and print it on failure.
    std::string text;

    bool start(const std::vector<std::string>& argv) {
        // Stderr is merged into stdout, so argument errors land in text together with the start
        // and ready lines.
        process = std::make_unique<ChildProcess>(argv, ChildOptions{.err = ChildStream::IntoOut});
        pid = process->pid();
        return process->started();
    }

    /// Reads until `marker` appears in the output or `timeoutMs` passes.
    bool readUntil(const std::string& marker, int timeoutMs) {
        // WaitForText gives false on timeout, but text is refreshed either way so a failing
        // assertion can show what did arrive.
        const bool found = process->WaitForText(marker, std::chrono::milliseconds(timeoutMs));
        text = process->out();
        return found;
    }

    /// Exit status, waiting at most `timeoutMs` (then the child is stopped: -1).
    int wait(int timeoutMs) {
        // The code after Finish is the exit status; per the comment above, a child still running
        // at the deadline is stopped and gives -1.
        const int code = process->Finish(std::chrono::milliseconds(timeoutMs)).code();
        text = process->out();
        return code;
    }
};

uint16_t portFromStartLine(const std::string& text) {
    size_t tcp = text.find(" tcp ");
    if (tcp == std::string::npos) return 0;
    size_t colon = text.find(':', tcp + 5);
    if (colon == std::string::npos) return 0;
    // stoi stops at the first non-digit, so the newline and the later "ready" line after the port
    // do not disturb the parse.
    return uint16_t(std::stoi(text.substr(colon + 1)));
}

}  // namespace

// --help must exit 0 and name every option and fault keyword listed below; each malformed command
// line must exit 2 with its own message.
TEST(SimProgram, HelpAndArgumentErrors) {
    Child help;
    ASSERT_TRUE(help.start({kSim, "--help"}));
    EXPECT_EQ(help.wait(5000), 0);
    for (const char* word :
         {"--module", "--bus-module", "--record", "--discovery", "--usb", "drop-reply:KIND:N", "short-data:N",
          "bad-sum:K", "refuse-prepare", "drop-link:K", "no-return-load", "no-return-reboot", "load-reply:MS",
          "corrupt:N", "insert:N", "latency:MS", "busy", "short-build"})
        EXPECT_NE(help.text.find(word), std::string::npos) << word;

    // Each row holds the arguments put after the program path and a substring the merged output
    // must contain.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {
        {{"--frobnicate"}, "helixport-sim: unknown argument '--frobnicate' (see --help)"},
        {{}, "helixport-sim: no module configured (use --module or --config)"},
        {{"--module", "serial=1,tcp=10.9.9.9:0"}, "is not a loopback address"},
        {{"--config", "/nonexistent/sim.conf"}, "cannot read config file /nonexistent/sim.conf"},
    };
    for (const auto& b : bad) {
        std::vector<std::string> argv{kSim};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        Child c;
        ASSERT_TRUE(c.start(argv));
        // Exit status 2 is expected for every argument error here: unknown flag, no module,
        // non-loopback TCP address and unreadable config.
        EXPECT_EQ(c.wait(5000), 2) << b.error;
        EXPECT_NE(c.text.find(b.error), std::string::npos) << c.text;
    }
    // The discovery refusal can only be checked outside a network namespace; inside one the
    // program accepts --discovery, so the check is skipped.
    if (!hxsim::inNetworkNamespace()) {
        Child c;
        ASSERT_TRUE(c.start({kSim, "--discovery", "--module", "serial=1,tcp=127.0.0.1:0"}));
        EXPECT_EQ(c.wait(5000), 2);
        EXPECT_NE(c.text.find("UDP discovery runs only inside a network namespace"), std::string::npos)
            << c.text;
    }
}

TEST(SimProgram, PrintsItsPortServesAndStopsOnSigterm) {
    Child sim;
    // tcp port 0 lets the system choose a free port, which is read back from the start line below.
    ASSERT_TRUE(sim.start({kSim, "--module", "serial=0A1B2C3D,address=8,tcp=127.0.0.1:0,heartbeat-ms=0"}));
    // Waiting for the ready line means the listener is open before the client tries to connect.
    ASSERT_TRUE(sim.readUntil("helixport-sim: ready\n", 5000)) << sim.text;
    // rfind from position 0 is a starts-with test: the output must begin with the module's start
    // line.
    EXPECT_EQ(sim.text.rfind("helixport-sim: module 0A1B2C3D tcp 127.0.0.1:", 0), 0u) << sim.text;
    const uint16_t port = portFromStartLine(sim.text);
    ASSERT_NE(port, 0);
    RawClient c;
    ASSERT_TRUE(c.connect(port));
    // The sync answer is the configured module address, 8 here.
    EXPECT_EQ(c.sync(), 8);
    // SIGTERM must end the program with status 0.
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait(5000), 0);
}

// Two namespaces joined by a veth pair: the prober in "host", the simulator in "lab".
TEST(SimDiscovery, AnswersProbesInsideANetworkNamespace) {
    NetnsLab lab;
    // When the namespaces cannot be created, the test is skipped with the lab's reason instead of
    // failing.
    if (!lab.ok()) GTEST_SKIP() << lab.error();
    Child sim;
    // The simulator is run inside the lab namespace through ip netns exec and listens on all
    // addresses, so the host side can reach it over the veth pair.
    ASSERT_TRUE(sim.start({"ip", "netns", "exec", lab.labName(), kSim, "--discovery", "--module",
                           "serial=0A1B2C3D,model=0x15,address=4,tcp=0.0.0.0:0,heartbeat-ms=0"}));
    ASSERT_TRUE(sim.readUntil("helixport-sim: ready\n", 5000)) << sim.text;
    const uint16_t port = portFromStartLine(sim.text);
    ASSERT_NE(port, 0);

    // The prober, in the host namespace: the reply to a probe, its sender, and the sync answer over
    // TCP at that sender's address.
    std::vector<uint8_t> result(16, 0);
    ssize_t got = -1;
    bool bound = false;
    std::string from;
    uint8_t syncAnswer = 0;
    // The lambda runs in the host namespace; its results come back through the captured variables,
    // which are asserted only after runIn returns.
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(HELIXPORT_DISCOVERY_REPLY_PORT);
        // bound gates the probe loop below: if the reply port cannot be bound, no probe is sent
        // and the failure is reported after runIn.
        bound = bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr itf{};
        inet_pton(AF_INET, lab.address(1).c_str(), &itf);
        // Multicast probes go out through the host's veth address, address(1), so they reach the
        // lab namespace rather than another interface.
        setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(HELIXPORT_DISCOVERY_PROBE_PORT);
        inet_pton(AF_INET, HELIXPORT_DISCOVERY_GROUP, &group.sin_addr);
        // A 16-byte probe: first byte 1, the other 15 zero.
        uint8_t probe[16] = {1};
        sockaddr_in replier{};
        socklen_t replierLen = sizeof replier;
        // Probes until a reply comes, at most 3 s (the simulator may still be joining the group).
        for (int tries = 0; bound && tries < 10 && got < 0; ++tries) {
            sendto(sender, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 300) == 1)
                got = recvfrom(listener, result.data(), result.size(), 0,
                               reinterpret_cast<sockaddr*>(&replier), &replierLen);
        }
        close(sender);
        close(listener);
        // Only a full 16-byte reply is used; otherwise from stays empty and syncAnswer stays 0,
        // and the assertions below report it.
        if (got != 16) return;
        char address[32];
        inet_ntop(AF_INET, &replier.sin_addr, address, sizeof address);
        from = address;
        RawClient c;
        // Reply bytes 2 and 3 hold the TCP port, low byte first; connecting at the sender's
        // address checks that the advertised endpoint really answers.
        if (c.connect(uint16_t(result[2] | result[3] << 8), 2000, from)) syncAnswer = c.sync(2000);
    }));
    ASSERT_TRUE(bound) << "cannot bind the discovery reply port";
    ASSERT_EQ(got, 16) << "no reply to the probes";
    // Reply layout checked here: byte 1 module address, bytes 2 and 3 port, bytes 4 to 7 serial
    // low byte first, byte 12 model code.
    EXPECT_EQ(result[1], 4) << "module address";
    EXPECT_EQ(result[2] | result[3] << 8, port);
    // result[7] is widened to uint32_t before the shift by 24, so the sum compares as unsigned
    // with 0x0A1B2C3D.
    EXPECT_EQ(result[4] | result[5] << 8 | result[6] << 16 | uint32_t(result[7]) << 24, 0x0A1B2C3Du);
    EXPECT_EQ(result[12], 0x15) << "model code";
    EXPECT_EQ(syncAnswer, 4) << "sync over TCP at the replying address";
    // The reply must come from the lab side's address(2).
    EXPECT_EQ(from, lab.address(2));
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait(5000), 0);
}

// The --usb mode: the configured modules on the emulated USB bus, reached by a child's raw libusb
// calls (and the kernel-driver node); the program exits with the child's status.
TEST(SimProgram, UsbModeRunsTheCommandAgainstModulesOnTheBus) {
#ifndef HXSIM_TEST_USB
    GTEST_SKIP() << "built without the USB testbed";
#else
    // Helper program that the simulator runs after --usb; its printed step lines are what the
    // cases below look for.
    const std::string probe = std::string(HELIXPORT_BIN_DIR) + "/sim_usb_probe";
    const struct {
        const char* mode;
        const char* extra;
        const char* lastLine;
    } cases[] = {
        {"upgrade", "", "loader build 0 ok"},
        {"busy", ",usb-busy=yes", "claim refused busy ok"},
        {"node", ",kernel-node=yes", "node sync ok"},
    };
    // For the TSan pass: glib and umockdev, which carry the emulated bus, are not instrumented.
    const char* before = getenv("TSAN_OPTIONS");
    // The previous value is kept so the suppression file can be appended to it and the old setting
    // restored afterwards.
    const std::string saved = before ? before : "";
    setenv("TSAN_OPTIONS",
           (saved + (saved.empty() ? "" : " ") + "suppressions=" + HELIXPORT_SOURCE_DIR +
            "/tests/tools/sim/umockdev.tsan.supp")
               .c_str(),
           1);
    // Restores or unsets TSAN_OPTIONS when the test leaves scope, also after a failed ASSERT
    // inside the loop.
    struct Restore {
        const char* before;
        std::string saved;
        ~Restore() { before ? setenv("TSAN_OPTIONS", saved.c_str(), 1) : unsetenv("TSAN_OPTIONS"); }
    } restore{before, saved};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        Child sim;
        // Everything after -- is the command the simulator runs, and its status becomes the
        // simulator's, so 0 means every probe step passed.
        ASSERT_TRUE(sim.start(
            {kSim, "--module",
             std::string("serial=0A1B2C3D,model=0x15,usb=yes,heartbeat-ms=0,restart-ms=100") + k.extra,
             "--usb", "--", probe, "0A1B2C3D", k.mode}));
        // The 20 s bound covers LOAD, re-enumeration with restart-ms=100 and the probe's own
        // timeouts.
        EXPECT_EQ(sim.wait(20000), 0) << sim.text;
        EXPECT_NE(sim.text.find(k.lastLine), std::string::npos) << sim.text;
    }
#endif
}
