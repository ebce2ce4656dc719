/*
 * Emulates a USB device's usbfs node for libusb under umockdev, on top of UmockdevBus. The
 * constructor reads the interface count and the endpoint-to-interface map out of the configuration
 * descriptor. plugIn() then publishes a sysfs record for the device. Each open of the node becomes
 * a UsbfsHandle, and handle() dispatches its ioctls. A submitted URB is either finished at once or
 * kept in the handle's pendingIn until completeIn()/failIn() ends it. finish() moves every ended
 * URB into completed, and a reap takes URBs from there, waiting through the bus's park when none
 * is ready.
 */
#include "tools/sim/usb/UsbfsDevice.h"

#include <linux/usbdevice_fs.h>
#include <stdio.h>

#include <algorithm>

namespace hxsim {

using usbfs::Urb;

// Walks the descriptors by their bLength byte. For example, a 9-byte configuration, a 9-byte
// interface and a 7-byte endpoint are visited at offsets 0, 9 and 18. Byte 4 of the configuration
// is its interface count. An endpoint is recorded under the interface descriptor that last came
// before it. The walk stops at a bLength below 2, because such a length could not advance the
// offset.
UsbfsDevice::UsbfsDevice(UmockdevBus& bus, UsbfsDeviceConfig config, UsbfsBehaviour* behaviour)
    : bus_(bus), config_(std::move(config)), behaviour_(behaviour) {
    const std::vector<uint8_t>& c = config_.configuration;
    if (c.size() >= 9) interfaces_ = c[4];
    unsigned current = 0;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == 4 && at + 3 <= c.size()) current = c[at + 2];
        if (c[at + 1] == 5 && at + 3 <= c.size()) endpoints_.emplace_back(c[at + 2], current);
    }
    handler_ = bus_.newHandler(this);
}

// Takes the bus lock itself. It drops the URBs of every remaining handle without calling the
// behaviour's closed().
UsbfsDevice::~UsbfsDevice() {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    bus_.dropHandler(handler_);
    for (auto& h : handles_) {
        bus_.unwatch(h->client);
        dropUrbs(*h);
    }
    handles_.clear();
}

// For example, bus 1 and address 2 give "/dev/bus/usb/001/002".
std::string UsbfsDevice::devNode() const {
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", config_.bus, config_.address);
    return node;
}

// Vendor, product and release are read from descriptor bytes 8 to 13, low byte first. The N: line
// gets the node without its "/dev/" prefix. Each doubled backslash writes the two characters
// backslash and n into an attribute value, while a plain \n ends the record line. The H: attribute
// holds the device descriptor followed by the configuration.
bool UsbfsDevice::plugIn(std::string* error) {
    const std::vector<uint8_t>& d = config_.deviceDescriptor;
    if (d.size() < 18) {
        if (error) *error = "device descriptor too short";
        return false;
    }
    const unsigned vendor = d[8] | d[9] << 8, product = d[10] | d[11] << 8, release = d[12] | d[13] << 8;
    std::vector<uint8_t> descriptors = d;
    descriptors.insert(descriptors.end(), config_.configuration.begin(), config_.configuration.end());
    const std::string node = devNode();
    char text[1024];
    snprintf(text, sizeof text,
             "P: %s\nN: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=%s\n"
             "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/%x\nA: busnum=%d\\n\nA: devnum=%d\\n\n"
             "A: speed=%d\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
             "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n",
             config_.sysPath.c_str(), node.c_str() + 5, node.c_str(), config_.bus, config_.address, vendor,
             product, release, config_.bus, config_.address, config_.speed, vendor, product);
    std::string record = text;
    if (!config_.serial.empty()) record += "A: serial=" + config_.serial + "\\n\n";
    if (!config_.manufacturer.empty()) record += "A: manufacturer=" + config_.manufacturer + "\\n\n";
    record += "H: descriptors=" + usbfs::hexString(descriptors) + "\n";
    return bus_.addDevice(node, handler_, record, error);
}

// gone_ is set first, so that the reaps answered below report ENODEV once nothing is left.
// failIn() moves the waiting IN URBs into completed. answerParked() then answers a reap that is
// parked on a handle with nothing pending.
void UsbfsDevice::unplug() {
    if (gone_) return;
    gone_ = true;
    for (auto& h : handles_) {
        failIn(*h, -ESHUTDOWN);
        answerParked(*h);
    }
    bus_.removeDevice("/sys" + config_.sysPath, devNode());
}

std::vector<UsbfsHandle*> UsbfsDevice::handles() const {
    std::vector<UsbfsHandle*> out;
    for (auto& h : handles_) out.push_back(h.get());
    return out;
}

