// A minimal USB host of the simulator's tests, run by `helixport-sim --usb -- sim_usb_probe ...`:
// raw libusb calls (and plain read/write on the kernel-driver node) against a simulated module.
// Prints one line per step; exits 0 when every step gave what the module should give.
//
//   sim_usb_probe SERIAL upgrade   sync, serial number, LOAD, re-enumeration, loader announcement
//   sim_usb_probe SERIAL busy      the interface claim must fail with LIBUSB_ERROR_BUSY
//   sim_usb_probe SERIAL node      sync through /dev/helixport.SERIAL

#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uint16_t kVendor = 0x1E7C;
using Bytes = std::vector<uint8_t>;

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Device {
    libusb_device_handle* handle = nullptr;
    uint8_t in = 0, out = 0;
    Bytes buffered;
};

/// Opens the module with this serial string; finds the FF/88/10 interface and its endpoints.
bool open(libusb_context* ctx, const std::string& serial, Device* d) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && !d->handle; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != kVendor) continue;
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0) continue;
        unsigned char text[64] = {0};
        libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text);
        if (serial != reinterpret_cast<char*>(text)) {
            libusb_close(h);
            continue;
        }
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(list[i], 0, &config) == 0) {
            for (int k = 0; k < config->bNumInterfaces; ++k) {
                const libusb_interface_descriptor& alt = config->interface[k].altsetting[0];
                if (alt.bInterfaceClass != 0xFF || alt.bInterfaceSubClass != 0x88 ||
                    alt.bInterfaceProtocol != 0x10)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    uint8_t a = alt.endpoint[e].bEndpointAddress;
                    (a & 0x80 ? d->in : d->out) = a;
                }
            }
            libusb_free_config_descriptor(config);
        }
        d->handle = h;
    }
    libusb_free_device_list(list, 1);
    return d->handle != nullptr;
}

void closeDevice(Device* d) {
    if (d->handle) {
        libusb_release_interface(d->handle, 0);
        libusb_close(d->handle);
    }
    *d = Device();
}

bool write(Device& d, const Bytes& b) {
    int done = 0;
    return libusb_bulk_transfer(d.handle, d.out, const_cast<uint8_t*>(b.data()), int(b.size()), &done, 200) ==
               0 &&
           done == int(b.size());
}

/// The next frame within `timeoutMs` (bulk reads are bounded by their own time-out).
bool readFrame(Device& d, Bytes* frame, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (d.buffered.size() >= 2 && d.buffered.size() >= size_t(d.buffered[1]) + 2) {
            size_t total = size_t(d.buffered[1]) + 2;
            frame->assign(d.buffered.begin(), d.buffered.begin() + total);
            d.buffered.erase(d.buffered.begin(), d.buffered.begin() + total);
            return true;
        }
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        uint8_t buffer[800];
        int got = 0;
        int r = libusb_bulk_transfer(d.handle, d.in, buffer, sizeof buffer, &got,
                                     int(std::min<int64_t>(left, 200)));
        if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) return false;
        d.buffered.insert(d.buffered.end(), buffer, buffer + got);
    }
}

/// The first frame whose bytes start with `prefix`.
bool await(Device& d, const Bytes& prefix, Bytes* frame, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (readFrame(d, frame, int(deadline - nowMs()))) {
        if (frame->size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), frame->begin()))
            return true;
    }
    return false;
}

bool sync(Device& d) {
    Bytes probes;
    for (int i = 0; i < 6; ++i) probes.insert(probes.end(), {0xAD, 0x00});
    Bytes f;
    if (!write(d, probes)) return false;
    for (int i = 0; i < 6; ++i)
        if (!await(d, {0x02, 0x00}, &f, 1000)) return false;
    return true;
}

/// Waits for the module with `serial` to be on the bus at an address other than `oldAddress` (it
/// re-enumerated), polling enumerations of the one context, as the client library does.
bool waitReenumerated(libusb_context* ctx, const std::string& serial, int oldAddress, Device* d,
                      int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (nowMs() < deadline) {
        Device probe;
        if (open(ctx, serial, &probe) &&
            libusb_get_device_address(libusb_get_device(probe.handle)) != oldAddress) {
            *d = probe;
            return true;
        }
        closeDevice(&probe);
        poll(nullptr, 0, 20);  // a device appears by itself; nothing to read meanwhile
    }
    return false;
}

bool step(bool ok, const char* what) {
    printf("%s %s\n", what, ok ? "ok" : "FAILED");
    return ok;
}

int nodeSync(const std::string& serial) {
    const std::string path = "/dev/helixport." + serial;
    int fd = ::open(path.c_str(), O_RDWR);
    if (!step(fd >= 0, "open node")) return 1;
    uint8_t probes[12];
    for (int i = 0; i < 6; ++i) probes[2 * i] = 0xAD, probes[2 * i + 1] = 0;
    if (!step(::write(fd, probes, sizeof probes) == ssize_t(sizeof probes), "write node")) return 1;
    // A read of the node gives one byte, or 0 bytes after a short wait when there is none.
    Bytes got;
    const int64_t deadline = nowMs() + 2000;
    while (got.size() < 12 && nowMs() < deadline) {
        uint8_t b;
        if (::read(fd, &b, 1) == 1) got.push_back(b);
    }
    close(fd);
    Bytes want;
    for (int i = 0; i < 6; ++i) want.insert(want.end(), {0x02, 0x00});
    return step(got == want, "node sync") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sim_usb_probe SERIAL upgrade|busy|node\n");
        return 2;
    }
    const std::string serial = argv[1], mode = argv[2];
    if (mode == "node") return nodeSync(serial);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    Device d;
    int status = 1;
    do {
        if (!step(open(ctx, serial, &d), "open")) break;
        int claim = libusb_claim_interface(d.handle, 0);
        if (mode == "busy") {
            status = step(claim == LIBUSB_ERROR_BUSY, "claim refused busy") ? 0 : 1;
            break;
        }
        if (!step(claim == 0 && sync(d), "sync")) break;
        Bytes f;
        if (!step(write(d, {0x02, 0x03, 0x03, 0x49, 0x20}) && await(d, {0x02, 0x07, 0x03, 0x09}, &f, 1000) &&
                      f == Bytes({0x02, 0x07, 0x03, 0x09, 0x00, 0x0A, 0x1B, 0x2C, 0x3D}),
                  "serial number"))
            break;
        const int address = libusb_get_device_address(libusb_get_device(d.handle));
        if (!step(write(d, {0x02, 0x02, 0x5F, 0x02}), "load")) break;
        closeDevice(&d);
        if (!step(waitReenumerated(ctx, serial, address, &d, 3000), "back on the bus at a new address"))
            break;
        if (!step(libusb_claim_interface(d.handle, 0) == 0 && sync(d), "sync with the loader")) break;
        if (!step(await(d, {0x02, 0x03, 0x5F, 0x02}, &f, 1000), "loader announced")) break;
        if (!step(write(d, {0x02, 0x02, 0x49, 0xFF}) && await(d, {0x02, 0x06, 0x49, 0xFF}, &f, 1000) &&
                      f == Bytes({0x02, 0x06, 0x49, 0xFF, 0, 0, 0, 0}),
                  "loader build 0"))
            break;
        status = 0;
    } while (false);
    closeDevice(&d);
    libusb_exit(ctx);
    return status;
}
