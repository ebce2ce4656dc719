#pragma once
// The seam between a simulated module and the transport that carries its link (TCP, USB bulk
// endpoints, the kernel-driver node). A transport feeds the host's bytes in and forwards what the
// module emits; the module tells the transport when it drops off the bus and when it is back.

#include <stddef.h>
#include <stdint.h>

#include <functional>

namespace hxsim {

class LinkEndpoint {
  public:
    using Output = std::function<void(const uint8_t* data, size_t size)>;
    using Presence = std::function<void(bool present)>;

    virtual ~LinkEndpoint() = default;

    /// Bytes the host sent to the module (any split; a frame may span calls).
    virtual void hostBytes(const uint8_t* data, size_t size) = 0;
    /// Where the module's bytes go; called from the module's own threads.
    virtual void setOutput(Output output) = 0;
    /// Told false when the module restarts (the link drops, a USB device leaves the bus) and true
    /// when it is back (re-enumerates, listens again).
    virtual void setPresence(Presence presence) = 0;
    /// The host opened (true) or closed (false) the link.
    virtual void hostConnected(bool connected) = 0;
    /// False while the module leaves the host's bytes unread (a transport then stops taking them).
    virtual bool readsHost() const { return true; }
};

}  // namespace hxsim
