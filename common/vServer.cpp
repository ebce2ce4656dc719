// The link server: a ZeroMQ broker over one shared link (see vServer.h). This file holds the server
// record's life (create, start, stop), the frames shared by its parts and the link side (the
// streaming filter); the parts and how their threads meet are described in vServerInternal.h.

#include "common/vServer.h"

#include <string.h>

#include "common/vLink.h"
#include "common/vLinkManagerInternal.h"
#include "common/vNetInternal.h"
#include "common/vProtocol.h"
#include "common/vServerInternal.h"
#include "common/vUEI.h"

namespace helixport::server {

namespace {
constexpr int kFrameMin = 2;
}  // namespace

/// The packet in a frame; null when the frame is not 2 to 30 bytes of one wire frame.
vPacket* sFrameToPacket(zframe_t* frame) {
    const size_t size = zframe_size(frame);
    if (size < kFrameMin || size > kFrameMax) return nullptr;
    const uint8_t* data = zframe_data(frame);
    if (data[1] != size - 2) return nullptr;
    return vPacket_CreateWithData(data[0], data[1], data + 2);
}

zframe_t* sPacketToFrame(const vPacket* p) {
    uint8_t wire[kFrameMax];
    wire[0] = p->address;
    wire[1] = p->dataSize;
    memcpy(wire + 2, p->data, p->dataSize);
    return zframe_new(wire, p->dataSize + 2u);
}

/// An intermediate chunk of a byte-array write: no answer comes for it.
bool sIsIntermediateChunk(const vPacket* p) {
    return vUEI_isUEIPayload(p) && p->dataSize >= 3 && vUEI_getBytesFullPacket(p) &&
           (p->data[p->dataSize - 1] & 0x80) != 0;
}

/// One rule for both sides: the broker awaits an answer for exactly the packets the sync worker
/// waits on the module for, so the awaiting list and the answers never drift apart.
bool sNeedsAnswer(const vPacket* p) {
    return p->address != HELIXPORT_FORCE_ROUTE && !sIsIntermediateChunk(p);
}

void sDropAnnouncements(vServer* server) {
    for (zframe_t*& f : server->announcements) zframe_destroy(&f);
    server->announcements.clear();
}

}  // namespace helixport::server

