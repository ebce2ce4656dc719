#pragma once
// helixport-isp-sim as a child process: started with the given options, its pseudo-terminal read
// back, stopped with SIGTERM (which writes its flash dump and its line counts).

#include <sys/types.h>

#include <string>
#include <vector>

class IspSimProcess {
  public:
    explicit IspSimProcess(const std::vector<std::string>& args);
    ~IspSimProcess();
    IspSimProcess(const IspSimProcess&) = delete;
    IspSimProcess& operator=(const IspSimProcess&) = delete;

    bool ready() const { return ready_; }
    /// The slave path the simulator printed.
    const std::string& pty() const { return pty_; }
    /// Stops the simulator (at most 10 s); what it printed, the final counts line included.
    std::string Stop();
    /// What it printed so far.
    const std::string& output() const { return output_; }

  private:
    void ReadUntil(const std::string& text, int timeoutMs);
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
    std::string pty_;
    std::string output_;
};
