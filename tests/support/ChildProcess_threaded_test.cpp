// The child process that tests and benchmarks start programs with: its ready line, its captured
// output, its exit status, and its deadline, after which it is stopped (SIGTERM, then SIGKILL).
// The children are small shell scripts.

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> Shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(ChildProcess, ReadyLineThenOutputAndStatus) {
    ChildProcess child(Shell("echo starting; echo oops >&2; echo 'port 4242'; echo ready; exec sleep 60"));
    ASSERT_TRUE(child.started()) << child.error();
    // A whole line, not a prefix of one: "ready" arrives after "port 4242".
    EXPECT_EQ(child.WaitForLine([](const std::string& l) { return l.rfind("port ", 0) == 0; }, seconds(20)),
              "port 4242");
    EXPECT_TRUE(child.WaitForLine("ready", seconds(20)));
    EXPECT_FALSE(child.WaitForLine("read", milliseconds(50)));
    EXPECT_EQ(child.Stop().signal(), SIGTERM);
    EXPECT_EQ(child.out(), "starting\nport 4242\nready\n");
    EXPECT_EQ(child.err(), "oops\n");

    ChildProcess exits(Shell("echo done; exit 3"));
    const ChildExit exit = exits.Wait(seconds(20));
    EXPECT_TRUE(exit.ended);
    EXPECT_FALSE(exit.timedOut);
    EXPECT_EQ(exit.code(), 3);
    EXPECT_EQ(exit.shellStatus(), 3);
    EXPECT_EQ(exits.out(), "done\n");
}

TEST(ChildProcess, ExitStatusesAndStreams) {
    struct Case {
        std::string script;
        ChildOptions options;
        int code, signal, shellStatus;
        std::string out, err;
    } cases[] = {
        {"exit 0", {}, 0, 0, 0, "", ""},
        {"echo $HX_CHILD_A,${HOME:-no home}",
         {.env = {"HX_CHILD_A=set", "HOME"}},
         0,
         0,
         0,
         "set,no home\n",
         ""},
        {"echo out; echo err >&2; exit 7", {.err = ChildStream::IntoOut}, 7, 0, 7, "out\nerr\n", ""},
        {"echo out; echo err >&2", {.out = ChildStream::Null}, 0, 0, 0, "", "err\n"},
        {"kill -KILL $$", {}, -1, SIGKILL, 128 + SIGKILL, "", ""},
        // The dispositions this process ignores do not reach the child.
        {"kill -PIPE $$", {}, -1, SIGPIPE, 128 + SIGPIPE, "", ""},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child(Shell(c.script), c.options);
        const ChildExit exit = child.Wait(seconds(20));
        EXPECT_TRUE(exit.ended);
        EXPECT_EQ(exit.code(), c.code);
        EXPECT_EQ(exit.signal(), c.signal);
        EXPECT_EQ(exit.shellStatus(), c.shellStatus);
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(child.err(), c.err);
    }
    signal(SIGPIPE, SIG_DFL);
}

// A child that writes far more than a pipe holds before it ends is drained while it runs.
TEST(ChildProcess, LongOutputDoesNotBlockTheChild) {
    ChildProcess child({"head", "-c", "1000000", "/dev/zero"});
    const ChildExit exit = child.Wait(seconds(60));
    EXPECT_EQ(exit.code(), 0);
    EXPECT_EQ(child.out().size(), 1000000u);
}

TEST(ChildProcess, DeadlineStopsTheChild) {
    // Ended by SIGTERM once the deadline passed; what it wrote before stays.
    ChildProcess sleeper(Shell("echo up; exec sleep 60"));
    ASSERT_TRUE(sleeper.WaitForLine("up", seconds(20)));
    ChildExit exit = sleeper.Finish(milliseconds(100));
    EXPECT_TRUE(exit.ended);
    EXPECT_TRUE(exit.timedOut);
    EXPECT_EQ(exit.code(), -1);
    EXPECT_EQ(exit.signal(), SIGTERM);
    EXPECT_EQ(sleeper.out(), "up\n");

    // A child that ignores SIGTERM gets SIGKILL after the grace.
    ChildProcess stubborn(Shell("trap '' TERM; echo up; exec sleep 60"));
    ASSERT_TRUE(stubborn.WaitForLine("up", seconds(20)));
    exit = stubborn.Finish(milliseconds(100), milliseconds(200));
    EXPECT_TRUE(exit.ended);
    EXPECT_TRUE(exit.timedOut);
    EXPECT_EQ(exit.signal(), SIGKILL);

    // A child that handles SIGTERM and exits 0 still reports that the deadline passed.
    ChildProcess handler(Shell("trap 'exit 0' TERM; echo up; while :; do sleep 1; done"));
    ASSERT_TRUE(handler.WaitForLine("up", seconds(20)));
    exit = handler.Finish(milliseconds(100), seconds(20));
    EXPECT_TRUE(exit.timedOut);
    EXPECT_EQ(exit.code(), -1);
    EXPECT_EQ(exit.shellStatus(), 0);

    // A wait alone leaves the child running.
    ChildProcess waited(Shell("exec sleep 60"));
    exit = waited.Wait(milliseconds(50));
    EXPECT_FALSE(exit.ended);
    EXPECT_TRUE(exit.timedOut);
    EXPECT_TRUE(waited.Signal(SIGTERM));
    EXPECT_EQ(waited.Wait(seconds(20)).signal(), SIGTERM);
    EXPECT_FALSE(waited.Signal(SIGTERM));
}

TEST(ChildProcess, WaitsEndWithTheOutput) {
    // The output ended without the line: the wait says so without waiting out its deadline.
    ChildProcess quits(Shell("echo almost"));
    EXPECT_FALSE(quits.WaitForLine("ready", seconds(120)));
    EXPECT_FALSE(quits.WaitForText("ready", seconds(120)));
    EXPECT_TRUE(quits.WaitForText("alm", seconds(1)));
    // A line still being written is no line yet.
    ChildProcess partial(Shell("printf ready; exec sleep 60"));
    EXPECT_TRUE(partial.WaitForText("ready", seconds(20)));
    EXPECT_FALSE(partial.WaitForLine("ready", milliseconds(100)));
}

TEST(ChildProcess, ProgramThatCannotRun) {
    ChildProcess missing({"/nonexistent/helixport-no-such-program", "--help"});
    // posix_spawn reports the failure itself; under an emulator (qemu-user) the child may start and
    // exit with 127 instead. Either way the exit reads as a shell's "cannot run".
    if (!missing.started()) {
        EXPECT_EQ(missing.error(),
                  "cannot run /nonexistent/helixport-no-such-program: No such file or directory");
    }
    const ChildExit exit = missing.Finish(seconds(20));
    EXPECT_EQ(exit.code(), 127);
    EXPECT_FALSE(missing.Signal(SIGTERM));
}

}  // namespace
