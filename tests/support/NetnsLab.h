#pragma once
// Two network namespaces joined by a veth pair: "host" (the tool) and "lab" (simulated modules),
// with a private /24 of their own. Nothing sent inside them reaches the machine's real network.
// Needs root; ok() is false (and the test should skip) when the namespaces cannot be made.

#include <stdint.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

/// A TCP connection to address:port from the calling thread's namespace; -1 when it cannot be made.
int connectTcp(const std::string& address, uint16_t port);

class NetnsLab {
  public:
    /// `labAddresses` extra addresses (.2, .3, ...) are put on the lab end; the host end is .1.
    explicit NetnsLab(int labAddresses = 1);
    /// Deletes both namespaces (and with them the veth pair).
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    bool ok() const { return ok_; }
    /// Why the lab could not be made.
    const std::string& error() const { return error_; }

    /// "10.a.b.n" in the lab's subnet.
    std::string address(int host) const;
    /// Runs fn on a new thread inside the namespace `ns` and waits for it; false when the thread
    /// could not enter it (fn did not run).
    bool runIn(const std::string& ns, const std::function<void()>& fn) const;
    /// Starts fn on a new thread inside `ns`; the caller joins it. fn gets whether it is inside.
    std::thread spawnIn(const std::string& ns, std::function<void(bool entered)> fn) const;
    const std::string& hostName() const { return host_; }
    const std::string& labName() const { return lab_; }

  private:
    /// Runs `ip` with args (at most 30 s); on failure, error() names the command and what it said.
    bool ip(const std::vector<std::string>& args);
    std::string host_, lab_, subnet_;
    bool ok_ = false;
    std::string error_;
};