// Only min(size, buffer_length) bytes are taken. For example, 100 bytes offered to a 64-byte
// transfer return 64, and the other 36 bytes are not kept. A non-zero n implies a positive
// buffer_length, and resolveSubmittedUrb resolved a buffer for that.
size_t UsbfsDevice::completeIn(UsbfsHandle& h, const uint8_t* data, size_t size) {
    if (h.pendingIn.empty()) return 0;
    Urb u = h.pendingIn.front();
    h.pendingIn.pop_front();
    size_t n = std::min<size_t>(size, static_cast<size_t>(u.view()->buffer_length));
    if (n > 0) std::copy_n(data, n, u.buffer->data);
    finish(h, u, 0, static_cast<int>(n));
    return n;
}

unsigned UsbfsDevice::failIn(UsbfsHandle& h, int status, unsigned count) {
    unsigned ended = 0;
    while (!h.pendingIn.empty() && ended < count) {
        Urb u = h.pendingIn.front();
        h.pendingIn.pop_front();
        finish(h, u, status, 0);
        ++ended;
    }
    return ended;
}

// The handle is added before opened() is called, so the behaviour already finds it in handles().
long UsbfsDevice::waitingIn(const UsbfsHandle& h) const {
    return h.pendingIn.empty() ? -1 : h.pendingIn.front().view()->buffer_length;
}

void UsbfsDevice::connected(UMockdevIoctlClient* client) {
    handles_.push_back(std::make_unique<UsbfsHandle>(client));
    bus_.watch(client, this);
    behaviour_->opened(*this, *handles_.back());
}

// A client that has no handle is answered ENODEV.
void UsbfsDevice::ioctl(UMockdevIoctlClient* client) {
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](auto& h) { return h->client == client; });
    if (it == handles_.end()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else {
        handle(**it, client);
    }
}

