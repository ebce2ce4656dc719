/*
 * Binds an entity to command 8 and keeps the bus speed code on the host. write packs the bus
 * index, device address, length, speed and data into one raw packet. It then waits for the reply
 * that repeats the command, index and address followed by a 0 byte, and reads its status byte at
 * offset 4.
 */
#include "common/I2CClass.h"

#include <string.h>

#include "common/vPacket.h"

namespace Veltrane::Helixport {

namespace {
constexpr uint8_t kI2CCommand = 8;
constexpr uint32_t kI2CMaxWrite = 23;
}  // namespace

void I2CClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, kI2CCommand, index);
    speed_ = 0;
}

vErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > 3) return vErrParam;
    // Only stored here; it reaches the module as the fourth byte of each write request.
    speed_ = speed;
    return vErrNone;
}

vErr I2CClass::getSpeed(uint8_t* speed) {
    if (speed == nullptr) return vErrParam;
    *speed = speed_;
    return vErrNone;
}

vErr I2CClass::write(uint8_t address, uint32_t length, const uint8_t* data) {
    if (length > kI2CMaxWrite) return vErrSize;
    if (data == nullptr && length > 0) return vErrParam;
    // Request layout: bus index, device address, byte count, speed code, then the data.
    uint8_t request[4 + kI2CMaxWrite] = {getIndex(), address, static_cast<uint8_t>(length), speed_};
    if (length > 0) memcpy(&request[4], data, length);
    vErr err = sendPacket(kI2CCommand, 4 + length, request);
    if (err != vErrNone) return err;
    const uint8_t pattern[4] = {kI2CCommand, getIndex(), address, 0};
    uint8_t reply[vPACKET_MAX_DATA];
    // The pattern's length tells receivePacket how many leading bytes to compare; on return it
    // holds the reply's full length.
    uint32_t replyLength = sizeof pattern;
    err = receivePacket(pattern, &replyLength, reply);
    if (err != vErrNone) return err;
    if (replyLength < 5) return vErrPacket;
    // A clear high bit means success; otherwise the low seven bits are the code, for example 0x85
    // gives code 5.
    if (!(reply[4] & 0x80)) return vErrNone;
    // An error reply that names no error is still an error, never "a device is there".
    const vErr code = static_cast<vErr>(reply[4] & 0x7F);
    return code != vErrNone ? code : vErrUnknown;
}

}  // namespace Veltrane::Helixport
