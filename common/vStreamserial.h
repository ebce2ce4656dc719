#pragma once
/// The serial-port stream (termios): links over a serial port and the ROM bootloaders' serial ISP.

#include <stdint.h>

#include "common/vStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Baud indexes of vStream_CreateSerial; any other index opens the port with speed 0.
enum vSerialBaudIndex {
    vSerialBaud2400 = 0,
    vSerialBaud4800 = 1,
    vSerialBaud9600 = 2,
    vSerialBaud19200 = 3,
    vSerialBaud38400 = 4,
    vSerialBaud57600 = 5,
    vSerialBaud115200 = 6,
    vSerialBaud230400 = 7,
};

/// The baud index of a rate (2400 .. 230400), or -1 for any other rate.
int vStream_SerialBaudIndex(uint32_t baudRate);

/// Opens the serial port at `path` raw, with the speed of `baudIndex`, parity when `parity` is set,
/// 8 data bits (`dataBits` 0) or 7 (1), one stop bit (`stopBits` 0) or two (1). The stream's get
/// waits up to 100 ms for a byte before answering vErrNotReady. vErrResource for bad arguments;
/// then vErrNotFound, vErrPermission or vErrIO from opening the port.
vErr vStream_CreateSerial(const char* path, int baudIndex, int parity, int dataBits, int stopBits,
                          vStream** stream);

#ifdef __cplusplus
}
#endif
