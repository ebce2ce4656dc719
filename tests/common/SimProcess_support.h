#pragma once
// helixport-sim as a child process for end-to-end tests: started with the given options, its
// printed TCP ports read back, stopped with SIGTERM when the object goes.

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace linktest {

class SimProcess {
  public:
    /// Starts helixport-sim with args (for example "--module", "serial=1A2B3C4D,tcp=127.0.0.1:0").
    explicit SimProcess(const std::vector<std::string>& args);
    /// The same, run through a prefix command (for example "ip netns exec NAME").
    SimProcess(const std::vector<std::string>& prefix, const std::vector<std::string>& args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    /// True once the simulator printed "ready".
    bool ready() const { return ready_; }
    /// The TCP port of the module with this serial number (0 when none was printed).
    uint16_t port(uint32_t serial) const;
    /// What the simulator printed before "ready", or why it did not start.
    const std::string& output() const { return output_; }
    /// The path of the simulator binary.
    static std::string binary();

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string output_;
    std::map<uint32_t, uint16_t> ports_;
};

/// The path of the running test binary (for tests that run themselves again in another setting).
std::string selfExecutable();

}  // namespace linktest
