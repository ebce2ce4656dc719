#pragma once
// Test helpers of the application layer: running the built tool as a child process, temporary
// directories, and a display that records what it is given.

#include <string>
#include <vector>

#include "app/console/UpdaterDisplayInterface.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempDir.h"

struct ToolRun {
    std::string out;  ///< standard output
    std::string err;  ///< standard error
    int status = -1;  ///< exit status; -1 when the program did not exit normally in time
};

/// Runs HELIXPORT_BIN_DIR/program (or program when it is an absolute path) with args (stdin from /dev/null),
/// waiting at most timeout_ms.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 30000);
