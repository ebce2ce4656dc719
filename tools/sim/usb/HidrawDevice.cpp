/*
 * Presents a simulated USB HID device on the umockdev testbed as the hidraw driver would:
 * `plugIn()` writes sysfs records for the USB device, its interface, the HID device and the hidraw
 * node, then ties the node to a pty whose readiness mirrors the input queue. Host reads, writes
 * and ioctls arrive as umockdev client requests; input reports queued by `sendInput()` answer
 * reads one at a time, oldest first. Reads with nothing queued are parked and later answered by
 * `answerParked()`. `unplug()` sets `gone_` so every later or parked request fails with EIO, then
 * removes the records child first.
 */
#include "tools/sim/usb/HidrawDevice.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "tools/sim/usb/Usbfs.h"

namespace hxsim {

namespace {

// With 256 reports queued, `sendInputLocked()` drops the 257th instead of growing the queue.
constexpr size_t kMaxQueuedReports = 256;  // what a device may send before the host reads

/// The number of a hidraw ioctl whose size travels in the request ('H', nr, any size).
bool isHidIoctl(gulong code, unsigned nr) {
    // Only the type and number are compared and the size bits are ignored, so one test matches
    // every buffer length the caller encodes.
    return _IOC_TYPE(code) == 'H' && _IOC_NR(code) == nr;
}

}  // namespace

HidrawDevice::HidrawDevice(UmockdevBus& bus, HidrawConfig config, HidrawBehaviour* behaviour)
    : PtyNode(bus), config_(std::move(config)), behaviour_(behaviour) {}

std::string HidrawDevice::usbPath() const {
    return "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(config_.port);
}

// For index 0 and port 9 this gives usbPath() + "/1-9:1.0/0003:VVVV:PPPP.0001", with the ids as
// four uppercase hex digits; the trailing instance number is index + 1.
std::string HidrawDevice::hidPath() const {
    char hid[64];
    snprintf(hid, sizeof hid, "/1-%d:1.0/0003:%04X:%04X.%04X", config_.port, config_.vendorId,
             config_.productId, config_.index + 1);
    return usbPath() + hid;
}

std::string HidrawDevice::rawPath() const {
    return hidPath() + "/hidraw/hidraw" + std::to_string(config_.index);
}

bool HidrawDevice::plugIn(std::string* error) {
    const std::string usb = usbPath(), hid = hidPath(), raw = rawPath();
    char ids[64];
    // Eight-digit ids, so HID_ID reads 0003:0000VVVV:0000PPPP.
    snprintf(ids, sizeof ids, "0003:%08X:%08X", config_.vendorId, config_.productId);
    char usbAttributes[160];
    // The escaped backslash-n puts a literal \n at the end of each attribute value, which is how a
    // umockdev record marks an attribute's trailing newline; the E: lines end with a real newline.
    snprintf(usbAttributes, sizeof usbAttributes,
             "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\nE: PRODUCT=%x/%x/%x\n",
             config_.vendorId, config_.productId, config_.release, config_.vendorId, config_.productId,
             config_.release);
    // The record holds four devices (USB device, interface, HID device, hidraw node), each
    // starting with a P: line and separated from the next by a blank line.
    const std::string record =
        // The USB device (no busnum/devnum: libusb passes it by) and its HID interface.
        "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + usbAttributes +
        "A: manufacturer=" + config_.manufacturer + "\\n\nA: product=" + config_.product +
        "\\n\nA: serial=" + config_.serial + "\\n\n\n" + "P: " + usb + "/1-" + std::to_string(config_.port) +
        ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\\n\nA: "
        "bInterfaceClass=03\\n\n\n" +
        // The HID device with its report descriptor, and the hidraw node.
        "P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + ids + "\nE: HID_NAME=" + config_.manufacturer + " " +
        config_.product + "\nE: HID_UNIQ=" + config_.serial +
        "\nH: report_descriptor=" + usbfs::hexString(config_.reportDescriptor) + "\n\n" + "P: " + raw +
        "\nN: hidraw" + std::to_string(config_.index) + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + devNode() +
        "\n";
    // The node's requests from now on go to `handler_`.
    if (!bus_.addDevice(devNode(), handler_, record, error)) return false;
    // hidapi reads the HID device's uevent and report descriptor through the node's "device" link.
    umockdev_testbed_set_attribute_link(bus_.testbed(), ("/sys" + raw).c_str(), "device", "../..");

    // Our end of the pty takes the readiness byte back.
    slave_ = bus_.openPtyPeer(devNode(), O_NONBLOCK, &master_);
    // ptsname() of the testbed's side names the pty end whose device numbers the node must report.
    const char* slave = master_ >= 0 ? ptsname(master_) : nullptr;
    // Without a pty name, or when statx fails below, the device stays plugged in but has no dev
    // numbers or /sys/dev/char link.
    if (!slave) return true;
    // statx by system call (the same on 32- and 64-bit targets) reaches the real pty past the preload.
    struct statx st {};
    if (syscall(SYS_statx, AT_FDCWD, slave, 0, STATX_TYPE, &st) != 0) return true;
    const unsigned int nodeMajor = st.stx_rdev_major;
    const unsigned int nodeMinor = st.stx_rdev_minor;
    // hidapi finds an open handle's device by the node's numbers: those of the pty.
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%u:%u", nodeMajor, nodeMinor);
    const std::string sysRaw = "/sys" + raw;
    umockdev_testbed_set_attribute(bus_.testbed(), sysRaw.c_str(), "dev",
                                   (std::string(numbers) + "\n").c_str());
    umockdev_testbed_set_property_int(bus_.testbed(), sysRaw.c_str(), "MAJOR", static_cast<int>(nodeMajor));
    umockdev_testbed_set_property_int(bus_.testbed(), sysRaw.c_str(), "MINOR", static_cast<int>(nodeMinor));
    // The link lets lookups by MAJOR:MINOR resolve to the hidraw node. mkdir results are ignored
    // so that an existing directory from an earlier device is fine.
    const std::string charDir = bus_.rootDir() + "/sys/dev/char";
    mkdir((bus_.rootDir() + "/sys/dev").c_str(), 0755);
    mkdir(charDir.c_str(), 0755);
    charLink_ = charDir + "/" + numbers;
    // From /sys/dev/char, "../.." plus the raw path resolves to /sys/devices/..../hidraw/hidrawN.
    // A failed link is reported in *error, but the plug still returns true.
    if (symlink(("../.." + raw).c_str(), charLink_.c_str()) != 0 && error)
        *error = std::string("cannot link /sys/dev/char/") + numbers + ": " + strerror(errno);
    return true;
}

void HidrawDevice::unplug() {
    // A repeated unplug returns here, which keeps it idempotent.
    if (gone_) return;
    // Set before the parked reads are answered, so `answerRead()` completes them with EIO instead
    // of handing out reports.
    gone_ = true;
    input_.clear();
    signalReadable(true);  // stays readable: the host's poll() wakes and its read fails
    for (auto& h : handles_) answerParked(*h);
    // The hidraw node first, then the USB device with the rest of the records.
    umockdev_testbed_uevent(bus_.testbed(), ("/sys" + rawPath()).c_str(), "remove");
    umockdev_testbed_remove_device(bus_.testbed(), ("/sys" + rawPath()).c_str());
    if (!charLink_.empty()) unlink(charLink_.c_str());
    // Each device below the USB device on its own: removing a device takes only its own link in
    // /sys/bus, and one left behind would refuse the device when it is plugged in again.
    const std::string interface = usbPath() + "/1-" + std::to_string(config_.port) + ":1.0";
    // The HID device goes before the interface so each removal happens after its children are
    // gone; the USB device itself goes last through the bus.
    for (const std::string& path : {hidPath(), interface}) {
        umockdev_testbed_uevent(bus_.testbed(), ("/sys" + path).c_str(), "remove");
        umockdev_testbed_remove_device(bus_.testbed(), ("/sys" + path).c_str());
    }
    bus_.removeDevice("/sys" + usbPath(), devNode());
}

void HidrawDevice::sendInput(const std::vector<uint8_t>& report) {
    std::unique_lock<std::mutex> lock(bus_.mutex());
    sendInputLocked(report);
}

void HidrawDevice::sendInputLocked(const std::vector<uint8_t>& report) {
    // A stopping bus, an unplugged device or a full queue all drop the report silently.
    if (bus_.stopping() || gone_ || input_.size() >= kMaxQueuedReports) return;  // as the driver drops them
    input_.push_back(report);
    signalReadable(true);
    for (auto& h : handles_) {
        // Each parked reader is woken, but only the first gets this report; the others find the
        // queue empty and fail with EAGAIN.
        if (h->parked) answerParked(*h);
    }
}

void HidrawDevice::signalReadable(bool readable) {
    // Repeating the current state does nothing, so the pty never holds more than one byte.
    if (readable == readable_ || master_ < 0 || slave_ < 0) return;
    uint8_t byte = 0;
    if (readable) {
        // readable_ becomes true only if the byte was really written, so a failed write is retried
        // on the next call.
        readable_ = syscall(SYS_write, master_, &byte, 1) == 1;
    } else {
        // slave_ is non-blocking, so this loop drains whatever is buffered and stops at the first
        // failed read.
        while (syscall(SYS_read, slave_, &byte, 1) == 1) {
        }
        readable_ = false;
    }
}

void HidrawDevice::connected(UMockdevIoctlClient* client) {
    addHandle(client);
}

void HidrawDevice::vanished(UMockdevIoctlClient* client) {
    dropHandle(client);
}

bool HidrawDevice::answerRead(HostHandle& h) {
    if (gone_) {
        umockdev_ioctl_client_complete(h.client, -1, EIO);
        return true;
    }
    // A false return leaves the request uncompleted so the caller can park it or fail it.
    if (input_.empty()) return false;
    UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(h.client);
    const std::vector<uint8_t> report = std::move(input_.front());
    input_.pop_front();
    // The readiness byte is cleared before completion, so a host polling right after its read does
    // not wake for a report that is already taken.
    if (input_.empty()) signalReadable(false);  // before the host's read returns
    // A report longer than the caller's buffer is cut off: a 64-byte report read into a 32-byte
    // buffer returns 32, and the other 32 bytes are lost.
    const size_t n = std::min(report.size(), static_cast<size_t>(buf->data_len));
    std::copy_n(report.begin(), n, buf->data);
    umockdev_ioctl_client_complete(h.client, static_cast<glong>(n), 0);
    return true;
}

void HidrawDevice::read(UMockdevIoctlClient* client) {
    HostHandle* h = find(client);
    // A request from a client that was never registered as a handle fails with ENODEV.
    if (!h) return umockdev_ioctl_client_complete(client, -1, ENODEV);
    if (answerRead(*h)) {
        h->idleAnswers = 0;
        return;
    }
    // No report is queued; the read is parked, and `answerParked()` later gives it a report, EIO
    // or EAGAIN.
    bus_.park(*h, this, nullptr, true);
}

void HidrawDevice::answerParked(HostHandle& h) {
    if (!h.parked) return;
    bus_.unpark(h);
    // A parked read that still finds no report fails with EAGAIN.
    if (!answerRead(h)) umockdev_ioctl_client_complete(h.client, -1, EAGAIN);
}

void HidrawDevice::write(UMockdevIoctlClient* client) {
    UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(client);
    // A zero-length write is rejected before the unplugged check, so it gets EINVAL even after
    // unplug.
    if (buf->data_len == 0) return umockdev_ioctl_client_complete(client, -1, EINVAL);
    if (gone_) return umockdev_ioctl_client_complete(client, -1, EIO);
    // The behaviour returns bytes taken or -errno; for example, -EPIPE completes as -1 with errno
    // EPIPE.
    const long result = behaviour_->outputReport(*this, buf->data, buf->data_len);
    umockdev_ioctl_client_complete(client, result < 0 ? -1 : result,
                                   result < 0 ? static_cast<int>(-result) : 0);
}

void HidrawDevice::ioctl(UMockdevIoctlClient* client) {
    const gulong code = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto done = [&](long result, int err) { umockdev_ioctl_client_complete(client, result, err); };
    // The argument points at the caller's structure or buffer of `size` bytes.
    auto resolve = [&](size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, nullptr); };
    auto answerText = [&](const std::string& text) {
        const size_t size = _IOC_SIZE(code);
        UMockdevIoctlData* d = resolve(size);
        if (!d) return done(-1, EFAULT);
        // The text is copied with its terminating NUL when that fits: "abc" into a 256-byte buffer
        // copies 4 bytes. Into a 2-byte buffer it copies "ab" with no terminator, and the result
        // is the number of bytes copied.
        const size_t n = std::min(text.size() + 1, size);
        memcpy(d->data, text.c_str(), n);
        g_object_unref(d);
        done(static_cast<long>(n), 0);
    };

