#pragma once
// A HID device on the umockdev bus as the hidraw driver shows it: /dev/hidrawN with its report
// descriptor, and in sysfs the USB device, its interface and the HID device above the node (what
// hidapi's hidraw back end reads for enumeration and its string getters). Reports the host writes
// (output reports, feature reports) go to a behaviour; input reports the device sends are read one
// per read, oldest first.
//
// A pty lies under the node: while an input report waits, the pty holds one byte so that the
// host's poll() sees the node readable (a hid_read_timeout() wakes); the host's reads themselves
// come to the device. A read with no report waits a little and then fails with EAGAIN (hidapi
// returns 0: no report). The USB device record has no bus number, so libusb leaves it alone.
//
// Behaviour calls come from umockdev's worker thread with the bus lock held.

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/sim/usb/PtyNode.h"

namespace hxsim {

class HidrawDevice;

/// What the HID device does with the reports the host gives it. Lock held, worker thread.
class HidrawBehaviour {
  public:
    virtual ~HidrawBehaviour() = default;
    /// An output report the host wrote; its first byte is the report number (0 for a device
    /// without numbered reports). Bytes taken, or -errno.
    virtual long outputReport(HidrawDevice&, const uint8_t* report, size_t size) = 0;
    /// HIDIOCSFEATURE: a feature report the host sets (first byte: report number). Bytes taken or
    /// -errno (default: the device has none, -EPIPE).
    virtual long setFeature(HidrawDevice&, const uint8_t*, size_t) { return -EPIPE; }
    /// HIDIOCGFEATURE: report[0] holds the number asked for; fill report (number first) and return
    /// its size, or -errno (default -EPIPE).
    virtual long getFeature(HidrawDevice&, uint8_t* /*report*/, size_t /*capacity*/) { return -EPIPE; }
};

struct HidrawConfig {
    uint16_t vendorId = 0, productId = 0, release = 0x0100;
    std::string manufacturer, product, serial;
    std::vector<uint8_t> reportDescriptor;
    /// N of /dev/hidrawN, and the port of the USB device (1-<port> in sysfs).
    int index = 0;
    int port = 9;
};

class HidrawDevice : public PtyNode<HostHandle> {
  public:
    /// Lock held. The behaviour is not owned and must outlive the device.
    HidrawDevice(UmockdevBus& bus, HidrawConfig config, HidrawBehaviour* behaviour);
    ~HidrawDevice() override { release(); }

    /// Puts the device on the bus. Lock held. False with a reason in *error.
    bool plugIn(std::string* error);
    std::string devNode() const { return "/dev/hidraw" + std::to_string(config_.index); }
    /// Takes the device off the bus (lock held): its records and node go, and on the descriptors
    /// hosts still hold, poll() reports readable and reads and writes fail with EIO, as the hidraw
    /// driver does for a device that was unplugged. Idempotent.
    void unplug();

    /// The device sends an input report (report number first, when it numbers them). Any thread.
    void sendInput(const std::vector<uint8_t>& report);
    /// The same with the bus lock held (from a behaviour).
    void sendInputLocked(const std::vector<uint8_t>& report);

  private:
    void connected(UMockdevIoctlClient* client) override;
    void ioctl(UMockdevIoctlClient* client) override;
    void read(UMockdevIoctlClient* client) override;
    void write(UMockdevIoctlClient* client) override;
    void vanished(UMockdevIoctlClient* client) override;
    void answerParked(HostHandle& h) override;
    /// sysfs paths (below /sys) of the USB device, its HID device and the hidraw node.
    std::string usbPath() const;
    std::string hidPath() const;
    std::string rawPath() const;
    /// Gives h's read the oldest report; false when there is none.
    bool answerRead(HostHandle& h);
    /// Keeps the pty's readiness in step with the queue.
    void signalReadable(bool readable);

    const HidrawConfig config_;
    HidrawBehaviour* behaviour_;
    int master_ = -1;       // the testbed's side of the pty (ours takes the readiness byte back)
    std::string charLink_;  // /sys/dev/char/MAJOR:MINOR in the testbed
    // Guarded by the bus lock:
    std::deque<std::vector<uint8_t>> input_;
    bool readable_ = false;
    bool gone_ = false;
};

}  // namespace hxsim
