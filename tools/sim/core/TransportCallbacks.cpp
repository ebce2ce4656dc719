/*
 * Forwards a device's output and presence notices to whichever transport callbacks are set,
 * counting calls in flight so that clearing a callback can wait them out.
 */
#include "tools/sim/core/TransportCallbacks.h"

#include <utility>

namespace hxsim {

void TransportCallbacks::setOutput(LinkEndpoint::Output output) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!output) idle_.wait(lock, [&] { return calls_ == 0; });  // no call reaches the old transport
    output_ = std::move(output);
}

void TransportCallbacks::setPresence(LinkEndpoint::Presence presence) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!presence) idle_.wait(lock, [&] { return calls_ == 0; });
    presence_ = std::move(presence);
}

void TransportCallbacks::output(const uint8_t* data, size_t size) {
    LinkEndpoint::Output fn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!output_) return;
        fn = output_;
        ++calls_;
    }
    // Called on a copy and outside `mu_`, so the transport may call back into the device, and a
    // clear made meanwhile waits on `calls_` instead of cutting the call short.
    fn(data, size);
    callDone();
}

void TransportCallbacks::presence(bool present) {
    LinkEndpoint::Presence fn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!presence_) return;
        fn = presence_;
        ++calls_;
    }
    fn(present);
    callDone();
}

void TransportCallbacks::callDone() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--calls_ == 0) idle_.notify_all();
}

}  // namespace hxsim
