/*
 * Opens and drives a module over USB through one of two backends, chosen when the record is
 * created: libusb, or the kernel driver's device node. A record goes from create, to open by
 * serial string, to one-byte reads and chunked writes, to close, to destroy. All libusb records
 * share one process-wide context behind a mutex. On the libusb path, one IN transfer fills an
 * 800-byte buffer that later reads drain byte by byte, and writes go out in 50-byte transfers. The
 * state and the error counter are atomic because a reader and a writer thread share them; up to
 * four consecutive I/O errors are hidden before the record is marked failed.
 */
#include "common/hxusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "common/vProtocol.h"

namespace {

// This counts errors that came before the current one, so errors one to four are hidden and the
// fifth fails the device.
constexpr int kMaxHiddenErrors = 4;
// Every pass of the write loop counts, including passes spent clearing a stalled pipe. A write
// that makes no progress therefore ends after 100 passes with vErrWrite.
constexpr int kWriteChunkAttempts = 100;
// Limits the write() calls per write, so a node that keeps accepting 0 bytes cannot loop forever.
constexpr int kKernelWriteCalls = 1000;
// Holds the serial string descriptor; the last byte is never filled, so the text stays terminated.
constexpr size_t kSerialDescriptorSize = 50;

// Guards gContext across Helixport_libusb_init, Helixport_libusb_context and
// Helixport_libusb_exit.
std::mutex gContextLock;
libusb_context* gContext = nullptr;

}  // namespace

struct hxusbDevice {
    // Every public call branches on this field, so it must not change after creation.
    int useLibusb;  // 1 libusb, 0 kernel driver
    // Holds the copied serial string. Open refuses strings of 16 characters or more, so the copy
    // always keeps its terminator.
    char serial[16];
    // Is -1 whenever no node is open; destroy and close close it only when it is 0 or more.
    int fd;
    libusb_device_handle* handle;
    // The reader and the writer thread share the state and the error count.
    std::atomic<int> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    bool outInterrupt;  // the endpoint is an interrupt endpoint, not a bulk one
    bool inInterrupt;
    uint8_t readBuffer[HXUSB_READ_BUFFER_SIZE];  // reader thread only
    // unread is the number of bytes the last IN transfer delivered, and next is the index of the
    // next byte to hand out. While next < unread, reads are served from readBuffer without a
    // transfer.
    uint32_t unread;
    uint32_t next;
    // Counts consecutive I/O errors. It saturates at 255 and drops back to 0 on any other result.
    std::atomic<uint8_t> errorCount;
};

vErr Helixport_libusb_init(void) {
    std::lock_guard<std::mutex> guard(gContextLock);
    if (gContext != nullptr) return vErrNone;
    // A failed libusb_init leaves gContext null, so a later call tries again.
    return libusb_init(&gContext) == 0 ? vErrNone : (gContext = nullptr, vErrInitialization);
}

libusb_context* Helixport_libusb_context(void) {
    std::lock_guard<std::mutex> guard(gContextLock);
    return gContext;
}

void Helixport_libusb_exit(void) {
    std::lock_guard<std::mutex> guard(gContextLock);
    if (gContext != nullptr) libusb_exit(gContext);
    gContext = nullptr;
}

bool is_helixport_device(uint16_t vendorId, uint16_t productId) {
    // Casting to int16_t turns IDs 0x0000-0x7FFF into non-negative values and 0x8000-0xFFFF into
    // negative ones. For example, 0x7FFF passes while 0x8000 becomes -32768 and is refused.
    return vendorId == HELIXPORT_VENDOR_ID && static_cast<int16_t>(productId) >= 0;
}

hxusbDevice* hxusb_create_usb(bool useLibusb) {
    if (useLibusb && Helixport_libusb_init() != vErrNone) return nullptr;
    // Value-initialisation zeroes every field, leaving handle null and the counters at 0. nothrow
    // turns an allocation failure into a null return.
    auto* d = new (std::nothrow) hxusbDevice{};
    if (d == nullptr) return nullptr;
    d->useLibusb = useLibusb ? 1 : 0;
    // Set to -1 so that destroy and close never close descriptor 0.
    d->fd = -1;
    d->state = hxusbStateCreated;
    return d;
}

vErr hxusb_destroy(hxusbDevice** device) {
    if (device == nullptr || *device == nullptr) return vErrParam;
    hxusbDevice* d = *device;
    if (d->handle != nullptr) libusb_close(d->handle);
    if (d->fd >= 0) close(d->fd);
    delete d;
    *device = nullptr;
    return vErrNone;
}

bool hxusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof path, HELIXPORT_KERNEL_NODE_FORMAT, serialNumber);
    struct stat st;
    return stat(path, &st) == 0;
}

