#pragma once
// Test helpers of the application layer: running the built tool as a child process, temporary
// directories, and a display that records what it is given.

#include <string>
#include <vector>

#include "app/console/UpdaterDisplayInterface.h"
#include "tests/support/TempDir.h"

struct ToolRun {
    std::string out;  ///< standard output
    std::string err;  ///< standard error
    int status = -1;  ///< exit status; -1 when the program did not exit normally in time
};

/// Runs HELIXPORT_BIN_DIR/program with args (stdin from /dev/null), waiting at most timeout_ms.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 30000);

/// A test display that records every message and call.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override { calls.push_back(show ? "progress on" : "progress off"); }
    void update_progress(double fraction, const char*) override {
        calls.push_back("progress " + std::to_string(fraction));
    }
    void update_spinner(bool active, const char*) override { calls.push_back(active ? "spin" : "spin off"); }
    void info_message(const char* text) override { info.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::vector<std::string> calls;
};
