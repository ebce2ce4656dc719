/*
 * Wraps a numeric vLink id and turns typed requests into packets. Requests are put on the link,
 * and replies are taken with vLink_AwaitFirst and a filter that matches address, command, option
 * and index, a chunk sequence, a byte prefix or a store-slot operation. Impl holds the id, the
 * configuration and spec that connect reads, and the packet logger. connect creates a link for the
 * spec's type, waits for it to run and destroys it if it does not. discoverAndConnect looks up a
 * spec first and can fall back between USB and VEther. Store slot transfers open a handle, move
 * 25-byte chunks that each have a reply, and close the handle even after a failure.
 */
#include "common/Link.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "common/discover.h"
#include "common/vLogger.h"
#include "common/vProtocol.h"
#include "common/vTime.h"

namespace Veltrane::Helixport {

namespace {

constexpr uint32_t kWaitForLinkMS = 2000;  // 200 polls of 10 ms
constexpr uint8_t kStoreSlotCommand = 4;
constexpr uint8_t kStoreOpCapacity = 1;
constexpr uint8_t kStoreOpSize = 2;
constexpr uint8_t kStoreOpOpenRead = 3;
constexpr uint8_t kStoreOpOpenWrite = 4;
constexpr uint8_t kStoreOpRead = 6;
constexpr uint8_t kStoreOpWrite = 7;
constexpr uint8_t kStoreOpClose = 8;
constexpr uint8_t kStoreOpError = 0x80;
constexpr uint32_t kStoreChunk = 25;
constexpr uint32_t kMaxBytesChunks = 128;

// Module addresses are even and non-zero: 2 passes, while 0 and 3 fail. Sends and receives check
// this first and answer vErrPacket.
bool sValidModuleAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

struct UEIMatch {
    uint8_t module, command, option, index;
};

uint8_t sUEIFilter(const vPacket* p, void* ref) {
    const auto* m = static_cast<const UEIMatch*>(ref);
    // Bytes 0 to 2 are read only after the size check. The index is compared after masking, so the
    // request and error flags in byte 2 do not affect the match.
    return p->address == m->module && p->dataSize >= 3 && p->data[0] == m->command &&
           p->data[1] == m->option && (p->data[2] & vUEI_INDEX_MASK) == m->index;
}

struct ChunkMatch {
    UEIMatch uei;
    uint8_t chunk;
};

uint8_t sChunkFilter(const vPacket* p, void* ref) {
    const auto* m = static_cast<const ChunkMatch*>(ref);
    if (!sUEIFilter(p, const_cast<UEIMatch*>(&m->uei))) return 0;
    // An error reply for the same option is taken whatever its sequence, so the transfer ends with
    // its code instead of timing out. Chunks with any other sequence stay queued.
    if (p->data[2] & vUEI_SPECIFIER_ERROR) return 1;
    return p->dataSize >= 4 && vUEI_getBytesSequence(p) == m->chunk;
}

struct PatternMatch {
    const uint8_t* pattern;
    uint32_t length;
};

uint8_t sPatternFilter(const vPacket* p, void* ref) {
    const auto* m = static_cast<const PatternMatch*>(ref);
    // Compares only the first length data bytes, so a length of 0 matches every packet.
    return p->dataSize >= m->length && memcmp(p->data, m->pattern, m->length) == 0;
}

uint8_t sAddressAnswerFilter(const vPacket* p, void*) {
    // The answer to the address query is an empty packet; its sender's address is the module
    // address.
    return p->dataSize == 0 && sValidModuleAddress(p->address);
}

struct SlotMatch {
    uint8_t address, op, storeOrHandle;
    int slot;  ///< -1 for chunk and close replies
};

uint8_t sSlotFilter(const vPacket* p, void* ref) {
    const auto* m = static_cast<const SlotMatch*>(ref);
    // Chunk and close replies are taken from three bytes on, so that a short one is an error at once
    // rather than a time-out.
    return p->address == m->address && p->dataSize >= (m->slot < 0 ? 3 : 4) &&
           p->data[0] == kStoreSlotCommand && (p->data[1] & ~kStoreOpError) == m->op &&
           p->data[2] == m->storeOrHandle && (m->slot < 0 || p->data[3] == m->slot);
}

/// The module's code from an error reply whose code sits at `offset`; a missing code or code 0 is
/// still an error.
vErr sSlotError(const vPacket* reply, uint32_t offset) {
    // For example, an open error reply of 4 data bytes has no byte at offset 4, so it reports
    // vErrUnknown.
    const uint8_t code = reply->dataSize > offset ? reply->data[offset] : 0;
    return code != vErrNone ? static_cast<vErr>(code) : static_cast<vErr>(vErrUnknown);
}

/// The packet log pump: one record per call, or a short sleep when the log is empty.
void sPacketLogProcedure(vFile file, void* ref) {
    // ref points at Impl::loggerLinkId, which is set once when the logger is created.
    const uint32_t id = *static_cast<const uint32_t*>(ref);
    uint8_t direction = 0;
    uint8_t bytes[256];
    uint32_t length = sizeof bytes;
    if (vLink_PacketDebug_Read(id, &direction, &length, bytes) != vErrNone) {
        vTime_MSSleep(5);
        return;
    }
    // Outgoing records are marked >, incoming ones <, and text records get no mark and are printed
    // as characters rather than hex.
    vFile_Printf(file, "%u %s ", length,
                 direction == vLINK_LOG_OUTGOING   ? ">"
                 : direction == vLINK_LOG_INCOMING ? "<"
                                                   : "");
    for (uint32_t i = 0; i < length; ++i) {
        if (direction == vLINK_LOG_TEXT)
            vFile_Printf(file, "%c", bytes[i]);
        else
            vFile_Printf(file, "0x%X ", bytes[i]);
    }
    vFile_Printf(file, "\r\n");
}

}  // namespace

struct Link::Impl {
    Link* owner = nullptr;
    uint32_t linkId = 0;
    vLogger logger = nullptr;
    uint32_t loggerLinkId = 0;  ///< the id the logger reads (kept stable while it runs)
    vEtherConfig config;
    std::string name;
    linkSpec* spec = nullptr;

