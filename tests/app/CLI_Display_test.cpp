/*
 * Checks the exact bytes the console display writes. Console gives CLI_Display two in-memory
 * streams in place of standard output and standard error. The tests cover the fixed-width progress
 * bar and its clearing, the spinner frames, byte-transfer progress on and off a terminal, muting
 * and the truncation of messages. One test forks a child whose standard output is a
 * pseudo-terminal or a pipe, to check the default constructor's terminal detection. The last two
 * tests check the log through LogCapture.
 */
#include "app/console/CLI_Display.h"

#include <gtest/gtest.h>
#include <math.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "report/Log.h"
#include "tests/support/LogCapture.h"

namespace {

/// A CLI_Display writing into two memory streams.
class Console {
  public:
    // Members are initialised in declaration order. The buffer pointers and lengths come before
    // out_ and err_, and display is declared last, so open_memstream gets initialised targets and
    // the display gets open streams.
    explicit Console(bool terminal)
        : out_(open_memstream(&out_buf_, &out_len_)),
          err_(open_memstream(&err_buf_, &err_len_)),
          display(out_, err_, terminal) {}
    // The streams are closed before the buffers are freed, because open_memstream can still move
    // the buffer until the stream is flushed or closed.
    ~Console() {
        fclose(out_);
        fclose(err_);
        free(out_buf_);
        free(err_buf_);
    }
    // fflush brings out_buf_ and out_len_ up to date with everything written so far; without it
    // the string could miss buffered bytes.
    std::string out() {
        fflush(out_);
        return std::string(out_buf_, out_len_);
    }
    std::string err() {
        fflush(err_);
        return std::string(err_buf_, err_len_);
    }

  private:
    char* out_buf_ = nullptr;
    size_t out_len_ = 0;
    char* err_buf_ = nullptr;
    size_t err_len_ = 0;
    FILE* out_;
    FILE* err_;

  public:
    CLI_Display display;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// The text written when the progress line is hidden or the spinner stops: the cursor goes home, 88
// spaces blank the line and the cursor goes home again.
const std::string CLEAR = "\r" + repeat(' ', 88) + "\r";

}  // namespace

TEST(CLI_Display, ProgressBarLayout) {
    // This label needs 74 characters of the bar (70 plus four), more than the 69 it holds at 0.5,
    // so only the arrow is left.
    const std::string long_label(70, 'L');
    // Worked widths: at 0.5 with no label the bar holds 34 '=', the arrow and 34 spaces. "Writing"
    // (7 characters) takes 11 of those cells, leaving 29 '=', the arrow and 28 spaces.
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    } cases[] = {
        {0.0, nullptr, "\r[>" + repeat(' ', 68) + "] (  0% ) "},
        {1.0, nullptr, "\r[" + repeat('=', 69) + "> ] (100% ) "},
        {0.5, nullptr, "\r[" + repeat('=', 34) + ">" + repeat(' ', 34) + "] ( 50% ) "},
        // A label takes its length plus four from the bar, so the line keeps its width.
        {0.5, "Writing", "\r (Writing) [" + repeat('=', 29) + ">" + repeat(' ', 28) + "] ( 50% ) "},
        {1.0, "Writing", "\r (Writing) [" + repeat('=', 58) + "> ] (100% ) "},
        {0.0, "", "\r[>" + repeat(' ', 68) + "] (  0% ) "},
        // Out-of-range fractions are drawn as empty or full; an over-long label leaves only the arrow.
        {1.7, nullptr, "\r[" + repeat('=', 69) + "> ] (100% ) "},
        {-0.5, nullptr, "\r[>" + repeat(' ', 68) + "] (  0% ) "},
        {NAN, nullptr, "\r[>" + repeat(' ', 68) + "] (  0% ) "},
        {0.5, long_label.c_str(), "\r (" + long_label + ") [> ] ( 50% ) "},
    };
    // A fresh Console for each case means the compared bytes come from that single update_progress
    // call.
    for (const Case& c : cases) {
        Console console(true);
        console.display.update_progress(c.fraction, c.label);
        EXPECT_EQ(console.out(), c.expected)
            << "fraction " << c.fraction << " label " << (c.label ? c.label : "-");
        EXPECT_EQ(console.err(), "");
    }
}

