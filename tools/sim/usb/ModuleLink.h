#pragma once
// A simulated module's link on the emulated bus: the behaviour of its usbfs device and of its
// kernel-driver node. The host's bytes on the bulk OUT endpoint (or written to the node) go to the
// module's LinkEndpoint; what the module emits fills bulk IN transfers (or node reads). One handle at
// a time holds the link: the one that claimed the link interface (or used its endpoints), or that
// opened the node. Faults: a busy interface, halted endpoints and transfers that fail with an I/O
// error.
//
// The module hears hostConnected() and hostBytes() as deferred calls (the bus lock released);
// output() may be called from any thread.

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/sim/usb/KernelNode.h"
#include "tools/sim/usb/UsbTestbed.h"
#include "tools/sim/usb/UsbfsDevice.h"

namespace hxsim {

class ModuleLink : public UsbfsBehaviour, public NodeBehaviour {
  public:
    /// index: the module's place on the bus (its port); config.endpoint must outlive this.
    ModuleLink(UmockdevBus& bus, size_t index, const UsbModule& config);
    ~ModuleLink() override;

    // All with the bus lock held.
    /// Puts the module on the bus at `address` with its current identity (and its kernel node).
    bool plugIn(int address, std::string* error);
    /// The module left the bus (it restarts): every open handle sees the device gone.
    void unplug();
    bool present() const { return device_ != nullptr; }
    int address() const { return device_ ? device_->config().address : 0; }
    UsbModule& config() { return config_; }
    void setBusy(bool busy);
    /// Halts the endpoint (a waiting IN transfer sees it at once).
    void stall(UsbDirection direction);
    /// The next `count` transfers on the endpoint fail with EPROTO.
    void failTransfers(UsbDirection direction, unsigned count);

    /// The module's bytes for the host (any thread; takes the bus lock).
    void output(const uint8_t* data, size_t size);

  private:
    enum class Take { Taken, Busy, Wait };
    Take tryTake(HostHandle& h, KernelNode* node);
    bool takeLink(HostHandle& h, KernelNode* node);
    bool dropLink(HostHandle& h);
    void deliver();
    void tellConnected(bool connected);
    void updateExclusive();
    unsigned linkInterface() const { return config_.extraInterfaceFirst ? 1 : 0; }

    // usbfs
    int claim(UsbfsDevice&, UsbfsHandle& h, unsigned interface) override;
    void release(UsbfsDevice&, UsbfsHandle& h, unsigned interface) override;
    void closed(UsbfsDevice&, UsbfsHandle& h) override;
    void clearHalt(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) override;
    int bulkOut(UsbfsDevice&, UsbfsHandle& h, uint8_t endpoint, const uint8_t* data, size_t size) override;
    int bulkIn(UsbfsDevice&, UsbfsHandle& h, uint8_t endpoint) override;
    // kernel node
    void nodeOpened(KernelNode& node, NodeHandle& h) override;
    void nodeClosed(KernelNode&, NodeHandle& h) override;
    long nodeWrite(KernelNode& node, NodeHandle& h, const uint8_t* data, size_t size) override;
    long nodeRead(KernelNode& node, NodeHandle& h, uint8_t* buf, size_t capacity) override;
    long take(KernelNode& node, NodeHandle& h);

    UmockdevBus& bus_;
    const size_t index_;
    UsbModule config_;  // the identity of the current (or last) plug-in
    // Guarded by the bus lock:
    UsbfsDevice* device_ = nullptr;                             // null while off the bus
    std::vector<std::unique_ptr<UsbfsDevice>> devices_;         // every appearance, kept for its handles
    std::map<std::string, std::unique_ptr<KernelNode>> nodes_;  // by path: every node made
    KernelNode* node_ = nullptr;                                // the current serial's node
    std::deque<uint8_t> output_;                                // not yet handed to the host
    HostHandle* owner_ = nullptr;                               // holds the link
    UsbfsDevice* ownerDevice_ = nullptr;                        // the owner's usbfs device, or
    KernelNode* ownerNode_ = nullptr;                           // its node
    bool busy_ = false;
    bool haltIn_ = false, haltOut_ = false;
    unsigned failIn_ = 0, failOut_ = 0;
};

/// Why the serial string cannot be a device's (null when it can): the sysfs record holds it on one
/// line.
const char* serialProblem(const std::string& serial);
/// The serial number of a kernel node: 1 to 8 hex digits.
bool parseNodeSerial(const std::string& serial, uint32_t* value);

}  // namespace hxsim