    bool connected() const { return linkId != 0 && vLink_GetStatus(linkId) == linkStatusRunning; }

    /// Connected, or resynchronising and running again within msWait: a request made while the link
    /// finds its packet boundaries again waits for that instead of failing at once.
    bool usable(uint32_t msWait = kUEIReplyTimeoutMS) const {
        // A link that was never created, or was destroyed, has id 0.
        if (linkId == 0) return false;
        const linkStatus status = vLink_GetStatus(linkId);
        if (status == linkStatusRunning) return true;
        return status == linkStatusSyncing &&
               vLink_AwaitStatus(linkId, linkStatusRunning, msWait) == vErrNone;
    }

    /// Waits for a fresh link to run; the link status decides what a failure reports.
    vErr waitForLink(uint32_t msLimit) const {
        // Stopped, starting and syncing links may still come up and are waited for. Stopping gives
        // vErrBusy, and any status not listed gives vErrDuplicate.
        switch (vLink_GetStatus(linkId)) {
            case linkStatusRunning:
                return vErrNone;
            case linkStatusStopped:
            case linkStatusStarting:
            case linkStatusSyncing:
                return vLink_AwaitStatus(linkId, linkStatusRunning, msLimit) == vErrNone ? vErrNone
                                                                                         : vErrConnection;
            case linkStatusStopping:
                return vErrBusy;
            case linkStatusInvalid:
            case linkStatusIOError:
            case linkStatusError:
                return vErrConnection;
            default:
                return vErrDuplicate;
        }
    }

