#pragma once
/// The object API's connection to one module: a link id of the link engine together with the
/// module's link specifier and its network configuration.

#include <stdint.h>

#include <memory>

#include "common/linkSpec.h"
#include "common/vError.h"
#include "common/vLink.h"
#include "common/vUEI.h"

namespace Veltrane::Helixport {

/// A link's network configuration (link server and broker paths).
struct vEtherConfig {
    uint8_t enabled = 1;    ///< reach USB modules through the link server; allow linkTypeVEther links
    uint8_t fallback = 1;   ///< when discovery on USB or the network fails, try the other
    uint8_t localOnly = 1;  ///< the link server serves on 127.0.0.1 only
    uint32_t port = 0;      ///< the server port (filled in by the server)
    uint32_t networkInterface = 0x0100007Fu;  ///< IPv4, network order (127.0.0.1 by default)
};

/// Time-outs of the replies the object API waits for.
constexpr uint32_t kUEIReplyTimeoutMS = 1000;
constexpr uint32_t kStoreSlotOpenTimeoutMS = 3000;

class Link {
  public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /// Connects by the stored specifier. vErrConnection (a link id is held, or the link did not come
    /// up), vErrConfiguration (no specifier; broker path disabled), vErrMode (unknown type), vErrBusy.
    vErr connect();
    /// Finds the module (by serial number, or the first of this model when serialNumber is 0; any model
    /// for model 0) on that transport and connects; with `fallback` set, tries the other of USB and the
    /// network when that fails. vErrNotFound, or connect()'s result.
    vErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    /// Shares the link id of another connected link. vErrInitialization when it holds none.
    vErr connectThroughLinkModule(Link& other);
    /// A link id is held and its link is running.
    bool isConnected() const;
    /// Waits up to ms for the link to stop running (woken by the engine's status change, no polling);
    /// true when it is not connected (at once without a link id), false when it still runs.
    bool awaitDisconnect(uint32_t ms) const;
    /// The link status; linkStatusError without a link id.
    linkStatus getStatus() const;
    /// Releases the held link id (one use). vErrNone.
    vErr disconnect();
    /// Resets the engine link (new stream, threads restarted). vErrNone.
    vErr reset();
    /// Asks the module for its address. vErrNotReady when not connected or no answer (address 0).
    vErr getModuleAddress(uint8_t* address);
    /// The held link id (0 when not connected).
    uint32_t getLinkId() const;

    /// Queues a UEI request (value by u.type; byte arrays in chunks). vErrConnection, vErrPacket (bad
    /// module address), vErrResource, or the first queueing error.
    vErr sendUEI(const uei& u);
    vErr sendUEI(const uei& u, uint8_t subindex);
    /// Waits 1000 ms for the reply matching module, command, option (exactly) and the index in bits
    /// 0-4 of specifier, and reads it into *out. The module's code for an error reply; vErrTimeout,
    /// vErrConnection, vErrPacket.
    vErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* out);
    /// Removes queued replies matching module, command, option and index; returns how many.
    uint32_t dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);
    /// Receives a byte-array value into u.v.bytes (chunks in order, each awaited 1000 ms). vErrMemory
    /// when a chunk would overflow the capacity; the module's code for an error reply; vErrTimeout.
    vErr receiveUEIBytes(uei* u);
    /// Streamed value of an entity option; vErrNotFound unless a stream was enabled (none is).
    vErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint32_t* value);

    /// Queues the payload [command, data...]. vErrConnection, vErrParam (length above 27), vErrPacket.
    vErr sendPacket(uint8_t address, uint8_t command, uint32_t length, const uint8_t* data);
    /// Waits 1000 ms for the first packet whose payload starts with the *length bytes of pattern; copies
    /// its payload to data (28 bytes room) and sets *length. vErrConnection, vErrPacket, vErrParam,
    /// vErrTimeout.
    vErr receivePacket(uint8_t address, const uint8_t* pattern, uint32_t* length, uint8_t* data);
    /// The same with a time-out of its own.
    vErr receivePacket(uint8_t address, const uint8_t* pattern, uint32_t* length, uint8_t* data,
                       uint32_t msTimeout);

    /// Store slots (command 4) of the module at address.
    vErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint32_t* size);
    vErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint32_t* capacity);
    /// Writes length bytes into the slot. vErrMedia (not opened), vErrIO (a chunk's sum differs or the
    /// close reply is malformed), vErrTimeout, the module's error code, vErrConnection.
    vErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, uint32_t length);
    /// Reads the slot into buffer. vErrOverrun when it holds more than capacity (the first capacity
    /// bytes are delivered), vErrUnknown (malformed reply) and the errors of loadStoreSlot.
    vErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, uint32_t capacity,
                         uint32_t* received);

    const char* getName() const;
    vErr getLinkSpecifier(linkSpec* spec) const;
    vErr setLinkSpecifier(const linkSpec& spec);
    vErr getConfig(vEtherConfig* config) const;
    /// vErrPermission while connected.
    vErr setConfig(const vEtherConfig& config);

    /// Logs every packet of the link to fileName. vErrConfiguration without a link id; vErrResource.
    vErr enablePacketLog(const char* fileName);
    vErr disablePacketLog();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Veltrane::Helixport
