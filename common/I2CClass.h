#pragma once
/// The I2C entity (command 8) of a module: writes to devices on one of its I2C buses.

#include <stdint.h>

#include "common/Entity.h"

namespace Veltrane::Helixport {

class I2CClass : public EntityClass {
  public:
    /// Binds I2C bus index of module; the bus speed starts at 0.
    void init(Module* module, uint8_t index);
    /// Speed code 0 to 3; vErrParam above.
    vErr setSpeed(uint8_t speed);
    vErr getSpeed(uint8_t* speed);
    /// Writes length (at most 23) bytes to the device at address. vErrSize, vErrPacket (short reply),
    /// the bus error the module reports, and the errors of the raw packet calls.
    vErr write(uint8_t address, uint32_t length, const uint8_t* data);

  private:
    uint8_t speed_ = 0;
};

}  // namespace Veltrane::Helixport