TEST(CLI_Display, ProgressLineClearsOnlyWhenHidden) {
    Console console(true);
    // Showing the line writes nothing by itself; only hiding it clears the line.
    console.display.display_progress(true);
    EXPECT_EQ(console.out(), "");
    console.display.display_progress(false);
    EXPECT_EQ(console.out(), CLEAR);
}

TEST(CLI_Display, SpinnerCyclesThroughEightFrames) {
    Console console(true);
    // Nine calls: eight frames rise to five dots and fall back, and the ninth wraps to the first
    // frame.
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    std::string expected;
    for (const char* frame : frames) {
        console.display.update_spinner(true, nullptr);
        // Each frame is followed by six spaces and a carriage return, so the next frame overwrites
        // it.
        expected += std::string("\r ") + frame + "      \r";
    }
    // The tenth call shows the second frame, "..", so adding a label does not restart the cycle.
    console.display.update_spinner(true, "Downloading");
    expected += "\r (Downloading) ..      \r";
    console.display.update_spinner(false, "Downloading");
    expected += CLEAR;
    EXPECT_EQ(console.out(), expected);
}

TEST(CLI_Display, WithoutTerminalOnlyMessagesAreWritten) {
    // Off a terminal, progress, spinner and clearing write nothing. Info lines go to the out
    // stream and errors to the err stream, each ending in a newline.
    Console console(false);
    console.display.display_progress(true);
    console.display.update_progress(0.5, "Writing");
    console.display.display_progress(false);
    console.display.update_spinner(true, "Downloading");
    console.display.update_spinner(false, nullptr);
    console.display.message(UpdaterDisplayInterface::Info, "Build %u is valid", 12345u);
    console.display.message(UpdaterDisplayInterface::Error, "No valid build %u", 7u);
    EXPECT_EQ(console.out(), "Build 12345 is valid\n");
    EXPECT_EQ(console.err(), "No valid build 7\n");
}

TEST(CLI_Display, TransferProgressShowsBytes) {
    // Off a terminal: one line per tenth reached (chunks that skip a tenth skip its line), no "\r".
    Console log(false);
    log.display.display_progress(true);
    // With a total of 10000, lines appear at 0, at 1000 (10%), at 3500 (30%, since that chunk
    // jumps past 20%) and at 10000. The calls at 100, 999 and 3600 stay within a tenth already
    // shown.
    for (uint64_t done : {0, 100, 999, 1000, 3500, 3600, 10000})
        log.display.update_transfer(done, 10000, "Firmware");
    log.display.update_transfer(512, 0, "Downloading");  // size unknown: nothing off a terminal
    // Hiding the progress ends the transfer, so the next call at 0 prints a 0% line again, and its
    // null label is shown as "Transfer".
    log.display.display_progress(false);
    log.display.update_transfer(0, 10, nullptr);  // a new transfer starts over
    EXPECT_EQ(log.out(),
              "Firmware: 0% (0 of 10000 bytes)\nFirmware: 10% (1000 of 10000 bytes)\n"
              "Firmware: 30% (3500 of 10000 bytes)\nFirmware: 100% (10000 of 10000 bytes)\n"
              "Transfer: 0% (0 of 10 bytes)\n");

    // On a terminal: the bar with the bytes in its label; with the size unknown, the bytes received.
    Console tty(true);
    tty.display.update_transfer(2048, 4096, "Loader");
    tty.display.update_transfer(777, 0, "Downloading");
    const std::string out = tty.out();
    // rfind at position 0 checks that the output begins with the labelled bar. 2048 of 4096 bytes
    // is drawn as 50%.
    EXPECT_EQ(out.rfind("\r (Loader 2048/4096 bytes) [", 0), 0u) << out;
    EXPECT_NE(out.find("( 50% ) "), std::string::npos) << out;
    EXPECT_NE(out.find("\r (Downloading: 777 bytes received) ."), std::string::npos) << out;
}

