#pragma once
/// A device's injected faults (`Fault` in SimConfig.h): which are set, the request counts that
/// drop-reply faults count against, and the faults that bend a frame on its way out.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tools/sim/SimConfig.h"
#include "tools/sim/core/Bytes.h"

namespace hxsim {

class FaultSpecs {
  public:
    explicit FaultSpecs(std::vector<Fault> faults) : faults_(std::move(faults)) {}

    /// The first fault of `kind`, or null.
    const Fault* find(FaultKind kind) const;
    /// Counts a request of `kind` ("sync", "data", ...); 0 when its reply is to be dropped, else
    /// its number. Called under the device's lock.
    uint32_t countRequest(const std::string& kind);
    /// How many requests of `kind` were counted.
    uint32_t count(const std::string& kind) const;

    /// The bytes that go out for frame `frame` (the next one sent): a stray byte inserted or the address
    /// byte made odd when a fault says so for its number. `notes` gets one line per fault applied.
    /// Called by one thread at a time (the one with the draining turn).
    Bytes onSend(const Bytes& frame, std::vector<std::string>* notes);

  private:
    const std::vector<Fault> faults_;
    std::map<std::string, uint32_t> requestCount_;  // under the device's lock
    uint32_t sentFrames_ = 0;                       // by the thread with the draining turn
};

}  // namespace hxsim
