#pragma once
// A ROM simulator on a pseudo-terminal (helixport-isp-sim, helixport-sdp-sim) as a child process:
// started with the given options, its pseudo-terminal read back, stopped with SIGTERM (which writes
// its dump and prints its counts).

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

class IspSimProcess {
  public:
    /// Starts program (a simulator in the build's bin folder) with args and waits at most 10 s for
    /// its "PROGRAM: ready" line.
    explicit IspSimProcess(const std::vector<std::string>& args,
                           const std::string& program = "helixport-isp-sim");
    IspSimProcess(const IspSimProcess&) = delete;
    IspSimProcess& operator=(const IspSimProcess&) = delete;

    bool ready() const { return ready_; }
    /// The slave path the simulator printed.
    const std::string& pty() const { return pty_; }
    /// Stops the simulator (SIGTERM, SIGKILL after the grace); all it printed, the counts line included.
    std::string Stop();
    /// What it printed so far, or why it did not start.
    std::string output() const;

  private:
    ChildProcess child_;
    bool ready_ = false;
    std::string pty_;
};
