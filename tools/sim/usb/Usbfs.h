#pragma once
// Pieces of the usbfs emulation under umockdev: descriptor encoding, the submitted URB kept until it
// is reaped, and the answers to the simple requests. Used by UsbfsDevice.

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <deque>
#include <string>
#include <vector>

namespace hxsim::usbfs {

/// Appends a 16-bit value little-endian, as USB descriptors hold them.
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}

/// Uppercase hex, as a umockdev "H:" attribute line holds binary data.
inline std::string hexString(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

/// A string descriptor (UTF-16LE) of ASCII text.
inline std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char ch : text) put16(d, static_cast<uint8_t>(ch));
    return d;
}

/// One submitted URB: the client's usbdevfs_urb and its data buffer, both resolved.
struct Urb {
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    usbdevfs_urb* view() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    void release() {
        if (buffer) g_object_unref(buffer);
        if (urb) g_object_unref(urb);
        urb = buffer = nullptr;
    }
};

/// Resolves the URB of a SUBMITURB argument and its data buffer into *u. 0, or the errno to answer
/// with (nothing is kept then).
inline int resolveSubmittedUrb(UMockdevIoctlData* arg, Urb* u) {
    u->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!u->urb) return EFAULT;
    usbdevfs_urb* v = u->view();
    if (v->buffer_length < 0 || v->buffer_length > 16 * 1024 * 1024) {
        u->release();
        return EINVAL;
    }
    if (v->buffer_length > 0) {
        u->buffer =
            umockdev_ioctl_data_resolve(u->urb, offsetof(usbdevfs_urb, buffer), v->buffer_length, nullptr);
        if (!u->buffer) {
            u->release();
            return EFAULT;
        }
    }
    return 0;
}

/// Answers a REAPURB(NDELAY) with the completed URB u and releases it.
inline void completeReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Urb& u) {
    // The argument points at the caller's pointer, which is to point at the reaped URB.
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (slot && umockdev_ioctl_data_set_ptr(slot, 0, u.urb)) {
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    if (slot) g_object_unref(slot);
    u.release();
}

/// The unsigned int an ioctl argument points at (an interface or endpoint number); ~0 when it
/// cannot be read.
inline unsigned argUnsigned(UMockdevIoctlData* arg) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    unsigned v = d ? *reinterpret_cast<unsigned*>(d->data) : ~0u;
    if (d) g_object_unref(d);
    return v;
}

/// Answers GET_CAPABILITIES: bulk continuation, no packet size limit, zero packets, and reaping
/// after a disconnect. False when the argument cannot be written (answer EFAULT).
inline bool writeCapabilities(UMockdevIoctlData* arg) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
    if (!d) return false;
    *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
    g_object_unref(d);
    return true;
}

/// Takes the URB that a DISCARDURB argument names out of `pending`; false when it is not there.
inline bool takeDiscarded(std::deque<Urb>& pending, UMockdevIoctlData* arg, Urb* out) {
    gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (auto u = pending.begin(); u != pending.end(); ++u) {
        if (u->urb->client_addr != address) continue;
        *out = *u;
        pending.erase(u);
        return true;
    }
    return false;
}

}  // namespace hxsim::usbfs
