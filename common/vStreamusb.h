#pragma once
/// The USB byte stream: a link to a module on USB, through the kernel driver's node when it exists,
/// else through libusb.

#include <stdint.h>

#include "common/vStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Opens the module with this serial number and wraps it in a stream. Sets *stream to null first.
/// vErrParam (null out-pointer, serial 0), vErrMemory, vErrResource, or the open's error.
vErr vStream_CreateUSB(uint32_t serialNumber, vStream** stream);

#ifdef __cplusplus
}
#endif
