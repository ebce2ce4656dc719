#pragma once
/// A device's side of the `LinkEndpoint` callbacks: where its bytes go and whom it tells when it leaves
/// its link. The callbacks are called without any lock of the device's held (a transport may call into
/// the device under its own lock); clearing one waits until no call can reach the transport any more,
/// so a transport that detaches may free its state right after.

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "tools/sim/LinkEndpoint.h"

namespace hxsim {

class TransportCallbacks {
  public:
    /// Sets (or, with null, clears) the output; clearing waits for calls in flight, which return
    /// promptly (transport writes are bounded), so it is bounded too.
    void setOutput(LinkEndpoint::Output output);
    void setPresence(LinkEndpoint::Presence presence);

    /// Hands `size` bytes to the transport; nothing when none is attached.
    void output(const uint8_t* data, size_t size);
    /// Tells the transport the device left (false) or is back (true).
    void presence(bool present);

  private:
    void callDone();
    std::mutex mu_;
    std::condition_variable idle_;
    int calls_ = 0;                    // guarded by mu_: calls in flight
    LinkEndpoint::Output output_;      // guarded by mu_
    LinkEndpoint::Presence presence_;  // guarded by mu_
};

}  // namespace hxsim
