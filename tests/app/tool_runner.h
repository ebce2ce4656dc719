#pragma once
// Test helper of the application layer: runs a built program as a child process with a deadline and
// returns its status and output. TempDir and RecordingDisplay come from tests/support/.

#include <string>
#include <vector>

#include "report/UpdaterDisplayInterface.h"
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

/// Runs helixport-updater with its store (-i) and update server (-u) given, then args.
ToolRun run_updater(const std::string& store, const std::string& url, const std::vector<std::string>& args,
                    int timeout_ms = 60000);

/// word quoted for /bin/sh.
std::string shell_word(const std::string& word);
