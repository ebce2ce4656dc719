/*
 * Runs the simulator binary as a child, optionally behind a prefix command, and waits for its
 * ready line. It then scans the captured standard output for module lines to map each module's
 * serial number to its TCP port. The binary is HELIXPORT_SIM when that is set, else helixport-sim
 * in the build's bin directory.
 */
#include "tests/support/SimProcess.h"

#include <stdio.h>
#include <stdlib.h>

namespace linktest {

namespace {
std::vector<std::string> _command(const std::vector<std::string>& prefix,
                                  const std::vector<std::string>& args) {
    // The order is prefix words, then the simulator path, then args, so a prefix such as "ip netns
    // exec NAME" runs the simulator inside it.
    std::vector<std::string> argv = prefix;
    argv.push_back(SimProcess::binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
}  // namespace

std::string SimProcess::binary() {
    const char* override = getenv("HELIXPORT_SIM");
    return override != nullptr ? override : std::string(HELIXPORT_BIN_DIR) + "/helixport-sim";
}

SimProcess::SimProcess(const std::vector<std::string>& args) : SimProcess({}, args) {}

// Standard error stays this process's, so the simulator's complaints show in the test's output.
SimProcess::SimProcess(const std::vector<std::string>& prefix, const std::vector<std::string>& args)
    : child_(_command(prefix, args), {.out = ChildStream::Capture, .err = ChildStream::Inherit}) {
    // When the line does not come within 10 s, ready_ stays false, but the ports are still parsed
    // from whatever output arrived.
    ready_ = child_.WaitForLine("helixport-sim: ready", std::chrono::seconds(10));
    const std::string text = child_.out();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        unsigned serial = 0, port = 0;
        if (sscanf(text.substr(start, end - start).c_str(), "helixport-sim: module %x tcp %*[^:]:%u", &serial,
                   &port) == 2)
            ports_[serial] = static_cast<uint16_t>(port);
    }
}

uint16_t SimProcess::port(uint32_t serial) const {
    auto it = ports_.find(serial);
    return it == ports_.end() ? 0 : it->second;
}

std::string SimProcess::output() const {
    // When the child never started, its start error is returned, with a newline, in place of the
    // captured text.
    return child_.started() ? child_.out() : child_.error() + "\n";
}

}  // namespace linktest