    if (code == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* d = resolve(sizeof(int));
        if (!d) return done(-1, EFAULT);
        *reinterpret_cast<int*>(d->data) = static_cast<int>(config_.reportDescriptor.size());
        g_object_unref(d);
        return done(0, 0);
    }
    if (code == HIDIOCGRDESC) {
        UMockdevIoctlData* d = resolve(sizeof(hidraw_report_descriptor));
        if (!d) return done(-1, EFAULT);
        auto* desc = reinterpret_cast<hidraw_report_descriptor*>(d->data);
        // The requested size comes from the caller's structure; a size above the hidraw maximum
        // fails with EINVAL, as the driver's does.
        if (desc->size > HID_MAX_DESCRIPTOR_SIZE) {
            g_object_unref(d);
            return done(-1, EINVAL);
        }
        // Copies the smaller of the requested size and the real descriptor length, so a short
        // request gets a prefix.
        const size_t n = std::min<size_t>(desc->size, config_.reportDescriptor.size());
        std::copy_n(config_.reportDescriptor.begin(), n, desc->value);
        g_object_unref(d);
        return done(0, 0);
    }
    if (code == HIDIOCGRAWINFO) {
        UMockdevIoctlData* d = resolve(sizeof(hidraw_devinfo));
        if (!d) return done(-1, EFAULT);
        auto* info = reinterpret_cast<hidraw_devinfo*>(d->data);
        info->bustype = 3;  // BUS_USB
        info->vendor = static_cast<__s16>(config_.vendorId);
        info->product = static_cast<__s16>(config_.productId);
        g_object_unref(d);
        return done(0, 0);
    }
    if (isHidIoctl(code, 0x04)) return answerText(config_.manufacturer + " " + config_.product);  // RAWNAME
    if (isHidIoctl(code, 0x05))                                                                   // RAWPHYS
        return answerText("usb-0000:00:14.0-" + std::to_string(config_.port) + "/input0");
    if (isHidIoctl(code, 0x08)) return answerText(config_.serial);  // RAWUNIQ
    if (isHidIoctl(code, 0x06) || isHidIoctl(code, 0x07)) {         // SFEATURE, GFEATURE
        const size_t size = _IOC_SIZE(code);
        // A zero-size feature request fails with EINVAL; a buffer that cannot be resolved fails
        // with EFAULT.
        UMockdevIoctlData* d = size > 0 ? resolve(size) : nullptr;
        if (!d) return done(-1, size > 0 ? EFAULT : EINVAL);
        // The number tells set (0x06) from get (0x07); both pass the encoded size to the
        // behaviour, which sees the report number in the first byte.
        const long result = _IOC_NR(code) == 0x06 ? behaviour_->setFeature(*this, d->data, size)
                                                  : behaviour_->getFeature(*this, d->data, size);
        g_object_unref(d);
        return result < 0 ? done(-1, static_cast<int>(-result)) : done(result, 0);
    }
    // Any other request, including unknown hidraw numbers, fails with EINVAL.
    done(-1, EINVAL);
}

}  // namespace hxsim