namespace {

using namespace helixport::server;

/// The link's user packet filter: stream packets go to the stream buffer (consumed), a loader
/// announcement to the broker (consumed, unless the sync worker awaits a LOAD's answer), everything
/// else passes; a heartbeat or a full buffer sends the buffer to the broker.
uint8_t sStreamingPacketFilter(const vPacket* p, void* ref) {
    auto* server = static_cast<vServer*>(ref);
    if (vServer_IsLoaderAnnouncement(p) && !server->loadPending.load()) {
        zframe_t* frame = sPacketToFrame(p);
        if (zframe_send(&frame, server->streamConnected, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
        return 1;
    }
    uint8_t consumed = 0;
    if (vUEI_isStreamPacket(p) && server->streamFill + p->dataSize + 2u <= sizeof server->streamBuffer) {
        server->streamBuffer[server->streamFill++] = p->address;
        server->streamBuffer[server->streamFill++] = p->dataSize;
        memcpy(server->streamBuffer + server->streamFill, p->data, p->dataSize);
        server->streamFill = static_cast<uint16_t>(server->streamFill + p->dataSize);
        consumed = 1;
    }
    const bool flush = (p->dataSize == 2 && p->data[0] == 0) || server->streamFill >= vSERVER_STREAM_FLUSH;
    if (flush && server->streamFill > 0) {
        zframe_t* frame = zframe_new(server->streamBuffer, server->streamFill);
        if (zframe_send(&frame, server->streamConnected, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
        server->streamFill = 0;
    }
    return consumed;
}

/// Drains the link's queue at the start; a loader announcement in it is kept for the owner.
uint8_t sDrainKeepingAnnouncements(const vPacket* p, void* ref) {
    if (vServer_IsLoaderAnnouncement(p)) {
        auto* server = static_cast<vServer*>(ref);
        if (server->announcements.size() < kKeptAnnouncements)
            server->announcements.push_back(sPacketToFrame(p));
    }
    return 1;
}

/// The actors first (the sync-commands worker, the broker, discovery, authentication), then the
/// sockets they used.
void sStopActorsAndSockets(vServer* server) {
    zactor_destroy(&server->syncCommands);
    zactor_destroy(&server->broker);
    zactor_destroy(&server->discovery);
    zactor_destroy(&server->auth);
    zsock_destroy(&server->router);
    zsock_destroy(&server->syncBound);
    zsock_destroy(&server->syncConnected);
    zsock_destroy(&server->streamBound);
    zsock_destroy(&server->streamConnected);
    sDropAnnouncements(server);  // kept by a start whose broker never ran
}

}  // namespace

using namespace helixport::server;

extern "C" {

vServer* vServer_Create(uint32_t linkId, uint32_t interfaceAddress, uint8_t localOnly) {
    helixport::link::EntryRef entry = helixport::link::sLookupEntryByID(linkId);
    if (!entry) return nullptr;
    auto* server = new (std::nothrow) vServer;
    if (server == nullptr) return nullptr;
    server->linkId = linkId;
    server->serialNumber = entry->identifier;
    server->localOnly = localOnly ? 1 : 0;
    server->interfaceAddress = interfaceAddress == 0 ? kLoopback : interfaceAddress;
    return server;
}

vErr vServer_Start(vServer* server) {
    if (server == nullptr) return vErrParam;
    if (server->started) return vErrNone;
    vNet_InitCzmq();
    server->router = zsock_new(ZMQ_ROUTER);
    bool ok = server->router != nullptr &&
              vNet_MakeLoopbackPair(&server->syncBound, &server->syncConnected, -1) &&
              vNet_MakeLoopbackPair(&server->streamBound, &server->streamConnected, -1) &&
              sConfigureInterface(server) && sBindFrontend(server);
    // The filter first (what it passes to the broker waits on the stream pair until the broker runs),
    // then what the link holds already: dropped, but for a loader announcement, which the broker gets.
    const bool filtered =
        ok && vLink_InstallUserPacketFilter(server->linkId, sStreamingPacketFilter, server) == vErrNone;
    if (filtered) vLink_DrainPackets(server->linkId, sDrainKeepingAnnouncements, server);
    ok = filtered;
    if (ok) {
        server->broker = zactor_new(sBrokerActor, server);
        server->syncCommands = server->broker != nullptr ? zactor_new(sSyncCommandsActor, server) : nullptr;
        ok = server->syncCommands != nullptr;
    }
    if (!ok) {
        if (filtered) vLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
        sStopActorsAndSockets(server);
        return vErrResource;
    }
    server->started = true;
    return vErrNone;
}

vErr vServer_Destroy(vServer** server) {
    if (server == nullptr || *server == nullptr) return vErrParam;
    vServer* s = *server;
    if (s->started) vLink_InstallUserPacketFilter(s->linkId, nullptr, nullptr);
    sStopActorsAndSockets(s);
    zcert_destroy(&s->curveCert);
    zcertstore_destroy(&s->curveClients);
    delete s;
    *server = nullptr;
    return vErrNone;
}

vErr vServer_GetPort(const vServer* server, uint16_t* port) {
    if (server == nullptr || port == nullptr) return vErrParam;
    *port = server->frontPort;
    return vErrNone;
}

vErr vServer_GetInterface(const vServer* server, uint32_t* address) {
    if (server == nullptr || address == nullptr) return vErrParam;
    *address = server->interfaceAddress;
    return vErrNone;
}

vErr vServer_SetModuleAddress(vServer* server, uint8_t address) {
    if (server == nullptr) return vErrParam;
    server->moduleAddress.store(address);
    return vErrNone;
}

vErr vServer_SetModel(vServer* server, uint8_t model) {
    if (server == nullptr) return vErrParam;
    server->model.store(model);
    return vErrNone;
}

int vServer_GetPoolCount(const vServer* server) {
    return server == nullptr ? -1 : server->poolCount.load();
}

vErr vServer_FlushFIFO(vServer* server) {
    if (server == nullptr || server->broker == nullptr) return vErrParam;
    return zsock_signal(server->broker, kFlushSignal) == 0 ? vErrNone : vErrIO;
}

bool vServer_IsLoaderAnnouncement(const vPacket* p) {
    return p != nullptr && p->dataSize >= 2 && p->data[0] == HELIXPORT_UPGRADE_COMMAND &&
           p->data[1] == HELIXPORT_UPGRADE_LOAD;
}

}  // extern "C"