    /// Sends a store request [op, store or handle, ...] and waits up to msTimeout for its reply, the
    /// one that repeats the request's first two bytes (and `slot`, unless -1); *reply is nullptr
    /// when none came.
    vErr slotRequest(uint8_t address, const uint8_t* request, uint32_t length, int slot, uint32_t msTimeout,
                     vPacket** reply) {
        *reply = nullptr;
        // The reply is matched on the request's first two bytes, op and store or handle; the
        // caller destroys it.
        const vErr err = owner->sendPacket(address, kStoreSlotCommand, length, request);
        if (err != vErrNone) return err;
        SlotMatch match{address, request[0], request[1], slot};
        *reply = vLink_AwaitFirst(linkId, sSlotFilter, &match, msTimeout);
        return vErrNone;
    }

    /// Opens the slot; *handle is valid on vErrNone.
    vErr openSlot(uint8_t address, uint8_t mode, uint8_t store, uint8_t slot, uint8_t* handle) {
        const uint8_t request[3] = {mode, store, slot};
        vPacket* reply = nullptr;
        vErr err = slotRequest(address, request, 3, slot, kStoreSlotOpenTimeoutMS, &reply);
        if (err != vErrNone) return err;
        if (reply == nullptr) return vErrMedia;
        // In an open reply the error code and the handle both sit at byte 4, after op, store and
        // slot; a handle of 255 is refused as vErrMedia.
        if (reply->data[1] & kStoreOpError) {
            err = sSlotError(reply, 4);
        } else if (reply->dataSize < 5 || reply->data[4] > 254) {
            err = vErrMedia;
        } else {
            *handle = reply->data[4];
        }
        vPacket_Destroy(&reply);
        return err;
    }

    vErr closeSlot(uint8_t address, uint8_t handle) {
        const uint8_t request[2] = {kStoreOpClose, handle};
        vPacket* reply = nullptr;
        // Close replies carry no slot, so slot -1 makes the filter skip byte 3.
        vErr err = slotRequest(address, request, 2, -1, kUEIReplyTimeoutMS, &reply);
        if (err != vErrNone) return err;
        if (reply == nullptr) return vErrTimeout;
        if (reply->data[1] & kStoreOpError)
            err = sSlotError(reply, 3);
        else if (reply->dataSize != 4)
            err = vErrIO;
        vPacket_Destroy(&reply);
        return err;
    }

    /// Capacity or size: a 16-bit value in a 6-byte reply.
    vErr slotValue(uint8_t address, uint8_t op, uint8_t store, uint8_t slot, uint32_t* value) {
        // The link is checked before the output pointer, so a dead link reports vErrConnection
        // even for a null pointer.
        if (!usable()) return vErrConnection;
        if (value == nullptr) return vErrParam;
        const uint8_t request[3] = {op, store, slot};
        vPacket* reply = nullptr;
        vErr err = slotRequest(address, request, 3, slot, kUEIReplyTimeoutMS, &reply);
        if (err != vErrNone) return err;
        if (reply == nullptr) return vErrTimeout;
        if (reply->data[1] & kStoreOpError)
            err = sSlotError(reply, 4);
        else if (reply->dataSize != 6)
            err = vErrUnknown;
        else
            *value = vUEI_RetrieveShort(&reply->data[4]);
        vPacket_Destroy(&reply);
        return err;
    }

    /// Sends one store chunk [op, handle, data...] and takes its reply, of at least 4 bytes. On vErrNone
    /// *reply is the caller's to destroy; on any error it is nullptr.
    vErr slotChunk(uint8_t address, uint8_t op, uint8_t handle, const uint8_t* data, uint32_t length,
                   vPacket** reply) {
        // The buffer holds 2 + kStoreChunk bytes, so callers pass at most 25 data bytes per chunk.
        uint8_t request[2 + kStoreChunk] = {op, handle};
        if (length > 0) memcpy(&request[2], data, length);
        vErr err = slotRequest(address, request, 2 + length, -1, kUEIReplyTimeoutMS, reply);
        if (err != vErrNone) return err;
        if (*reply == nullptr) return vErrTimeout;
        if ((*reply)->data[1] & kStoreOpError)
            err = sSlotError(*reply, 3);
        else if ((*reply)->dataSize < 4)
            err = vErrUnknown;
        // Destroyed on error, so a caller only frees the reply after vErrNone.
        if (err != vErrNone) vPacket_Destroy(reply);
        return err;
    }

