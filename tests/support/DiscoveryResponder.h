#pragma once
// A scripted answerer of UDP discovery probes, inside a network lab's "lab" namespace: it stands
// for modules (and for peers that misbehave) on the network.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/NetnsLab.h"

/// One answer to a probe, sent from the lab address 10.a.b.<host> after delayMS.
struct ModuleReply {
    int host;
    std::vector<uint8_t> bytes;  ///< the datagram
    int delayMS = 0;             ///< wait before sending it (after the previous reply)
};

/// A discovery reply as modules send it: module address, TCP port and serial number (little-endian),
/// model code at byte 12.
std::vector<uint8_t> DiscoveryReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model);

/// Listens in the lab for probes on the discovery group and answers each with the replies, in order.
class DiscoveryResponder {
  public:
    DiscoveryResponder(const NetnsLab& lab, std::vector<ModuleReply> replies);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;
    /// Probes seen so far.
    int probes() const { return probes_; }

  private:
    void serve();
    /// Marks the responder listening (or unable to) and wakes the constructor.
    void started();
    /// Waits ms unless stopped; false when stopped.
    bool pause(int ms);

    const NetnsLab& lab_;
    std::vector<ModuleReply> replies_;
    std::atomic<int> probes_{0};
    std::mutex lock_;
    std::condition_variable startedCv_;
    bool started_ = false;  // guarded by lock_
    int stopFd_ = -1;       ///< eventfd the destructor signals; readable once stopped
    std::thread thread_;
};
