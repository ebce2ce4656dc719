#pragma once
/// USB access to modules: through libusb (bulk transfers on the module's vendor interface) or,
/// when the kernel driver has bound the module, through its device node `/dev/helixport.%08X`.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_context;

typedef struct hxusbDevice hxusbDevice;

/// Life of a USB device record.
enum hxusbState {
    hxusbStateCreated = 1,
    hxusbStateClosed = 2,
    hxusbStateOpening = 3,
    hxusbStateReady = 4,
    hxusbStateFailed = 5,  ///< five consecutive I/O errors; reads and writes fail until reopened
};

/// Size of the libusb read buffer: one bulk transfer serves this many one-byte reads.
#define HXUSB_READ_BUFFER_SIZE 800
/// Largest libusb write transfer; one framed packet fits in one.
#define HXUSB_WRITE_CHUNK 50
/// Time-outs of the libusb read and write transfers.
#define HXUSB_READ_TIMEOUT_MS 1000
#define HXUSB_WRITE_TIMEOUT_MS 50

/// Creates the process-wide libusb context when there is none. vErrInitialization when libusb fails.
vErr Helixport_libusb_init(void);
/// The process-wide libusb context, or null before Helixport_libusb_init.
struct libusb_context* Helixport_libusb_context(void);
/// Ends the process-wide libusb context.
void Helixport_libusb_exit(void);

/// True for a module's vendor and product IDs: the maker's vendor, a product below 0x8000.
bool is_helixport_device(uint16_t vendorId, uint16_t productId);

/// A new closed device record using libusb (`useLibusb`) or the kernel driver; null without memory.
hxusbDevice* hxusb_create_usb(bool useLibusb);
/// Closes what the record holds, frees it and clears the pointer. vErrParam for null.
vErr hxusb_destroy(hxusbDevice** device);
/// True when the kernel driver's node for this serial number exists.
bool hxusb_is_kernel_driver_installed(uint32_t serialNumber);

/// Opens the module whose serial-number string is `serialString` ("%08X").
/// libusb: vErrNotFound, vErrConfiguration (no link interface), vErrBusy, vErrPermission,
/// vErrUnknown, vErrResource. Kernel driver: vErrBusy, vErrIO.
vErr hxusb_open_helixport_device(hxusbDevice* device, const char* serialString);
/// Writes `length` bytes. vErrConnection (closed), vErrNotReady (not open yet), vErrIO (failed
/// device), vErrWrite (bytes left unsent), vErrMode, vErrParam.
vErr hxusb_write_to_device(hxusbDevice* device, const uint8_t* buffer, uint32_t length);
/// Reads one byte. vErrNotReady when none arrived, vErrConnection, vErrIO, vErrMode, vErrParam.
/// Up to four consecutive I/O errors of the libusb path read as vErrNotReady; the fifth fails the
/// device.
vErr hxusb_get_from_device(hxusbDevice* device, uint8_t* byteOut);
/// Releases and closes the device. vErrMode (libusb record without handle), vErrCancel, vErrParam.
vErr hxusb_close_helixport_device(hxusbDevice* device);

/// The record's hxusbState, 0 for null.
int hxusb_get_state(const hxusbDevice* device);
/// True when the record uses libusb, false for the kernel driver (and for null).
bool hxusb_uses_libusb(const hxusbDevice* device);

#ifdef __cplusplus
}
#endif