void UsbfsDevice::handle(UsbfsHandle& h, UMockdevIoctlClient* client) {
    const gulong code = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto done = [&](long result, int err) { umockdev_ioctl_client_complete(client, result, err); };

    // Reaps are served before the gone_ check, so completed URBs can still be reaped after unplug.
    if (code == USBDEVFS_REAPURBNDELAY || code == USBDEVFS_REAPURB) {
        if (h.parked) return done(-1, EBUSY);  // cannot happen: one request per handle at a time
        // justReaped answers an empty reap that follows a successful one at once with EAGAIN. That
        // answer clears the flag, so the next empty reap is parked.
        if (!h.completed.empty() || gone_ || h.justReaped) {
            // libusb reaps until nothing is left: that first empty reap is answered at once.
            answerReap(h, arg);
        } else {
            bus_.park(h, this, arg, code == USBDEVFS_REAPURBNDELAY);
        }
        return;
    }
    if (gone_) return done(-1, ENODEV);

    switch (code) {
        case USBDEVFS_GET_CAPABILITIES:
            return usbfs::writeCapabilities(arg) ? done(0, 0) : done(-1, EFAULT);
        case USBDEVFS_CLAIMINTERFACE: {
            const unsigned number = usbfs::argUnsigned(arg);
            // Interfaces are accepted as the numbers 0 up to the descriptor's interface count
            // minus one.
            if (number >= interfaces_) return done(-1, ENOENT);
            const int result = claim(h, number);
            // kLater hands the request back to the bus. The retry re-enters ioctl(), so the handle
            // is looked up again.
            if (result == UsbfsBehaviour::kLater)
                return bus_.retryLater(client, [this](UMockdevIoctlClient* c) { ioctl(c); });
            return result != 0 ? done(-1, result) : done(0, 0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            const unsigned number = usbfs::argUnsigned(arg);
            if (!h.claimed.erase(number)) return done(-1, EINVAL);
            // The release is answered before the behaviour hears of it.
            done(0, 0);
            return behaviour_->release(*this, h, number);
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            const unsigned endpoint = usbfs::argUnsigned(arg);
            // Endpoint 0 in either direction is always accepted.
            if ((endpoint & 0x7F) != 0 && !hasEndpoint(static_cast<uint8_t>(endpoint)))
                return done(-1, ENOENT);
            behaviour_->clearHalt(*this, h, static_cast<uint8_t>(endpoint));
            return done(0, 0);
        }
        case USBDEVFS_SETCONFIGURATION: {
            // Only the configuration's own value, byte 5 of its descriptor, is accepted.
            const unsigned value = config_.configuration.size() > 5 ? config_.configuration[5] : 1;
            return usbfs::argUnsigned(arg) == value ? done(0, 0) : done(-1, EINVAL);
        }
        case USBDEVFS_RESET: {
            const int result = behaviour_->reset(*this, h);
            return result != 0 ? done(-1, result) : done(0, 0);
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            return done(-1, ENODATA);  // no kernel driver holds an interface
        case USBDEVFS_DISCARDURB: {
            Urb urb;
            // Only pendingIn is searched, because control and OUT URBs end inside submit(). A
            // discarded URB is answered and then finished with -ENOENT, so a reap still returns it
            // to the client.
            if (!usbfs::takeDiscarded(h.pendingIn, arg, &urb)) return done(-1, EINVAL);
            done(0, 0);
            return finish(h, urb, -ENOENT, 0);
        }
        case USBDEVFS_SUBMITURB:
            return submit(h, arg);
    }
    done(-1, ENOTTY);
}

// A repeated claim of an interface the handle already holds returns 0 without asking the
// behaviour.
int UsbfsDevice::claim(UsbfsHandle& h, unsigned interface) {
    if (h.claimed.count(interface)) return 0;
    const int result = behaviour_->claim(*this, h, interface);
    if (result == 0) h.claimed.insert(interface);
    return result;
}

void UsbfsDevice::submit(UsbfsHandle& h, UMockdevIoctlData* arg) {
    Urb u;
    if (int err = usbfs::resolveSubmittedUrb(arg, &u)) {
        umockdev_ioctl_client_complete(h.client, -1, err);
        return;
    }
    usbdevfs_urb* v = u.view();
    h.idleAnswers = 0;
    // Endpoint 0 is matched with either direction bit. The submission succeeds first, and the
    // control transfer then ends through finish().
    if (v->type == USBDEVFS_URB_TYPE_CONTROL && (v->endpoint & 0x7F) == 0) {
        umockdev_ioctl_client_complete(h.client, 0, 0);
        return control(h, u);
    }
    const bool bulk = v->type == USBDEVFS_URB_TYPE_BULK || v->type == USBDEVFS_URB_TYPE_INTERRUPT;
    const int interface = interfaceOf(v->endpoint);
    // Isochronous URBs and endpoints that no interface lists are refused.
    if (!bulk || interface < 0) {
        u.release();
        umockdev_ioctl_client_complete(h.client, -1, ENOENT);
        return;
    }
    // The kernel claims an unclaimed interface for a handle that uses its endpoints.
    const int claimed = claim(h, static_cast<unsigned>(interface));
    // On failure the URB is released. After kLater the whole ioctl runs again later and resolves
    // the URB afresh.
    if (claimed != 0) {
        u.release();
        if (claimed == UsbfsBehaviour::kLater)
            return bus_.retryLater(h.client, [this](UMockdevIoctlClient* c) { ioctl(c); });
        umockdev_ioctl_client_complete(h.client, -1, claimed);
        return;
    }
    umockdev_ioctl_client_complete(h.client, 0, 0);
    const uint8_t endpoint = v->endpoint;
    if (endpoint & 0x80) {
        // The URB is queued before bulkIn() so that the behaviour can complete it during the call.
        // Afterwards, a status other than kWait ends it only when it is still the newest pending
        // URB.
        h.pendingIn.push_back(u);
        const int status = behaviour_->bulkIn(*this, h, endpoint);
        if (status != UsbfsBehaviour::kWait && !h.pendingIn.empty() && h.pendingIn.back().urb == u.urb) {
            h.pendingIn.pop_back();
            finish(h, u, status, 0);
        }
        return;
    }
    const size_t length = static_cast<size_t>(v->buffer_length);
    // A successful OUT transfer reports its whole length as sent. Any other status reports 0
    // bytes.
    const int status = behaviour_->bulkOut(*this, h, endpoint, u.buffer ? u.buffer->data : nullptr, length);
    finish(h, u, status, status == 0 ? static_cast<int>(length) : 0);
}

void UsbfsDevice::control(UsbfsHandle& h, Urb u) {
    usbdevfs_urb* v = u.view();
    // A buffer shorter than the 8-byte setup packet stalls. This also covers a URB without a
    // buffer.
    if (v->buffer_length < 8) return finish(h, u, -EPIPE, 0);
    const uint8_t* s = u.buffer->data;
    UsbSetup setup;
    setup.requestType = s[0];
    setup.request = s[1];
    setup.value = static_cast<uint16_t>(s[2] | s[3] << 8);
    setup.index = static_cast<uint16_t>(s[4] | s[5] << 8);
    setup.length = static_cast<uint16_t>(s[6] | s[7] << 8);
    uint8_t* data = u.buffer->data + 8;
    // The data stage is limited by both wLength and the buffer after the setup packet. For
    // example, wLength 255 with a 72-byte buffer gives 64.
    const size_t capacity = std::min<size_t>(setup.length, static_cast<size_t>(v->buffer_length - 8));
    if (setup.requestType == 0x80 && setup.request == 6) {  // GET_DESCRIPTOR
        // wValue holds the descriptor type in its high byte and the index in its low byte. An
        // answer longer than capacity is cut, so an 18-byte device descriptor asked for with
        // wLength 8 returns 8 bytes.
        std::vector<uint8_t> d = descriptor(setup.value >> 8, setup.value & 0xFF);
        if (d.empty()) return finish(h, u, -EPIPE, 0);
        const size_t n = std::min(d.size(), capacity);
        std::copy_n(d.begin(), n, data);
        return finish(h, u, 0, static_cast<int>(n));
    }
    // A GET_STATUS without room for two bytes falls through to the behaviour.
    if (setup.requestType == 0x80 && setup.request == 0 && capacity >= 2) {  // GET_STATUS
        data[0] = data[1] = 0;
        return finish(h, u, 0, 2);
    }
    size_t actual = 0;
    const int status = behaviour_->control(*this, h, setup, data, capacity, &actual);
    // The behaviour's *actual is clamped to capacity.
    finish(h, u, status, status == 0 ? static_cast<int>(std::min(actual, capacity)) : 0);
}

// An empty result makes the request stall. String index n maps to strings[n-1], so index 2 gives
// strings[1].
std::vector<uint8_t> UsbfsDevice::descriptor(uint8_t type, uint8_t index) const {
    switch (type) {
        case 1:
            return config_.deviceDescriptor;
        case 2:
            return index == 0 ? config_.configuration : std::vector<uint8_t>{};
        case 3:
            if (index == 0) return {4, 3, 0x09, 0x04};  // English (US)
            if (index <= config_.strings.size()) return usbfs::stringDescriptor(config_.strings[index - 1]);
            return {};
    }
    return {};
}

bool UsbfsDevice::hasEndpoint(uint8_t endpoint) const {
    return interfaceOf(endpoint) >= 0;
}

// The first match wins. The full address is compared, so 0x81 and 0x01 are different endpoints.
int UsbfsDevice::interfaceOf(uint8_t endpoint) const {
    for (auto& [address, interface] : endpoints_) {
        if (address == endpoint) return static_cast<int>(interface);
    }
    return -1;
}

// Status and actual_length are written into the client's URB before it can be reaped. A parked
// reap is answered immediately.
void UsbfsDevice::finish(UsbfsHandle& h, Urb u, int status, int actual) {
    u.view()->status = status;
    u.view()->actual_length = actual;
    h.completed.push_back(u);
    h.idleAnswers = 0;
    if (h.parked) answerParked(h);
}

// Assumes the handle is a UsbfsHandle. It holds its own reference to the parked argument across
// unpark(), so the reap can still be answered through it.
void UsbfsDevice::answerParked(HostHandle& handle) {
    auto& h = static_cast<UsbfsHandle&>(handle);
    if (!h.parked) return;
    UMockdevIoctlData* arg =
        h.parkedArg ? static_cast<UMockdevIoctlData*>(g_object_ref(h.parkedArg)) : nullptr;
    bus_.unpark(h);
    answerReap(h, arg);
    if (arg) g_object_unref(arg);
}

// Answers with the oldest completed URB. With none ready it answers ENODEV after unplug and EAGAIN
// otherwise.
void UsbfsDevice::answerReap(UsbfsHandle& h, UMockdevIoctlData* arg) {
    if (!h.completed.empty()) {
        Urb u = h.completed.front();
        h.completed.pop_front();
        usbfs::completeReap(h.client, arg, u);
        h.justReaped = true;
        return;
    }
    umockdev_ioctl_client_complete(h.client, -1, gone_ ? ENODEV : EAGAIN);
    h.justReaped = false;
}

// Unparks first, then releases the resolved data of every URB the handle still holds.
void UsbfsDevice::dropUrbs(UsbfsHandle& h) {
    bus_.unpark(h);
    for (Urb& u : h.pendingIn) u.release();
    for (Urb& u : h.completed) u.release();
    h.pendingIn.clear();
    h.completed.clear();
}

// The behaviour's closed() runs before the handle's URBs are dropped and the handle is destroyed.
void UsbfsDevice::vanished(UMockdevIoctlClient* client) {
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](auto& h) { return h->client == client; });
    if (it == handles_.end()) return;
    behaviour_->closed(*this, **it);
    dropUrbs(**it);
    handles_.erase(it);
}

// Each parked reap is answered with a completed URB, or with EAGAIN or ENODEV.
void UsbfsDevice::stopped() {
    for (auto& h : handles_) answerParked(*h);
}

}  // namespace hxsim