TEST(CLI_Display, MutedMessagesWriteNothing) {
    Console console(true);
    console.display.mute_messages(true);
    console.display.message(UpdaterDisplayInterface::Info, "info");
    console.display.message(UpdaterDisplayInterface::Error, "error");
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
    console.display.mute_messages(false);
    // Unmuting affects only later messages; nothing dropped while muted is written afterwards.
    console.display.message(UpdaterDisplayInterface::Error, "error");
    EXPECT_EQ(console.err(), "error\n");
}

TEST(CLI_Display, LongMessagesAreCutTo2047Characters) {
    Console console(false);
    std::string text(3000, 'x');
    // Passing the text through "%s" keeps it from being read as a format. The 2048-byte buffer
    // holds 2047 characters plus the terminator.
    console.display.message(UpdaterDisplayInterface::Info, "%s", text.c_str());
    EXPECT_EQ(console.out(), std::string(2047, 'x') + "\n");
}

// The console display draws on standard output only when it is a terminal.
TEST(CLI_Display, DefaultDisplayDrawsOnlyOnTerminal) {
    // Each pass forks a child whose fd 1 is either the pty slave or the pipe's write end, so the
    // default-constructed CLI_Display sees a terminal or not.
    for (bool terminal : {true, false}) {
        int master = -1, slave = -1, pipe_fds[2] = {-1, -1};
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(terminal ? slave : pipe_fds[1], 1);
            CLI_Display display;
            display.update_spinner(true, nullptr);
            display.info_message("done");
            // _exit ends the child without running the test framework's exit handlers.
            _exit(0);
        }
        // The parent closes its copy of the write end so that only the child holds it.
        close(pipe_fds[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        close(slave);
        std::string got;
        char buffer[256];
        // A single read is enough, because the child has written and exited before waitpid
        // returns.
        ssize_t n = read(terminal ? master : pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) got.assign(buffer, static_cast<size_t>(n));
        // The pty turns "\n" into "\r\n".
        EXPECT_EQ(got, terminal ? "\r .      \rdone\r\n" : "done\n");
        close(master);
        close(pipe_fds[0]);
    }
}

// The log itself, captured with the tests' LogCapture (which restores the log's output and mask).
TEST(LogCapture, PackagesFilterLines) {
    LogCapture log(0);
    // Mask-0 lines are written whatever is active. DEBUG_Network_FIRM lines appear only between
    // its activation and its deactivation, and DEBUG_Updater, never activated, never appears.
    Log::log(0, "always %d|", 1);
    Log::log(DEBUG_Network_FIRM, "firm|");
    Log::ActivatePackage(DEBUG_Network_FIRM | DEBUG_APP);
    Log::log(DEBUG_Network_FIRM, "firm %s|", "on");
    Log::log(DEBUG_Updater, "updater|");
    Log::DeactivatePackage(DEBUG_Network_FIRM);
    Log::log(DEBUG_Network_FIRM, "firm off|");
    Log::log(DEBUG_APP, "app\n");
    // No newline is added to a line, so the '|' marks show where each one ended.
    EXPECT_EQ(log.Text(), "always 1|firm on|app\n");
}

TEST(LogCapture, LongLinesAreCutAndNothingIsWrittenWithoutOutput) {
    LogCapture log(0);
    std::string line(3000, 'y');
    Log::log(0, "%s", line.c_str());
    // Cut to 2047 characters, as in message, with no newline added.
    EXPECT_EQ(log.Text(), std::string(2047, 'y'));
    Log::SetOutput(nullptr);
    Log::log(0, "dropped");  // no output set: nothing happens
}
