// The command lines of the two ROM simulator programs, which share their parser: the answers to
// --help and --version, and the usage errors (exit status 2, one line naming the program).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helixport_version.h"
#include "tests/support/ChildProcess.h"

namespace {

using Args = std::vector<std::string>;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(const std::string& program, const Args& args) {
    Args argv = {std::string(HELIXPORT_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    const ChildExit exit = child.Finish(std::chrono::seconds(20));
    return {exit.code(), child.out(), child.err()};
}

TEST(RomSimCommandLine, HelpVersionAndUsageErrors) {
    // Usage errors of the options both take: the message after "PROGRAM: ".
    const std::pair<Args, std::string> errors[] = {
        {{"--rate"}, "'--rate' needs a value (see --help)"},
        {{"--rate", "0x100"}, "bad --rate '0x100'"},
        {{"--rate", "4000001"}, "bad --rate '4000001'"},
        {{"--link", "/tmp/x", "--bogus", "1"}, "unknown option '--bogus' (see --help)"},
    };
    for (const std::string program : {"helixport-isp-sim", "helixport-sdp-sim"}) {
        SCOPED_TRACE(program);
        for (const auto& [args, error] : errors) {
            const Outcome r = run(program, args);
            EXPECT_EQ(r.status, 2) << args[0];
            EXPECT_EQ(r.err, program + ": " + error + "\n");
            EXPECT_EQ(r.out, "");
        }
        const Outcome version = run(program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, program + " " HELIXPORT_VERSION "\n");
        const Outcome help = run(program, {"--rate", "9600", "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: " + program + " [options]\n", 0), 0u) << help.out;
        // A fault either ROM does not know: the ROM's own message, as a usage error.
        const Outcome fault = run(program, {"--fault", "melt"});
        EXPECT_EQ(fault.status, 2);
        EXPECT_EQ(fault.err.rfind(program + ": ", 0), 0u) << fault.err;
    }

    // The ISP ROM's own options, its flag among them; the serial download ROM has no such flag.
    struct Own {
        const char* program;
        Args args;
        std::string err;
    } own[] = {
        {"helixport-isp-sim", {"--follow-host-rate", "--part-id", "x"}, "bad --part-id 'x'"},
        {"helixport-isp-sim", {"--flash-fill", "256"}, "bad --flash-fill '256'"},
        {"helixport-isp-sim",
         {"--serial-words", "1,2,3"},
         "--serial-words takes four hexadecimal words separated by commas"},
        {"helixport-isp-sim", {"--serial-words", "1,2,3,zz"}, "bad word 'zz' in --serial-words"},
        {"helixport-sdp-sim", {"--follow-host-rate"}, "'--follow-host-rate' needs a value (see --help)"},
    };
    for (const Own& c : own) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        const Outcome r = run(c.program, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(c.program) + ": " + c.err + "\n");
    }
}

}  // namespace