int hxusb_get_state(const hxusbDevice* device) {
    // 0 is not an hxusbState value, so callers can tell a null record apart.
    return device != nullptr ? device->state.load() : 0;
}

bool hxusb_uses_libusb(const hxusbDevice* device) {
    return device != nullptr && device->useLibusb == 1;
}

namespace {

/// Finds the link interface (class FF, subclass 88, protocol 10) in configuration 0 and its IN and
/// OUT endpoints. False when there is no such interface or it lacks either endpoint.
bool findLinkInterface(libusb_device* dev, hxusbDevice* d) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) != 0) return false;
    bool haveIn = false, haveOut = false;
    // The search stops as soon as one matching alternate setting has supplied both an IN and an
    // OUT endpoint.
    for (int i = 0; i < config->bNumInterfaces && !(haveIn && haveOut); i++) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting && !(haveIn && haveOut); a++) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            if (alt.bInterfaceClass != HELIXPORT_USB_CLASS ||
                alt.bInterfaceSubClass != HELIXPORT_USB_SUBCLASS ||
                alt.bInterfaceProtocol != HELIXPORT_USB_PROTOCOL)
                continue;
            // The flags are reset for each matching setting, so endpoints from an earlier setting
            // cannot complete a later one.
            haveIn = haveOut = false;
            for (int e = 0; e < alt.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                // Control and isochronous endpoints are skipped; only bulk and interrupt endpoints
                // carry the link.
                if (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT) continue;
                bool interrupt = type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    d->inEndpoint = ep.bEndpointAddress;
                    d->inInterrupt = interrupt;
                    haveIn = true;
                } else {
                    d->outEndpoint = ep.bEndpointAddress;
                    d->outInterrupt = interrupt;
                    haveOut = true;
                }
            }
            // Records the number of the matching setting examined last. Because the loops stop
            // once both endpoints are found, that is the setting the endpoints came from.
            d->interfaceNumber = alt.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(config);
    return haveIn && haveOut;
}

vErr openLibusb(hxusbDevice* d, const char* serialString) {
    // A record whose state was never set, i.e. one not made by hxusb_create_usb, is refused with
    // vErrResource.
    if (d->state == 0) return vErrResource;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(Helixport_libusb_context(), &list);
    if (count < 0) return vErrIO;
    libusb_device* match = nullptr;
    libusb_device_handle* handle = nullptr;
    bool denied = false;
    // The loop stops at the first module whose serial string matches. That module's handle stays
    // open; every other opened handle is closed.
    for (ssize_t i = 0; i < count && match == nullptr; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 ||
            !is_helixport_device(desc.idVendor, desc.idProduct))
            continue;
        int r = libusb_open(list[i], &handle);
        if (r != 0) {
            // Remembers whether any candidate refused to open for lack of access, so the failure
            // below can be reported as a permission problem.
            denied = denied || r == LIBUSB_ERROR_ACCESS;
            continue;
        }
        unsigned char text[kSerialDescriptorSize] = {};
        // Reads at most sizeof text - 1 bytes into the zeroed buffer, so strcmp always sees a
        // terminator. n > 0 rejects modules that report no serial string.
        int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text - 1);
        if (n > 0 && strcmp(reinterpret_cast<char*>(text), serialString) == 0) {
            match = list[i];
        } else {
            libusb_close(handle);
            handle = nullptr;
        }
    }
    if (match == nullptr) {
        libusb_free_device_list(list, 1);
        // A module that could not even be opened is a permission problem, not a missing module.
        return denied ? vErrPermission : vErrNotFound;
    }
    snprintf(d->serial, sizeof d->serial, "%s", serialString);
    d->handle = handle;
    // While the interface is being claimed, readers and writers see Opening and get vErrNotReady
    // through stateError.
    d->state = hxusbStateOpening;
    vErr err = vErrNone;
    if (!findLinkInterface(match, d)) {
        err = vErrConfiguration;
    } else {
        int r = libusb_claim_interface(handle, d->interfaceNumber);
        // A busy or vanished device is reported as vErrBusy.
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_NO_DEVICE)
            err = vErrBusy;
        else if (r == LIBUSB_ERROR_ACCESS)
            err = vErrPermission;
        else if (r != 0)
            err = vErrUnknown;
    }
    // The list is freed only after findLinkInterface has used match. The open handle holds its own
    // reference to the device.
    libusb_free_device_list(list, 1);
    if (err != vErrNone) {
        libusb_close(handle);
        d->handle = nullptr;
        // A failed open leaves the record Closed with no handle, ready for another open attempt.
        d->state = hxusbStateClosed;
        return err;
    }
    // The read buffer and the error count start empty before the record turns Ready.
    d->unread = d->next = 0;
    d->errorCount = 0;
    d->state = hxusbStateReady;
    return vErrNone;
}