    vErr findAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
};

Link::Link(const char* name) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->name = name != nullptr ? name : "";
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    setLinkSpecifier(spec);
}

// The logger is stopped before the link id is destroyed, because it reads packets by that id.
Link::~Link() {
    disablePacketLog();
    if (impl_->linkId != 0) vLink_Destroy(&impl_->linkId);
    vLinkSpec_Destroy(&impl_->spec);
}

const char* Link::getName() const {
    return impl_->name.c_str();
}
uint32_t Link::getLinkId() const {
    return impl_->linkId;
}
bool Link::isConnected() const {
    return impl_->connected();
}

bool Link::awaitDisconnect(uint32_t ms) const {
    // Waits up to ms for the status to leave running, then reports the current state.
    if (impl_->linkId != 0) vLink_AwaitStatusChange(impl_->linkId, linkStatusRunning, ms);
    return !isConnected();
}

linkStatus Link::getStatus() const {
    // With no link, the status is linkStatusError rather than a vLink query.
    return impl_->linkId == 0 ? linkStatusError : vLink_GetStatus(impl_->linkId);
}

vErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr || impl_->spec == nullptr) return vErrParam;
    *spec = *impl_->spec;
    return vErrNone;
}

vErr Link::setLinkSpecifier(const linkSpec& spec) {
    // The copy is made before the old spec is destroyed, so a failed copy leaves the old spec in
    // place.
    linkSpec* copy = vLinkSpec_Copy(&spec);
    if (copy == nullptr) return vErrMemory;
    vLinkSpec_Destroy(&impl_->spec);
    impl_->spec = copy;
    return vErrNone;
}

vErr Link::getConfig(vEtherConfig* config) const {
    if (config == nullptr) return vErrParam;
    *config = impl_->config;
    return vErrNone;
}

vErr Link::setConfig(const vEtherConfig& config) {
    // The configuration can only change while disconnected, because connect reads it when the link
    // is created.
    if (isConnected()) return vErrPermission;
    impl_->config = config;
    return vErrNone;
}

vErr Link::connect() {
    // Creating a second link over a live one is refused; disconnect first.
    if (impl_->linkId != 0) return vErrConnection;
    const linkSpec* spec = impl_->spec;
    if (spec == nullptr) return vErrConfiguration;
    vEtherConfig& config = impl_->config;
    uint32_t id = 0;
    vErr why = vErrNone;
    switch (spec->type) {
        case linkTypeUSB:
            // For USB, an enabled configuration creates a server on its interface and port;
            // otherwise a direct USB link reports into why why creation failed.
            id = config.enabled ? vLink_CreateServer(spec->serialNumber, &config.networkInterface,
                                                     &config.port, config.localOnly)
                                : vLink_CreateUSBReporting(spec->serialNumber, &why);
            break;
        case linkTypeTCPIP:
            id = vLink_CreateTCPIP(spec->ipAddress, spec->ipPort);
            break;
        case linkTypeSerial:
            id = vLink_CreateSerial(spec->serialNumber, spec->portName, spec->baudRate);
            break;
        case linkTypeVEther:
            if (!config.enabled) return vErrConfiguration;
            // The check above makes this link's id 0 here, so the client gets no parent link.
            id = vLink_CreateClient(spec->ipAddress, spec->ipPort, impl_->linkId);
            break;
        default:
            return vErrMode;
    }
    // A module that another process holds is told apart: the user can do something about it.
    if (id == 0) return why == vErrBusy ? vErrBusy : vErrConnection;
    impl_->linkId = id;
    const vErr err = impl_->waitForLink(kWaitForLinkMS);
    // A link that never came up is released, so that a later connect can try afresh.
    if (err != vErrNone) vLink_Destroy(&impl_->linkId);
    return err;
}

