/*
 * Runs built programs as child processes for the tests. run_tool makes the argument vector, waits
 * for the child through ChildProcess up to the deadline, and gathers its output and exit code.
 * run_updater puts the store and server options before the caller's own arguments. shell_word
 * quotes a word so it can be pasted into a /bin/sh command line.
 */
#include "tool_runner.h"

#include "tests/support/ChildProcess.h"

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
    // An absolute path is used as given; any other name, such as "helixport-updater", becomes
    // HELIXPORT_BIN_DIR/helixport-updater.
    std::vector<std::string> argv = {program[0] == '/' ? program
                                                       : std::string(HELIXPORT_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    const ChildExit exit = child.Finish(std::chrono::milliseconds(timeout_ms));
    ToolRun run;
    run.out = child.out();
    run.err = child.err();
    run.status = exit.code();
    return run;
}

ToolRun run_updater(const std::string& store, const std::string& url, const std::vector<std::string>& args,
                    int timeout_ms) {
    // The store and server options go before the caller's arguments, so each test passes only the
    // command and its own options.
    std::vector<std::string> all = {"-i", store, "-u", url};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool("helixport-updater", all, timeout_ms);
}

std::string shell_word(const std::string& word) {
    std::string q = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it; for example,
    // it's becomes 'it'\''s'.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
