#pragma once
/// Entities: the addressable functions of a module. An EntityClass is bound to a module, an entity
/// class (the command byte) and an index, and gets, sets and calls UEI options on it.

#include <stdint.h>

#include <memory>

#include "common/vError.h"

namespace Veltrane::Helixport {

class Module;
class Link;

class EntityClass {
  public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    /// Binds the entity to module, command and index.
    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // Every operation below returns vErrResource when the entity has no module or the module no link,
    // vErrConnection when not connected, vErrTimeout when no reply came within 1000 ms, and the
    // module's own code for an error reply.

    /// Get requests; vErrParam for a null output.
    vErr getUEI8(uint8_t option, uint8_t* value);
    vErr getUEI16(uint8_t option, uint16_t* value);
    vErr getUEI32(uint8_t option, uint32_t* value);
    vErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    vErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    vErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    /// Set requests, acknowledged by the module.
    vErr setUEI8(uint8_t option, uint8_t value);
    vErr setUEI16(uint8_t option, uint16_t value);
    vErr setUEI32(uint8_t option, uint32_t value);
    vErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    vErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    vErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    /// A set without a value.
    vErr callUEI(uint8_t option);
    /// Sends a byte array (at most 3072 bytes) in chunks and awaits the acknowledgement.
    vErr setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length);
    /// Receives a byte array. vErrParam (null buffer or received, zero capacity), vErrMemory (overflow).
    vErr getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t capacity, uint32_t* received);
    /// Waits for a 32-bit reply to a request sent earlier (1000 ms; timeout is not used).
    vErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeout);
    /// Drops queued replies for this option.
    vErr drainUEI(uint8_t option);
    /// Raw packets to and from this entity's module.
    vErr sendPacket(uint8_t command, uint32_t length, const uint8_t* data);
    vErr receivePacket(const uint8_t* pattern, uint32_t* length, uint8_t* data);

  protected:
    Module* module() const;
    Link* link() const;
    uint8_t command() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Veltrane::Helixport
