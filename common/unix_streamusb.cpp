/*
 * Exposes a USB-attached module as a vStream by forwarding get, put and write calls to the hxusb
 * driver. Creation checks whether a kernel driver is installed and opens the device by its serial
 * number as hex text. Only after that does it make the stream, and each failure step releases what
 * was acquired before it.
 */
#include <stdio.h>

#include <new>

#include "common/hxusb_driver.h"
#include "common/vStreamusb.h"

namespace {

constexpr uint32_t kUsbStreamMarker = 0xDEAD;

struct UsbStreamState {
    uint32_t serialNumber = 0;
    hxusbDevice* device = nullptr;
    uint32_t marker = kUsbStreamMarker;
};

// Gives null for a null or deleted state. That null is passed on to the driver calls unchanged.
hxusbDevice* deviceOf(void* state) {
    auto* st = static_cast<UsbStreamState*>(state);
    return st != nullptr && st->marker == kUsbStreamMarker ? st->device : nullptr;
}

vErr usbGet(uint8_t* byte, void* state) {
    return hxusb_get_from_device(deviceOf(state), byte);
}

vErr usbWrite(const uint8_t* buffer, uint32_t length, void* state) {
    return hxusb_write_to_device(deviceOf(state), buffer, length);
}

vErr usbPut(uint8_t byte, void* state) {
    return usbWrite(&byte, 1, state);
}

vErr usbDelete(void* state) {
    auto* st = static_cast<UsbStreamState*>(state);
    if (st == nullptr || st->marker != kUsbStreamMarker) return vErrParam;
    // If closing fails, nothing is freed and the state stays valid, so delete can be called again.
    vErr err = hxusb_close_helixport_device(st->device);
    if (err != vErrNone) return err;
    hxusb_destroy(&st->device);
    st->marker = 0;
    delete st;
    return vErrNone;
}

}  // namespace

vErr vStream_CreateUSB(uint32_t serialNumber, vStream** stream) {
    if (stream == nullptr) return vErrParam;
    *stream = nullptr;
    // *stream is cleared before this check, so the caller sees null on every failure path.
    if (serialNumber == 0) return vErrParam;
    bool kernel = hxusb_is_kernel_driver_installed(serialNumber);
    auto* st = new (std::nothrow) UsbStreamState;
    if (st == nullptr) return vErrMemory;
    st->serialNumber = serialNumber;
    // The argument is the inverse of whether a kernel driver is installed.
    st->device = hxusb_create_usb(!kernel);
    if (st->device == nullptr) {
        delete st;
        return vErrResource;
    }
    char serial[9];
    // The serial number becomes eight uppercase hex digits, for example 0x1A2B gives "00001A2B".
    // The ninth byte holds the terminator.
    snprintf(serial, sizeof serial, "%08X", serialNumber);
    vErr err = hxusb_open_helixport_device(st->device, serial);
    vStream* s = nullptr;
    if (err == vErrNone) {
        s = vStream_Create(usbGet, usbPut, usbWrite, usbDelete, st);
        if (s == nullptr) {
            // The device was opened but no stream was made, so it is closed here before the shared
            // cleanup below.
            hxusb_close_helixport_device(st->device);
            err = vErrMemory;
        }
    }
    if (err != vErrNone) {
        hxusb_destroy(&st->device);
        delete st;
        return err;
    }
    *stream = s;
    return vErrNone;
}
