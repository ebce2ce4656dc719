#pragma once
// helixport-sim as a child process for end-to-end tests: started with the given options, its
// printed TCP ports read back, stopped with SIGTERM (SIGKILL when it does not end) when the object goes.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace linktest {

class SimProcess {
  public:
    /// Starts helixport-sim with args (for example "--module", "serial=1A2B3C4D,tcp=127.0.0.1:0") and
    /// waits at most 10 s for its "ready" line.
    explicit SimProcess(const std::vector<std::string>& args);
    /// The same, run through a prefix command (for example "ip netns exec NAME").
    SimProcess(const std::vector<std::string>& prefix, const std::vector<std::string>& args);
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    /// True once the simulator printed "ready".
    bool ready() const { return ready_; }
    /// The TCP port of the module with this serial number (0 when none was printed).
    uint16_t port(uint32_t serial) const;
    /// What the simulator printed so far, or why it did not start.
    std::string output() const;
    /// The path of the simulator binary.
    static std::string binary();

  private:
    ChildProcess child_;
    bool ready_ = false;
    std::map<uint32_t, uint16_t> ports_;
};

using ::selfExecutable;

}  // namespace linktest