vErr Link::connectThroughLinkModule(Link& other) {
    if (other.impl_->linkId == 0) return vErrInitialization;
    if (impl_->linkId != 0) return vErrConnection;
    // Address and port are 0 because the client runs over the other link's id; the other link must
    // already be connected.
    const uint32_t id = vLink_CreateClient(0, 0, other.impl_->linkId);
    if (id == 0) return vErrConnection;
    impl_->linkId = id;
    const vErr err = impl_->waitForLink(kWaitForLinkMS);
    if (err != vErrNone) vLink_Destroy(&impl_->linkId);
    return err;
}

namespace {
struct EnumerateRef {
    uint8_t model;
    linkSpec* found;
};

bool sFirstOfModel(const linkSpec* spec, uint8_t* counted, void* ref) {
    auto* r = static_cast<EnumerateRef*>(ref);
    // Returning false stops the enumeration at the first match; a model of 0 accepts any module.
    if (r->model != 0 && spec->model != r->model) return true;
    r->found = vLinkSpec_Copy(spec);
    *counted = 1;
    return false;
}
}  // namespace

vErr Link::Impl::findAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    char networkInterface[INET_ADDRSTRLEN] = "";
    const in_addr address{config.networkInterface};
    inet_ntop(AF_INET, &address, networkInterface, sizeof networkInterface);
    linkSpec* found = nullptr;
    if (serialNumber != 0) {
        found = vDiscovery_FindModule(type, serialNumber, networkInterface);
    } else {
        EnumerateRef ref{model, nullptr};
        vDiscovery_EnumerateModules(type, sFirstOfModel, &ref, networkInterface);
        found = ref.found;
    }
    if (found == nullptr) return vErrNotFound;
    // The found spec replaces the stored one before connecting and stays even if the connect
    // fails.
    vLinkSpec_Destroy(&spec);
    spec = found;
    return owner->connect();
}

vErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    vErr err = impl_->findAndConnect(type, serialNumber, model);
    // For example, a USB lookup that fails with vErrNotFound while fallback is set tries VEther
    // with the same serial and model, and the second attempt's result is returned.
    const bool retry = err == vErrConnection || err == vErrNotFound || err == vErrInitialization;
    if (retry && impl_->config.fallback && (type == linkTypeUSB || type == linkTypeVEther)) {
        err = impl_->findAndConnect(type == linkTypeUSB ? linkTypeVEther : linkTypeUSB, serialNumber, model);
    }
    return err;
}

vErr Link::disconnect() {
    disablePacketLog();
    // Always vErrNone, whether or not a link existed.
    if (impl_->linkId != 0) vLink_Destroy(&impl_->linkId);
    return vErrNone;
}

vErr Link::reset() {
    if (impl_->linkId != 0) vLink_Reset(impl_->linkId);
    return vErrNone;
}

vErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) return vErrParam;
    *address = 0;
    if (!isConnected()) return vErrNotReady;
    // The query is an empty packet to HELIXPORT_ADDRESS_QUERY; on any failure *address stays 0 and
    // the result is vErrNotReady.
    vPacket* query = vPacket_CreateWithData(HELIXPORT_ADDRESS_QUERY, 0, reinterpret_cast<const uint8_t*>(""));
    if (query == nullptr) return vErrResource;
    const vErr err = vLink_PutPacket(impl_->linkId, query);
    vPacket_Destroy(&query);
    if (err != vErrNone) return vErrNotReady;
    vPacket* answer = vLink_AwaitFirst(impl_->linkId, sAddressAnswerFilter, nullptr, kUEIReplyTimeoutMS);
    if (answer == nullptr) return vErrNotReady;
    *address = answer->address;
    vPacket_Destroy(&answer);
    return vErrNone;
}

