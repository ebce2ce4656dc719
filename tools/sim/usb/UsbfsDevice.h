#pragma once
// An emulated USB device on the umockdev bus: its sysfs record with the device and configuration
// descriptors, and its usbfs node /dev/bus/usb/BBB/DDD answering libusb's requests. The device
// keeps the usbfs bookkeeping (submitted URBs until they are reaped, reaps that wait, discards,
// capabilities, the standard descriptor requests, which endpoints and interfaces exist, the kernel's
// implicit claim); what a transfer, a claim, a release, a cleared halt or a reset means is the
// device's behaviour.
//
// Every behaviour call comes from umockdev's worker thread with the bus lock held; a behaviour that
// must call outside code (a module) defers that with UmockdevBus::defer(). Other threads complete
// waiting IN transfers (completeIn/failIn) under the bus lock.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/usb/UmockdevBus.h"
#include "tools/sim/usb/Usbfs.h"

namespace hxsim {

class UsbfsDevice;

/// A host's open descriptor on the device's node.
struct UsbfsHandle : HostHandle {
    using HostHandle::HostHandle;
    std::set<unsigned> claimed;
    std::deque<usbfs::Urb> pendingIn;  // bulk IN URBs waiting for the device, oldest first
    std::deque<usbfs::Urb> completed;  // ready to be reaped
    bool justReaped = false;           // the last reap gave an URB
};

/// A control request's setup packet.
struct UsbSetup {
    uint8_t requestType = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
};

/// What a usbfs device does. All calls with the bus lock held, on umockdev's worker thread.
class UsbfsBehaviour {
  public:
    /// claim(): the request waits a moment and is asked again.
    static constexpr int kLater = -1;
    /// bulkIn(): the transfer waits for the device's data.
    static constexpr int kWait = 1;

    virtual ~UsbfsBehaviour() = default;
    /// A host opened the node / its descriptor is gone (its pending transfers are dropped next).
    virtual void opened(UsbfsDevice&, UsbfsHandle&) {}
    virtual void closed(UsbfsDevice&, UsbfsHandle&) {}
    /// CLAIMINTERFACE of an interface the device has (also implied by a transfer on one of its
    /// endpoints): 0, an errno that refuses it, or kLater.
    virtual int claim(UsbfsDevice&, UsbfsHandle&, unsigned /*interface*/) { return 0; }
    /// RELEASEINTERFACE of an interface the handle held.
    virtual void release(UsbfsDevice&, UsbfsHandle&, unsigned /*interface*/) {}
    /// CLEAR_HALT or RESETEP of one of the device's endpoints (0 included).
    virtual void clearHalt(UsbfsDevice&, UsbfsHandle&, uint8_t /*endpoint*/) {}
    /// USBDEVFS_RESET: 0 or an errno.
    virtual int reset(UsbfsDevice&, UsbfsHandle&) { return 0; }
    /// A control transfer on endpoint 0 that is not a standard GET_DESCRIPTOR or GET_STATUS:
    /// the URB status (0, or -EPIPE for a stall) with *actual bytes answered in data.
    virtual int control(UsbfsDevice&, UsbfsHandle&, const UsbSetup&, uint8_t* /*data*/, size_t /*capacity*/,
                        size_t* /*actual*/) {
        return -EPIPE;
    }
    /// A bulk (or interrupt) OUT transfer: its status, 0 when the device took all of it.
    virtual int bulkOut(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint, const uint8_t* data, size_t size) = 0;
    /// A bulk (or interrupt) IN transfer was submitted; it is the last of h.pendingIn meanwhile.
    /// kWait: it waits there to be completed now or later with UsbfsDevice::completeIn()/failIn();
    /// or the status (0, -EPIPE, -EPROTO...) with which it ends at once without data.
    virtual int bulkIn(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) = 0;
};

/// The device's identity and layout.
struct UsbfsDeviceConfig {
    int bus = 1;
    int address = 2;
    /// Sysfs path below /sys, e.g. "/devices/pci0000:00/0000:00:14.0/usb1/1-1".
    std::string sysPath;
    /// Device descriptor (18 bytes) and the one configuration descriptor with its interfaces.
    std::vector<uint8_t> deviceDescriptor, configuration;
    /// String descriptors 1, 2, 3...: manufacturer, product, serial as the descriptor names them.
    std::vector<std::string> strings;
    int speed = 12;
    /// Sysfs attributes for the manufacturer and serial strings (empty: none).
    std::string manufacturer, serial;
};

class UsbfsDevice : public EmulatedNode {
  public:
    /// Lock held. The behaviour is not owned and must outlive the device.
    UsbfsDevice(UmockdevBus& bus, UsbfsDeviceConfig config, UsbfsBehaviour* behaviour);
    ~UsbfsDevice() override;
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    /// Puts the device on the bus. Lock held. False with a reason in *error.
    bool plugIn(std::string* error);
    /// Takes it off the bus: waiting IN transfers end with ESHUTDOWN, later requests fail with
    /// ENODEV. Lock held.
    void unplug();
    bool gone() const { return gone_; }

    const UsbfsDeviceConfig& config() const { return config_; }
    std::string devNode() const;
    /// Every open handle. Lock held.
    std::vector<UsbfsHandle*> handles() const;

    /// Lock held: completes the oldest waiting IN transfer of h with up to its length of data;
    /// returns how many bytes it took (0 and nothing done when no transfer waits).
    size_t completeIn(UsbfsHandle& h, const uint8_t* data, size_t size);
    /// Lock held: ends h's waiting IN transfers, oldest first, with status (-EPIPE, -EPROTO...):
    /// all of them, or at most `count`. Returns how many ended.
    unsigned failIn(UsbfsHandle& h, int status, unsigned count = ~0u);
    /// Lock held: the length of h's oldest waiting IN transfer; -1 when none waits.
    long waitingIn(const UsbfsHandle& h) const;

  private:
    void connected(UMockdevIoctlClient* client) override;
    void ioctl(UMockdevIoctlClient* client) override;
    void handle(UsbfsHandle& h, UMockdevIoctlClient* client);
    void submit(UsbfsHandle& h, UMockdevIoctlData* arg);
    void control(UsbfsHandle& h, usbfs::Urb u);
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index) const;
    bool hasEndpoint(uint8_t endpoint) const;
    int interfaceOf(uint8_t endpoint) const;
    /// Claims for h (explicitly or implied): 0, an errno, or UsbfsBehaviour::kLater.
    int claim(UsbfsHandle& h, unsigned interface);
    void finish(UsbfsHandle& h, usbfs::Urb u, int status, int actual);
    void answerReap(UsbfsHandle& h, UMockdevIoctlData* arg);
    void dropUrbs(UsbfsHandle& h);

    void vanished(UMockdevIoctlClient* client) override;
    void answerParked(HostHandle& h) override;
    void stopped() override;

    UmockdevBus& bus_;
    const UsbfsDeviceConfig config_;
    UsbfsBehaviour* behaviour_;
    UMockdevIoctlBase* handler_ = nullptr;
    unsigned interfaces_ = 0;
    std::vector<std::pair<uint8_t, unsigned>> endpoints_;  // address, interface
    // Guarded by the bus lock:
    std::vector<std::unique_ptr<UsbfsHandle>> handles_;
    bool gone_ = false;
};

}  // namespace hxsim