vErr openKernel(hxusbDevice* d, const char* serialString) {
    snprintf(d->serial, sizeof d->serial, "%s", serialString);
    char path[64];
    snprintf(path, sizeof path, "/dev/helixport.%s", d->serial);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    // EBUSY means another process holds the node; every other open failure becomes vErrIO.
    if (fd < 0) return errno == EBUSY ? vErrBusy : vErrIO;
    d->fd = fd;
    d->state = hxusbStateReady;
    return vErrNone;
}

/// Up to four consecutive I/O errors are passed over as `hidden`; the fifth fails the device.
vErr tolerate(hxusbDevice* d, vErr err, vErr hidden) {
    // Any result other than vErrIO, success included, breaks the run of consecutive errors.
    if (err != vErrIO) {
        d->errorCount = 0;
        return err;
    }
    // The reader and the writer thread may both count; the count saturates instead of wrapping.
    uint8_t before = d->errorCount.load();
    // compare_exchange_weak reloads before when it fails, so concurrent increments are not lost.
    // At 255 the loop stops without incrementing.
    while (before < 255 && !d->errorCount.compare_exchange_weak(before, static_cast<uint8_t>(before + 1))) {
    }
    // before is the count prior to this error. Counts 0 to 3 return the hidden code; count 4, the
    // fifth consecutive error, fails the device.
    if (before < kMaxHiddenErrors) return hidden;
    // From here on stateError yields vErrIO for every read and write until the device is closed
    // and opened again.
    d->state = hxusbStateFailed;
    return vErrIO;
}

// Maps a non-Ready state to an error: Closed gives vErrConnection, Created and Opening give
// vErrNotReady, and Failed or any other state gives vErrIO.
vErr stateError(int state) {
    switch (state) {
        case hxusbStateClosed:
            return vErrConnection;
        case hxusbStateCreated:
        case hxusbStateOpening:
            return vErrNotReady;
        default:
            return vErrIO;
    }
}

// Whether the transfer is interrupt or bulk follows from the endpoint type that findLinkInterface
// recorded.
int transfer(libusb_device_handle* h, uint8_t endpoint, bool interrupt, uint8_t* data, int length, int* done,
             unsigned timeout) {
    return interrupt ? libusb_interrupt_transfer(h, endpoint, data, length, done, timeout)
                     : libusb_bulk_transfer(h, endpoint, data, length, done, timeout);
}

vErr readLibusb(hxusbDevice* d, uint8_t* byteOut) {
    // A buffered byte is returned without touching the device or the error count.
    if (d->next < d->unread) {
        *byteOut = d->readBuffer[d->next++];
        return vErrNone;
    }
    int state = d->state;
    vErr err;
    if (state != hxusbStateReady) {
        err = stateError(state);
    } else {
        int received = 0;
        int r = transfer(d->handle, d->inEndpoint, d->inInterrupt, d->readBuffer, sizeof d->readBuffer,
                         &received, HXUSB_READ_TIMEOUT_MS);
        // A stalled IN endpoint is cleared and reported as "nothing yet"; the next read transfers
        // again.
        if (r == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(d->handle, d->inEndpoint);
            err = vErrNotReady;
        } else if (r == LIBUSB_ERROR_TIMEOUT || r == 0) {
            err = received > 0 ? vErrNone : vErrNotReady;
        } else {
            err = vErrIO;
        }
        if (err == vErrNone) {
            // If 120 bytes arrive, byte 0 is returned now with next = 1, and the next 119 reads
            // come from the buffer.
            d->unread = static_cast<uint32_t>(received);
            d->next = 1;
            *byteOut = d->readBuffer[0];
        }
    }
    // A hidden error delivers no byte: the reader sees "nothing yet", never a stale byte.
    return tolerate(d, err, vErrNotReady);
}