namespace {
vErr sSendUEI(uint32_t linkId, bool connected, const uei& u, int subindex) {
    if (!connected) return vErrConnection;
    if (!sValidModuleAddress(u.module)) return vErrPacket;
    // Byte arrays go out as consecutive chunk packets; the first put that fails stops the loop and
    // leaves the rest unsent.
    if (u.type == ueiTypeBytes) {
        const uint32_t length = u.v.bytes.capacity;
        const uint32_t chunks = vUEI_BytesChunkCount(length);
        if (chunks == 0) return vErrSize;
        for (uint32_t i = 0; i < chunks; ++i) {
            vPacket* p = vUEI_CreateBytesChunk(&u, u.v.bytes.data, length, i);
            if (p == nullptr) return vErrResource;
            const vErr err = vLink_PutPacket(linkId, p);
            vPacket_Destroy(&p);
            if (err != vErrNone) return err;
        }
        return vErrNone;
    }
    // Only a request with GET set and SET clear is built as a get; any other is built as a set.
    vPacket* p = (u.option & vUEI_OPTION_GET) && !(u.option & vUEI_OPTION_SET)
                     ? vUEI_CreateGetRequest(&u, subindex)
                     : vUEI_CreateSetRequest(&u, subindex);
    if (p == nullptr) return vErrResource;
    const vErr err = vLink_PutPacket(linkId, p);
    vPacket_Destroy(&p);
    return err;
}
}  // namespace

vErr Link::sendUEI(const uei& u) {
    // usable() may wait up to the reply timeout for a syncing link before the send is refused.
    return sSendUEI(impl_->linkId, impl_->usable(), u, vUEI_NO_SUBINDEX);
}
vErr Link::sendUEI(const uei& u, uint8_t subindex) {
    return sSendUEI(impl_->linkId, impl_->usable(), u, subindex);
}

vErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* out) {
    // Only the id is checked, not the status, so replies already queued on a link that is not
    // running can still be taken.
    if (impl_->linkId == 0) return vErrConnection;
    if (!sValidModuleAddress(module)) return vErrPacket;
    if (out == nullptr) return vErrParam;
    UEIMatch match{module, command, option, static_cast<uint8_t>(specifier & vUEI_INDEX_MASK)};
    vPacket* reply = vLink_AwaitFirst(impl_->linkId, sUEIFilter, &match, kUEIReplyTimeoutMS);
    if (reply == nullptr) return vErrTimeout;
    const vErr err = vUEI_ReadReply(reply, out);
    vPacket_Destroy(&reply);
    return err;
}

uint32_t Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier) {
    if (impl_->linkId == 0) return 0;
    UEIMatch match{module, command, option, static_cast<uint8_t>(specifier & vUEI_INDEX_MASK)};
    // Returns how many queued packets were dropped, or 0 without a link.
    return vLink_DrainPackets(impl_->linkId, sUEIFilter, &match);
}

