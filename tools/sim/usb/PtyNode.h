#pragma once
// What an emulated node with a pty under it keeps of its hosts (the kernel-driver node, the hidraw
// device): its umockdev handler, the hosts' open handles and this side's own end of the pty. The
// bus lock guards the handles.

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/sim/usb/UmockdevBus.h"

namespace hxsim {

/// Handle: HostHandle or a type derived from it, made from the client.
template <class Handle>
class PtyNode : public EmulatedNode {
  public:
    PtyNode(const PtyNode&) = delete;
    PtyNode& operator=(const PtyNode&) = delete;

    /// The hosts' open handles. Lock held.
    std::vector<Handle*> handles() const {
        std::vector<Handle*> out;
        for (auto& h : handles_) out.push_back(h.get());
        return out;
    }

  protected:
    /// Lock held.
    explicit PtyNode(UmockdevBus& bus) : bus_(bus), handler_(bus.newHandler(this)) {}
    ~PtyNode() override { release(); }

    /// Takes the lock, drops the handler (no host call reaches the node after it), forgets the
    /// handles and closes this side's end of the pty; once. A derived node calls it first in its
    /// destructor, before its own members go.
    void release() {
        std::lock_guard<std::mutex> lock(bus_.mutex());
        if (!handler_) return;
        bus_.dropHandler(handler_);
        handler_ = nullptr;
        for (auto& h : handles_) {
            bus_.unwatch(h->client);
            bus_.unpark(*h);
        }
        handles_.clear();
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

    Handle* find(UMockdevIoctlClient* client) const {
        for (auto& h : handles_) {
            if (h->client == client) return h.get();
        }
        return nullptr;
    }
    /// A host opened the node: its handle, watched for the host's closing.
    Handle& addHandle(UMockdevIoctlClient* client) {
        handles_.push_back(std::make_unique<Handle>(client));
        bus_.watch(client, this);
        return *handles_.back();
    }
    /// The host closed the node: forgets its handle (and its parked request).
    void dropHandle(UMockdevIoctlClient* client) {
        auto it =
            std::find_if(handles_.begin(), handles_.end(), [&](auto& h) { return h->client == client; });
        if (it == handles_.end()) return;
        bus_.unpark(**it);
        handles_.erase(it);
    }
    /// The bus stops: what waits gets its answer.
    void stopped() override {
        for (auto& h : handles_) answerParked(*h);
    }

    UmockdevBus& bus_;
    UMockdevIoctlBase* handler_ = nullptr;
    int slave_ = -1;  // this side's end of the pty
    // Guarded by the bus lock:
    std::vector<std::unique_ptr<Handle>> handles_;
};

}  // namespace hxsim