vErr writeLibusb(hxusbDevice* d, const uint8_t* buffer, uint32_t length) {
    int state = d->state;
    // A Closed or not-yet-open record returns its state error and resets the count. A Failed
    // record's count is already past four, so it stays vErrIO.
    if (state != hxusbStateReady) return tolerate(d, stateError(state), vErrNone);
    vErr err = vErrNone;
    uint32_t sent = 0;
    uint8_t chunk[HXUSB_WRITE_CHUNK];
    for (int attempt = 0; sent < length && attempt < kWriteChunkAttempts; attempt++) {
        // Each pass sends at most HXUSB_WRITE_CHUNK bytes; 120 bytes go out as 50, 50 and 20.
        int size = static_cast<int>(length - sent < HXUSB_WRITE_CHUNK ? length - sent : HXUSB_WRITE_CHUNK);
        // The bytes are copied because the libusb transfer calls take a non-const buffer.
        memcpy(chunk, buffer + sent, size);
        int done = 0;
        int r =
            transfer(d->handle, d->outEndpoint, d->outInterrupt, chunk, size, &done, HXUSB_WRITE_TIMEOUT_MS);
        // A stall is cleared and the same chunk is tried on the next pass, since sent has not
        // moved.
        if (r == LIBUSB_ERROR_PIPE) {
            if (libusb_clear_halt(d->handle, d->outEndpoint) != 0) err = vErrIO;
            continue;
        }
        if (r != 0) {
            // Bytes that did go out are not sent twice: only the rest of the chunk is retried.
            int rest = 0;
            r = transfer(d->handle, d->outEndpoint, d->outInterrupt, chunk + done, size - done, &rest,
                         HXUSB_WRITE_TIMEOUT_MS);
            done += rest;
            if (r != 0) err = vErrIO;
        }
        sent += static_cast<uint32_t>(done);
    }
    // Bytes left unsent after all attempts override an I/O error with vErrWrite.
    if (sent < length) err = vErrWrite;
    // vErrWrite is not vErrIO, so it is always returned. An I/O error with every byte delivered
    // reads as vErrNone for the first four occurrences.
    return tolerate(d, err, vErrNone);
}

vErr readKernel(hxusbDevice* d, uint8_t* byteOut) {
    // A kernel record without an open node is refused with vErrMode.
    if (d->fd < 0) return vErrMode;
    ssize_t n = read(d->fd, byteOut, 1);
    if (n == 1) return vErrNone;
    // End of file and the listed errno values mean no byte is available yet; other failures are
    // vErrIO.
    if (n == 0 || errno == EFAULT || errno == EAGAIN || errno == EINTR) return vErrNotReady;
    return vErrIO;
}

vErr writeKernel(hxusbDevice* d, const uint8_t* buffer, uint32_t length) {
    if (d->fd < 0) return vErrMode;
    uint32_t written = 0;
    // Short writes continue from the first unwritten byte until length bytes are out or the call
    // limit is reached.
    for (int call = 0; written < length; call++) {
        if (call == kKernelWriteCalls) return vErrIO;
        ssize_t n = write(d->fd, buffer + written, length - written);
        if (n < 0) return vErrIO;
        written += static_cast<uint32_t>(n);
    }
    return vErrNone;
}

}  // namespace

vErr hxusb_open_helixport_device(hxusbDevice* device, const char* serialString) {
    // Serial strings must leave room for the terminator in the 16-byte field; an "%08X" serial of
    // 8 characters fits.
    if (device == nullptr || serialString == nullptr || strlen(serialString) >= sizeof device->serial)
        return vErrParam;
    return device->useLibusb ? openLibusb(device, serialString) : openKernel(device, serialString);
}

vErr hxusb_write_to_device(hxusbDevice* device, const uint8_t* buffer, uint32_t length) {
    if (device == nullptr || (buffer == nullptr && length > 0)) return vErrParam;
    return device->useLibusb ? writeLibusb(device, buffer, length) : writeKernel(device, buffer, length);
}

vErr hxusb_get_from_device(hxusbDevice* device, uint8_t* byteOut) {
    if (device == nullptr || byteOut == nullptr) return vErrParam;
    return device->useLibusb ? readLibusb(device, byteOut) : readKernel(device, byteOut);
}

vErr hxusb_close_helixport_device(hxusbDevice* device) {
    if (device == nullptr) return vErrParam;
    if (device->useLibusb) {
        // A libusb record that was never opened, or is already closed, has no handle and gets
        // vErrMode.
        if (device->handle == nullptr) return vErrMode;
        libusb_release_interface(device->handle, device->interfaceNumber);
        libusb_close(device->handle);
        device->handle = nullptr;
        // The endpoints and buffered bytes are cleared, so a reopen starts with an empty read
        // buffer.
        device->interfaceNumber = device->outEndpoint = device->inEndpoint = 0;
        device->unread = device->next = 0;
        device->state = hxusbStateClosed;
        return vErrNone;
    }
    vErr err = vErrNone;
    // A failing close is reported as vErrCancel, but the descriptor and state are reset either
    // way.
    if (device->fd >= 0 && close(device->fd) != 0) err = vErrCancel;
    device->fd = -1;
    device->state = hxusbStateClosed;
    return err;
}
