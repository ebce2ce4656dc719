#pragma once
/// What the parts of a simulated module (system entity, store slots, upgrade command, introspection)
/// ask of the module they sit in. Called under the module's lock, from the thread that handles a
/// request.

#include <stdint.h>

#include <string>

#include "tools/sim/SimConfig.h"
#include "tools/sim/core/Bytes.h"

namespace hxsim {

/// Command codes of the module's link.
constexpr uint8_t kCmdHeartbeat = 0;
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kCmdSlot = 4;
constexpr uint8_t kCmdI2C = 8;
constexpr uint8_t kCmdEcho = 23;
constexpr uint8_t kCmdIntrospect = 73;
constexpr uint8_t kCmdUpgrade = 0x5F;

class ModuleContext {
  public:
    virtual ~ModuleContext() = default;
    /// Sends `payload` as a reply from this module (after the latency fault, if set).
    virtual void reply(const Bytes& payload) = 0;
    /// Counts a request of `kind`; false when its reply is to be dropped (the drop is recorded).
    virtual bool countRequest(const std::string& kind) = 0;
    virtual const Fault* fault(FaultKind kind) const = 0;
    virtual void record(const std::string& event, const std::string& detail) = 0;
    /// Whether the loader runs (not the firmware).
    virtual bool inLoader() const = 0;
    /// The module leaves its link (after `afterMs`) and comes back after its restart time, into its
    /// loader or into what flash holds; `forever`: never back.
    virtual void restart(bool intoLoader, const char* why, bool forever, uint32_t afterMs) = 0;
    /// Only the link drops; the module comes back as it was, in its loader.
    virtual void dropLink() = 0;
};

}  // namespace hxsim
