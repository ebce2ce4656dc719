/*
 * Starts a simulator from the build's bin folder with standard output captured, waits for its
 * ready line, then takes the pty path from the output captured by then.
 */
#include "tests/support/IspSimProcess.h"

// Standard error stays this process's, so the simulator's complaints show in the test's output.
IspSimProcess::IspSimProcess(const std::vector<std::string>& args, const std::string& program)
    : child_(
          [&] {
              std::vector<std::string> argv = {std::string(HELIXPORT_BIN_DIR) + "/" + program};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          {.out = ChildStream::Capture, .err = ChildStream::Inherit}) {
    ready_ = child_.WaitForLine(program + ": ready", std::chrono::seconds(10));
    const std::string kPtyLine = program + ": pty ";
    const std::string text = child_.out();
    // Only output already captured when the ready wait ended is searched, so a pty line printed
    // later is missed.
    const size_t at = text.find(kPtyLine);
    if (at != std::string::npos) {
        const size_t start = at + kPtyLine.size();
        // The path runs to the end of its line; with no newline, find returns npos and substr
        // takes the rest of the text.
        pty_ = text.substr(start, text.find('\n', start) - start);
    }
}

std::string IspSimProcess::Stop() {
    child_.Stop();
    return child_.out();
}

std::string IspSimProcess::output() const {
    return child_.started() ? child_.out() : child_.error() + "\n";
}