vErr Link::receiveUEIBytes(uei* u) {
    if (impl_->linkId == 0) return vErrConnection;
    if (u == nullptr || u->type != ueiTypeBytes || u->v.bytes.received == nullptr) return vErrParam;
    if (!sValidModuleAddress(u->module)) return vErrPacket;
    ChunkMatch match{{u->module, u->command, static_cast<uint8_t>(u->option & vUEI_OPTION_MASK),
                      static_cast<uint8_t>(u->specifier & vUEI_INDEX_MASK)},
                     0};
    u->v.bytes.chunk = 0;
    u->v.bytes.more = 1;
    *u->v.bytes.received = 0;
    // vUEI_AcceptBytesChunk advances the expected chunk number and clears more on the last chunk;
    // each pass waits for exactly that chunk.
    for (uint32_t chunks = 0; u->v.bytes.more; ++chunks) {
        // The sequence number has seven bits: a transfer that goes on past 128 chunks never ends.
        if (chunks == kMaxBytesChunks) return vErrOverrun;
        match.chunk = u->v.bytes.chunk;
        vPacket* chunk = vLink_AwaitFirst(impl_->linkId, sChunkFilter, &match, kUEIReplyTimeoutMS);
        if (chunk == nullptr) return vErrTimeout;
        vErr err;
        if (chunk->data[2] & vUEI_SPECIFIER_ERROR) {
            // An error chunk carries its code at byte 3; a missing or zero code becomes
            // vErrUnknown.
            err = chunk->dataSize >= 4 && chunk->data[3] != 0 ? static_cast<vErr>(chunk->data[3])
                                                              : static_cast<vErr>(vErrUnknown);
        } else {
            err = vUEI_AcceptBytesChunk(chunk, u);
        }
        vPacket_Destroy(&chunk);
        if (err != vErrNone) return err;
    }
    return vErrNone;
}

vErr Link::getStreamValue(uint8_t, uint8_t, uint8_t, uint8_t, uint32_t*) {
    // No stream is ever enabled in this system, so the stream table holds no entries.
    return vErrNotFound;
}

vErr Link::sendPacket(uint8_t address, uint8_t command, uint32_t length, const uint8_t* data) {
    if (!impl_->usable()) return vErrConnection;
    // The command takes the first data byte, so at most vPACKET_MAX_DATA - 1 bytes of data fit.
    if (length > vPACKET_MAX_DATA - 1 || (length > 0 && data == nullptr)) return vErrParam;
    if (!sValidModuleAddress(address)) return vErrPacket;
    uint8_t payload[vPACKET_MAX_DATA];
    payload[0] = command;
    if (length > 0) memcpy(&payload[1], data, length);
    vPacket* p = vPacket_CreateWithData(address, length + 1, payload);
    if (p == nullptr) return vErrResource;
    const vErr err = vLink_PutPacket(impl_->linkId, p);
    vPacket_Destroy(&p);
    return err;
}

vErr Link::receivePacket(uint8_t address, const uint8_t* pattern, uint32_t* length, uint8_t* data) {
    return receivePacket(address, pattern, length, data, kUEIReplyTimeoutMS);
}

vErr Link::receivePacket(uint8_t address, const uint8_t* pattern, uint32_t* length, uint8_t* data,
                         uint32_t msTimeout) {
    if (impl_->linkId == 0) return vErrConnection;
    if (!sValidModuleAddress(address)) return vErrPacket;
    // On entry *length is the length of the pattern to compare; on return it is the whole reply's
    // length. data must have room for a full packet's data, since all of it is copied.
    if (length == nullptr || data == nullptr || (*length > 0 && pattern == nullptr) ||
        *length > vPACKET_MAX_DATA)
        return vErrParam;
    PatternMatch match{pattern, *length};
    vPacket* p = vLink_AwaitFirst(impl_->linkId, sPatternFilter, &match, msTimeout);
    if (p == nullptr) return vErrTimeout;
    memcpy(data, p->data, p->dataSize);
    *length = p->dataSize;
    vPacket_Destroy(&p);
    return vErrNone;
}

vErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint32_t* size) {
    return impl_->slotValue(address, kStoreOpSize, store, slot, size);
}

vErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint32_t* capacity) {
    return impl_->slotValue(address, kStoreOpCapacity, store, slot, capacity);
}

vErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, uint32_t length) {
    if (!impl_->usable()) return vErrConnection;
    if (data == nullptr && length > 0) return vErrParam;
    uint8_t handle = 0;
    vErr err = impl_->openSlot(address, kStoreOpOpenWrite, store, slot, &handle);
    if (err != vErrNone) return err;
    // For example, 30 bytes go out as chunks of 25 and 5, and each chunk's reply must echo its
    // 8-bit sum at byte 3: bytes 200 and 100 give 44. An empty length only opens and closes the
    // slot.
    for (uint32_t offset = 0; offset < length && err == vErrNone;) {
        const uint32_t n = length - offset < kStoreChunk ? length - offset : kStoreChunk;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[offset + i]);
        vPacket* reply = nullptr;
        err = impl_->slotChunk(address, kStoreOpWrite, handle, data + offset, n, &reply);
        if (err == vErrNone) {
            if (reply->data[3] != sum) err = vErrIO;
            vPacket_Destroy(&reply);
        }
        offset += n;
    }
    // The slot is closed even after a failed chunk; the first error wins over the close result.
    const vErr closed = impl_->closeSlot(address, handle);
    return err != vErrNone ? err : closed;
}

vErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, uint32_t capacity,
                           uint32_t* received) {
    if (!impl_->usable()) return vErrConnection;
    if (received == nullptr || (buffer == nullptr && capacity > 0)) return vErrParam;
    *received = 0;
    uint32_t size = 0;
    vErr err = storeSlotSize(address, store, slot, &size);
    if (err != vErrNone) return err;
    uint8_t handle = 0;
    err = impl_->openSlot(address, kStoreOpOpenRead, store, slot, &handle);
    if (err != vErrNone) return err;
    // For example, size 40 and capacity 30: chunks are read until 30 bytes are copied, the last
    // one is trimmed, *received is 30 and the result is vErrOverrun.
    const uint32_t wanted = size < capacity ? size : capacity;
    uint32_t copied = 0;
    while (copied < wanted && err == vErrNone) {
        vPacket* reply = nullptr;
        err = impl_->slotChunk(address, kStoreOpRead, handle, nullptr, 0, &reply);
        if (err != vErrNone) break;
        // slotChunk guarantees at least 4 bytes, so each reply adds at least one byte and the loop
        // advances.
        uint32_t n = reply->dataSize - 3u;
        if (n > wanted - copied) n = wanted - copied;
        memcpy(buffer + copied, &reply->data[3], n);
        copied += n;
        vPacket_Destroy(&reply);
    }
    const vErr closed = impl_->closeSlot(address, handle);
    if (err == vErrNone) err = closed;
    if (err != vErrNone) return err;
    *received = copied;
    return size > capacity ? vErrOverrun : vErrNone;
}

vErr Link::enablePacketLog(const char* fileName) {
    if (impl_->linkId == 0) return vErrConfiguration;
    if (fileName == nullptr) return vErrParam;
    // Packet debugging is enabled on every call, but the logger is only created once and reads the
    // id saved in loggerLinkId.
    vErr err = vLink_PacketDebug_Enable(impl_->linkId);
    if (err != vErrNone) return err;
    if (impl_->logger == nullptr) {
        impl_->loggerLinkId = impl_->linkId;
        impl_->logger = vLogger_Create(&impl_->loggerLinkId, sPacketLogProcedure, fileName);
        if (impl_->logger == nullptr) return vErrResource;
        err = vLogger_Enable(impl_->logger);
        if (err != vErrNone) return err;
    }
    static const char kStart[] = "START";
    // A START text record marks where this logging session begins in the file.
    return vLink_PacketDebug_Write(impl_->linkId, vLINK_LOG_TEXT, sizeof kStart - 1,
                                   reinterpret_cast<const uint8_t*>(kStart));
}

vErr Link::disablePacketLog() {
    if (impl_->logger != nullptr) vLogger_Destroy(&impl_->logger);
    // Safe to call with no logger or no link, which lets the destructor and disconnect call it
    // unconditionally.
    if (impl_->linkId != 0) vLink_PacketDebug_Disable(impl_->linkId);
    return vErrNone;
}

}  // namespace Veltrane::Helixport
