#pragma once
// The kernel-driver node of a device (/dev/helixport.<serial>) on the umockdev bus: a terminal
// device underneath (raw, so bytes pass unchanged), whose reads and writes go to a behaviour. A read
// with nothing to give waits a little and then returns 0 bytes. A node can be taken off the bus and
// put back at the same path (a module that restarts); handles opened before keep failing with
// ENODEV. The node can refuse opens with EBUSY (exclusive, as a terminal in exclusive mode: processes
// with CAP_SYS_ADMIN get through).
//
// Behaviour calls come from umockdev's worker thread with the bus lock held.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sim/usb/PtyNode.h"

namespace hxsim {

class KernelNode;

/// A host's open descriptor on the node.
struct NodeHandle : HostHandle {
    using HostHandle::HostHandle;
    bool gone = false;     // opened before the node left the bus
    bool refused = false;  // for a behaviour: the open should have been refused
};

/// What the node does. All calls with the bus lock held, on umockdev's worker thread.
class NodeBehaviour {
  public:
    /// read(): nothing to give yet, the read waits (see KernelNode::wake()).
    static constexpr long kWait = -10000;
    /// read()/write(): the request waits a moment and is asked again.
    static constexpr long kLater = -10001;

    virtual ~NodeBehaviour() = default;
    virtual void nodeOpened(KernelNode&, NodeHandle&) {}
    virtual void nodeClosed(KernelNode&, NodeHandle&) {}
    /// The host wrote: bytes taken, or -errno, or kLater.
    virtual long nodeWrite(KernelNode&, NodeHandle&, const uint8_t* data, size_t size) = 0;
    /// The host reads: bytes put in buf, or -errno, kWait or kLater.
    virtual long nodeRead(KernelNode&, NodeHandle&, uint8_t* buf, size_t capacity) = 0;
};

class KernelNode : public PtyNode<NodeHandle> {
  public:
    /// Lock held. path: /dev/...; the behaviour is not owned and must outlive the node.
    KernelNode(UmockdevBus& bus, std::string path, NodeBehaviour* behaviour);
    ~KernelNode() override { release(); }

    /// Puts the node in /dev (again). Lock held. False with a reason in *error.
    bool plugIn(std::string* error);
    /// Takes the node out of /dev; its handles fail with ENODEV from now on. Lock held.
    void unplug();
    bool present() const { return present_; }
    const std::string& path() const { return path_; }
    /// Lock held: later opens fail with EBUSY (for processes without CAP_SYS_ADMIN).
    void setExclusive(bool exclusive);
    /// Lock held: h's waiting read asks the behaviour again now.
    void wake(NodeHandle& h);

  private:
    void connected(UMockdevIoctlClient* client) override;
    void read(UMockdevIoctlClient* client) override { transfer(client, false); }
    void write(UMockdevIoctlClient* client) override { transfer(client, true); }
    void transfer(UMockdevIoctlClient* client, bool write);
    void answerRead(NodeHandle& h, bool last);

    void vanished(UMockdevIoctlClient* client) override;
    void answerParked(HostHandle& h) override;

    const std::string path_;
    NodeBehaviour* behaviour_;
    std::string target_;  // the pty behind the node (our end of it sets the exclusive flag)
    // Guarded by the bus lock:
    bool present_ = false;
    bool added_ = false;
};

}  // namespace hxsim
