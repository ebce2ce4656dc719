// The link server: a ZeroMQ broker over one shared link (see vServer.h).
//
// Threads and sockets. The broker actor owns the front-end ROUTER, the bound ends of the sync and
// stream pairs and (beacon discovery) the beacon actor's pipe; the sync-commands actor owns the
// connected end of the sync pair and is the only thread that sends on or waits for the shared link;
// the link's reader thread runs the streaming filter, which alone writes the stream buffer and the
// connected end of the stream pair; the multicast worker owns its two multicast sockets. They talk
// only through the loopback pairs and the actor pipes.
//
// The loader's announcement. A module that LOAD restarted into its loader drops its USB link and its
// server with it; its owner reconnects and shares it again, and the loader announces itself on the new
// link, unasked, with the LOAD answer its owner awaits. The new server neither drops it as a stray
// nor takes it for the answer of another request: the streaming filter passes it to the broker
// (unless the sync worker awaits a LOAD's answer), and the broker hands it to the server's owner, the
// first client that speaks, keeping it until then. One that came before the server started is taken
// from the link's queue at the start.

#include "common/vServer.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <atomic>
#include <list>
#include <vector>

#include "common/vLink.h"
#include "common/vLinkManagerInternal.h"
#include "common/vMulticast.h"
#include "common/vNetDiscovery.h"
#include "common/vNetInternal.h"
#include "common/vPacket.h"
#include "common/vProtocol.h"
#include "common/vTime.h"
#include "common/vUEI.h"
#include "common/zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 as stored (network byte order)
constexpr int kPollMS = 1000;
constexpr uint32_t kBeaconPublishMS = 2001;
constexpr int kMulticastAttempts = 50;
constexpr int kFlushSignal = 5;
constexpr uint8_t kStreamEnableCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr int kFrameMin = 2;
constexpr int kFrameMax = vPACKET_MAX_DATA + 2;
constexpr size_t kKeptAnnouncements = 4;  // held for an owner not yet known; the oldest goes first

enum class Discovery { Multicast = 0, Beacon = 1 };

/// One client's byte-array write in progress.
struct Pool {
    zframe_t* identity = nullptr;
    std::vector<zframe_t*> packets;
    uint8_t last = 0;
    int ttl = vSERVER_POOL_TTL;
};

}  // namespace

struct vServer {
    uint32_t linkId = 0;
    uint32_t serialNumber = 0;      ///< the shared module's (the link's identifier)
    std::atomic<uint8_t> model{0};  ///< 0 until set: discovery answers wait for it
    std::atomic<uint8_t> moduleAddress{0};
    uint8_t localOnly = 1;
    uint32_t interfaceAddress = kLoopback;
    uint32_t publishedAddress = kLoopback;

    zactor_t* broker = nullptr;
    zactor_t* syncCommands = nullptr;
    zactor_t* discovery = nullptr;
    Discovery discoveryKind = Discovery::Multicast;
    zactor_t* auth = nullptr;  ///< the ZAP handler when CURVE is on
    std::atomic<bool> authReady{false};
    zcert_t* curveCert = nullptr;          ///< the server's key pair (never logged)
    zcertstore_t* curveClients = nullptr;  ///< the public certificates of the allowed clients

    uint16_t frontPort = 0;
    zsock_t* router = nullptr;
    zsock_t* syncBound = nullptr;
    zsock_t* syncConnected = nullptr;
    zsock_t* streamBound = nullptr;
    zsock_t* streamConnected = nullptr;

    uint8_t streamBuffer[vSERVER_STREAM_BUFFER] = {};  ///< reader thread only
    uint16_t streamFill = 0;                           ///< reader thread only
    std::atomic<bool> loadPending{false};              ///< the sync worker awaits a LOAD's answer

    // Made by the start before the broker runs, then the broker thread's own.
    std::vector<zframe_t*> announcements;  ///< the loader's announcements kept for the owner

    // The broker thread's own.
    zframe_t* owner = nullptr;  ///< identity of the first client that sent a packet
    std::list<Pool> pools;
    std::atomic<int> poolCount{0};  ///< pools.size(), for other threads
    bool beaconPublished = false;
    uint32_t beaconStamp = 0;
    bool started = false;
};

namespace {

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

bool sIsBlacklisted(const vPacket* p) {
    return p->address == HELIXPORT_FORCE_ROUTE && p->dataSize == 1;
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

void sSendCommand(zsock_t* socket, uint8_t command, uint16_t count) {
    const uint8_t bytes[3] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    zframe_t* frame = zframe_new(bytes, sizeof bytes);
    zframe_send(&frame, socket, 0);
}

/// Sends [identity, frame] through the ROUTER without waiting (a client that stops reading loses it).
void sRoute(zsock_t* router, zframe_t* identity, zframe_t* frame) {
    zframe_t* id = zframe_dup(identity);
    if (zframe_send(&id, router, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&id);
        zframe_destroy(&frame);
        return;
    }
    if (zframe_send(&frame, router, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
}

/// A frame of the stream pair that holds one loader announcement (a stream frame never does: its
/// packets are UEI payloads, and the upgrade command is not one).
bool sIsAnnouncementFrame(zframe_t* frame) {
    vPacket* p = sFrameToPacket(frame);
    const bool announcement = p != nullptr && vServer_IsLoaderAnnouncement(p);
    vPacket_Destroy(&p);
    return announcement;
}

/// Hands a loader announcement to the owner, or keeps it until the owner is known.
void sAnnounce(vServer* server, zframe_t* frame) {
    if (server->owner != nullptr) return sRoute(server->router, server->owner, frame);
    if (server->announcements.size() >= kKeptAnnouncements) {
        zframe_destroy(&server->announcements.front());
        server->announcements.erase(server->announcements.begin());
    }
    server->announcements.push_back(frame);
}

void sDropAnnouncements(vServer* server) {
    for (zframe_t*& f : server->announcements) zframe_destroy(&f);
    server->announcements.clear();
}

zframe_t* sFindIdentity(zlist_t* list, zframe_t* identity) {
    for (auto* f = static_cast<zframe_t*>(zlist_first(list)); f != nullptr;
         f = static_cast<zframe_t*>(zlist_next(list)))
        if (zframe_eq(f, identity)) return f;
    return nullptr;
}

void sDestroyFrames(zlist_t** list) {
    if (*list == nullptr) return;
    while (auto* f = static_cast<zframe_t*>(zlist_pop(*list))) zframe_destroy(&f);
    zlist_destroy(list);
}

void sDestroyPool(Pool& pool) {
    zframe_destroy(&pool.identity);
    for (zframe_t*& f : pool.packets) zframe_destroy(&f);
    pool.packets.clear();
}

/// Byte-array writes: keeps one client's chunks together until its last chunk. True when the packet
/// was taken (pooled, sent with its pool, or dropped out of sequence).
bool sHandleSetUEIBytes(vServer* server, zframe_t* identity, zframe_t* frame, const vPacket* p,
                        zlist_t* awaiting) {
    if (!vUEI_isUEIPayload(p) || p->dataSize == 0) return false;
    for (auto it = server->pools.begin(); it != server->pools.end();) {
        if (it->ttl-- == 0) {
            sDestroyPool(*it);
            it = server->pools.erase(it);
        } else {
            ++it;
        }
    }
    server->poolCount.store(static_cast<int>(server->pools.size()));
    auto pool = server->pools.begin();
    while (pool != server->pools.end() && !zframe_eq(pool->identity, identity)) ++pool;
    const uint8_t sequence = p->dataSize >= 4 ? p->data[p->dataSize - 1] : 0;
    // The same rule as the sync worker's: a chunk that needs no answer is one that more chunks follow.
    const bool fullAndMore = sIsIntermediateChunk(p);
    const bool first = fullAndMore && (sequence & 0x7F) == 0;
    // Only chunks of the write in progress (same entity and option) belong to a pool: the client's
    // other requests pass as usual, so an abandoned write does not swallow them until it dies.
    if (pool != server->pools.end() &&
        (first || memcmp(zframe_data(pool->packets.front()) + 2, p->data, 3) != 0)) {
        if (!first) return false;
        sDestroyPool(*pool);  // a new write replaces the abandoned one
        server->pools.erase(pool);
        pool = server->pools.end();
    }
    if (pool == server->pools.end()) {
        if (!first) return false;
        Pool fresh;
        fresh.identity = zframe_dup(identity);
        fresh.packets.push_back(zframe_dup(frame));
        server->pools.push_back(fresh);
        server->poolCount.store(static_cast<int>(server->pools.size()));
        return true;
    }
    if ((sequence & 0x7F) != ((pool->last + 1) & 0x7F)) return true;  // out of sequence: dropped
    pool->packets.push_back(zframe_dup(frame));
    if (fullAndMore) {
        pool->last = static_cast<uint8_t>(pool->last + 1);
        return true;
    }
    bool sent = true;
    for (zframe_t*& f : pool->packets) {
        sent = sent && zframe_send(&f, server->syncBound, ZFRAME_DONTWAIT) == 0;
        zframe_destroy(&f);  // a frame the full queue refused
    }
    if (sent) zlist_append(awaiting, zframe_dup(identity));
    pool->packets.clear();
    sDestroyPool(*pool);
    server->pools.erase(pool);
    server->poolCount.store(static_cast<int>(server->pools.size()));
    return true;
}

void sBrokerFrontend(vServer* server, zlist_t* awaiting, zlist_t* subscribers) {
    zmsg_t* msg = zmsg_recv(server->router);
    if (msg == nullptr) return;
    zframe_t* identity = zmsg_pop(msg);
    zframe_t* frame = zmsg_pop(msg);
    vPacket* p =
        (identity != nullptr && frame != nullptr && zmsg_size(msg) == 0) ? sFrameToPacket(frame) : nullptr;
    if (p != nullptr && server->owner == nullptr) {
        server->owner = zframe_dup(identity);
        for (zframe_t* kept : server->announcements) sRoute(server->router, server->owner, kept);
        server->announcements.clear();
    }
    if (p != nullptr) {
        if (p->dataSize == 7 && p->data[0] == kStreamEnableCommand && p->data[1] == kStreamEnableOption &&
            sFindIdentity(subscribers, identity) == nullptr)
            zlist_append(subscribers, zframe_dup(identity));
        if (!sHandleSetUEIBytes(server, identity, frame, p, awaiting)) {
            if (!sIsBlacklisted(p)) {
                // Awaited only once it is on its way: a request the full queue refused gets no
                // answer, and the awaiting list stays in step with the answers.
                zframe_t* forward = zframe_dup(frame);
                if (zframe_send(&forward, server->syncBound, ZFRAME_DONTWAIT) != 0)
                    zframe_destroy(&forward);
                else if (sNeedsAnswer(p))
                    zlist_append(awaiting, zframe_dup(identity));
            }
        }
        vPacket_Destroy(&p);
    }
    zframe_destroy(&frame);
    zframe_destroy(&identity);
    zmsg_destroy(&msg);
}

void sBrokerSync(vServer* server, zlist_t* awaiting) {
    zframe_t* frame = zframe_recv(server->syncBound);
    if (frame == nullptr) return;
    auto* identity = static_cast<zframe_t*>(zlist_pop(awaiting));
    if (identity == nullptr) {
        zframe_destroy(&frame);
        return;
    }
    if (zframe_size(frame) != 3) {
        sRoute(server->router, identity, frame);
    } else {
        const uint8_t* command = zframe_data(frame);
        if (command[0] == vSERVER_CMD_INCOMING_PACKETS) {
            const int count = (command[1] << 8) | command[2];
            for (int i = 0; i < count; ++i) zlist_push(awaiting, zframe_dup(identity));
        }
        zframe_destroy(&frame);
    }
    zframe_destroy(&identity);
}

void sBrokerStreaming(vServer* server, zlist_t* subscribers) {
    zframe_t* frame = zframe_recv(server->streamBound);
    if (frame == nullptr) return;
    if (sIsAnnouncementFrame(frame)) return sAnnounce(server, frame);
    for (auto* id = static_cast<zframe_t*>(zlist_first(subscribers)); id != nullptr;
         id = static_cast<zframe_t*>(zlist_next(subscribers)))
        sRoute(server->router, id, zframe_dup(frame));
    zframe_destroy(&frame);
}

void sPublishedSpec(const vServer* server, uint8_t out[vDISCOVERY_SPEC_SIZE]) {
    linkSpec spec{};
    spec.type = linkTypeVEther;
    spec.model = server->model.load();
    spec.ipAddress = server->localOnly ? kLoopback : server->publishedAddress;
    spec.ipPort = server->frontPort;
    spec.serialNumber = server->serialNumber;
    vDiscovery_EncodeSpec(&spec, out);
}

void sBrokerBeacon(vServer* server) {
    char* sender = zstr_recv(server->discovery);
    zframe_t* content = zframe_recv(server->discovery);
    if (sender != nullptr && content != nullptr && server->model.load() != 0 &&
        zframe_size(content) >= vDISCOVERY_BEACON_REQUEST_SIZE &&
        memcmp(zframe_data(content), vDISCOVERY_BEACON_REQUEST, vDISCOVERY_BEACON_REQUEST_SIZE) == 0 &&
        !server->beaconPublished) {
        uint8_t spec[vDISCOVERY_SPEC_SIZE];
        sPublishedSpec(server, spec);
        zsock_send(server->discovery, "sbi", "PUBLISH", spec, sizeof spec, vDISCOVERY_BEACON_INTERVAL_MS);
        server->beaconStamp = vTime_GetMSTicks();
        server->beaconPublished = true;
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

void sBrokerActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncBound, server->router, server->streamBound, nullptr);
    if (poller != nullptr && server->discoveryKind == Discovery::Beacon)
        zpoller_add(poller, server->discovery);
    zlist_t* awaiting = zlist_new();
    zlist_t* subscribers = zlist_new();
    zsock_signal(pipe, poller != nullptr && awaiting != nullptr && subscribers != nullptr ? 0 : 1);
    while (poller != nullptr && awaiting != nullptr && subscribers != nullptr) {
        void* which = zpoller_wait(poller, kPollMS);
        if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            const bool flush = msg != nullptr && zmsg_signal(msg) == kFlushSignal;
            zmsg_destroy(&msg);
            if (!flush) break;
            while (auto* f = static_cast<zframe_t*>(zlist_pop(awaiting))) zframe_destroy(&f);
        } else if (which == server->streamBound) {
            sBrokerStreaming(server, subscribers);
        } else if (which == server->syncBound) {
            sBrokerSync(server, awaiting);
        } else if (which == server->router) {
            sBrokerFrontend(server, awaiting, subscribers);
        } else if (which != nullptr && which == server->discovery) {
            sBrokerBeacon(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
        if (server->beaconPublished && vTime_ElapsedMS(server->beaconStamp) >= kBeaconPublishMS) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublished = false;
        }
    }
    for (Pool& pool : server->pools) sDestroyPool(pool);
    server->pools.clear();
    zframe_destroy(&server->owner);
    sDropAnnouncements(server);
    sDestroyFrames(&awaiting);
    sDestroyFrames(&subscribers);
    zpoller_destroy(&poller);
}

/// What an answer to a UEI request must repeat: its entity (command) and its option number.
struct AnswerKey {
    bool uei = false;
    uint8_t command = 0;
    uint8_t option = 0;
};

AnswerKey sAnswerKey(const vPacket* p) {
    AnswerKey key;
    key.uei = vUEI_isUEIPayload(p) && p->dataSize >= 2;
    if (key.uei) {
        key.command = p->data[0];
        key.option = p->data[1] & vUEI_OPTION_MASK;
    }
    return key;
}

bool sAnswers(const AnswerKey& key, const vPacket* answer) {
    if (!key.uei) return true;
    return vUEI_isUEIPayload(answer) && answer->dataSize >= 2 && answer->data[0] == key.command &&
           (answer->data[1] & vUEI_OPTION_MASK) == key.option;
}

/// Sends one packet to the module and, when it needs an answer, passes the answer back.
void sSyncBackend(vServer* server) {
    zframe_t* frame = zframe_recv(server->syncConnected);
    if (frame == nullptr) return;
    vPacket* p = sFrameToPacket(frame);
    zframe_destroy(&frame);
    if (p == nullptr) return;
    const bool needsAnswer = sNeedsAnswer(p);
    // Requests go to the module one at a time, so nothing queued before this one is its answer: a
    // late answer to a dropped request (or a stray packet) would otherwise reach the wrong client.
    if (needsAnswer) vLink_DrainPackets(server->linkId, drainAll, nullptr);
    // A LOAD's answer looks like the loader's announcement: while it is awaited, the streaming filter
    // leaves it on the link for this worker.
    const bool load = needsAnswer && vServer_IsLoaderAnnouncement(p);
    if (load) server->loadPending.store(true);
    if (vLink_PutPacket(server->linkId, p) != vErrNone) {
        vPacket_Destroy(&p);
        server->loadPending.store(false);
        if (needsAnswer) sSendCommand(server->syncConnected, vSERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    const AnswerKey key = sAnswerKey(p);
    vPacket_Destroy(&p);
    if (!needsAnswer) return;
    std::vector<vPacket*> answers;
    const uint32_t start = vTime_GetMSTicks();
    while (true) {
        const uint32_t elapsed = vTime_ElapsedMS(start);
        if (elapsed >= vSERVER_ANSWER_TIMEOUT_MS) break;
        vPacket* answer = vLink_AwaitPacket(server->linkId, vSERVER_ANSWER_TIMEOUT_MS - elapsed);
        if (answer == nullptr) break;
        // A packet of the module's own that arrives after the drain (a late answer, an
        // announcement) is not this request's answer: it is dropped, and the wait goes on.
        if (answers.empty() && !sAnswers(key, answer)) {
            vPacket_Destroy(&answer);
            continue;
        }
        answers.push_back(answer);
        if (!sIsIntermediateChunk(answer)) break;
    }
    if (load) server->loadPending.store(false);
    if (answers.empty()) {
        sSendCommand(server->syncConnected, vSERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sSendCommand(server->syncConnected, vSERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(answers.size()));
    for (vPacket*& answer : answers) {
        zframe_t* out = sPacketToFrame(answer);
        zframe_send(&out, server->syncConnected, 0);
        vPacket_Destroy(&answer);
    }
}

void sSyncCommandsActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncConnected, nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMS);
        if (which == pipe) break;  // any message from the owner ends the worker
        if (which == server->syncConnected) {
            sSyncBackend(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

/// Answers loopback multicast requests with the published spec.
void sMulticastActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    in_addr group{};
    inet_pton(AF_INET, vDISCOVERY_MULTICAST_GROUP, &group);
    vMulticast* receiver = nullptr;
    vMulticast* sender = nullptr;
    for (int attempt = 0; attempt < kMulticastAttempts && sender == nullptr; ++attempt) {
        for (int i = 0; i < vDISCOVERY_PORT_OFFSETS && receiver == nullptr; ++i) {
            receiver = vMulticast_Create(kLoopback, group.s_addr,
                                         static_cast<uint16_t>(vDISCOVERY_REQUEST_PORT_BASE + i),
                                         vMULTICAST_RECEIVER);
            if (receiver != nullptr)
                sender = vMulticast_Create(kLoopback, group.s_addr,
                                           static_cast<uint16_t>(vDISCOVERY_REPLY_PORT_BASE + i),
                                           vMULTICAST_SENDER);
        }
        if (sender == nullptr) vMulticast_Destroy(&receiver);
    }
    zsock_signal(pipe, 0);
    // Waits on the pipe and the request socket together, so a request is answered at once and a stop
    // is seen at once (each wait bounded to 1 s).
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, -1, ZMQ_POLLIN, 0}};
    const int fd = receiver != nullptr ? vMulticast_Fd(receiver) : -1;
    items[1].fd = fd;
    while (true) {
        const int ready = zmq_poll(items, fd >= 0 ? 2 : 1, kPollMS);
        if (ready < 0) break;  // interrupted
        if (items[0].revents & ZMQ_POLLIN) break;
        if (fd >= 0 && (items[1].revents & ZMQ_POLLIN)) {
            uint8_t request[4] = {};
            const int n = vMulticast_Receive(receiver, request, sizeof request);
            const uint32_t value = request[0] | (request[1] << 8) | (request[2] << 16) |
                                   (static_cast<uint32_t>(request[3]) << 24);
            if (n == 4 && value == vDISCOVERY_MULTICAST_REQUEST && server->model.load() != 0) {
                uint8_t spec[vDISCOVERY_SPEC_SIZE];
                sPublishedSpec(server, spec);
                vMulticast_Send(sender, spec, sizeof spec);
            }
        }
    }
    zmsg_t* msg = zmsg_recv(pipe);  // the owner's "$TERM", when that ended the loop
    zmsg_destroy(&msg);
    vMulticast_Destroy(&sender);
    vMulticast_Destroy(&receiver);
}

/// The link's user packet filter: stream packets go to the stream buffer (consumed), everything else
/// passes; a heartbeat or a full buffer sends the buffer to the broker.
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

bool sConfigureBeacon(vServer* server, const char* interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText)) return false;
    server->discovery = zactor_new(zbeacon, nullptr);
    zBeaconInterface_unlock();
    if (server->discovery == nullptr) return false;
    zsock_send(server->discovery, "si", "CONFIGURE", vDISCOVERY_BEACON_PORT);
    char* host = zstr_recv(server->discovery);
    in_addr address{};
    const bool ok = host != nullptr && inet_pton(AF_INET, host, &address) == 1;
    zstr_free(&host);
    if (!ok) return false;
    server->publishedAddress = address.s_addr;
    zsock_send(server->discovery, "sb", "SUBSCRIBE", vDISCOVERY_BEACON_REQUEST,
               vDISCOVERY_BEACON_REQUEST_SIZE);
    zsock_set_rcvtimeo(server->discovery, 100);
    server->discoveryKind = Discovery::Beacon;
    return true;
}

bool sConfigureInterface(vServer* server) {
    uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
    const unsigned int n =
        server->localOnly ? 0 : vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES);
    if (n > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopback)
            server->interfaceAddress = interfaces[0];
        char text[INET_ADDRSTRLEN];
        vDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
        return sConfigureBeacon(server, text);
    }
    // Local only, or no interface to listen on: this machine's clients, found by multicast.
    server->localOnly = 1;
    server->interfaceAddress = kLoopback;
    server->publishedAddress = kLoopback;
    server->discoveryKind = Discovery::Multicast;
    server->discovery = zactor_new(sMulticastActor, server);
    return server->discovery != nullptr;
}

/// The ZAP handler of a CURVE front end: a client is let in when its public key is one of the allowed
/// clients' or the server's own (the sharing process's own client link uses the server's key pair).
/// ZeroMQ asks it over inproc, so there is one per process.
void sZapActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    zsock_t* handler = zsock_new_rep("inproc://zeromq.zap.01");
    zpoller_t* poller = handler != nullptr ? zpoller_new(pipe, handler, nullptr) : nullptr;
    server->authReady.store(poller != nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMS);
        if (which == pipe) break;
        if (which != handler) {
            if (zpoller_terminated(poller)) break;
            continue;
        }
        zmsg_t* request = zmsg_recv(handler);
        if (request == nullptr) continue;
        char* version = zmsg_popstr(request);
        char* id = zmsg_popstr(request);
        char* domain = zmsg_popstr(request);
        char* address = zmsg_popstr(request);
        char* identity = zmsg_popstr(request);
        char* mechanism = zmsg_popstr(request);
        zframe_t* key = zmsg_pop(request);
        bool allowed = false;
        if (mechanism != nullptr && strcmp(mechanism, "CURVE") == 0 && key != nullptr &&
            zframe_size(key) == 32) {
            char text[41] = {};
            zmq_z85_encode(text, zframe_data(key), 32);
            allowed = strcmp(text, zcert_public_txt(server->curveCert)) == 0 ||
                      zcertstore_lookup(server->curveClients, text) != nullptr;
        }
        zstr_sendx(handler, "1.0", id != nullptr ? id : "", allowed ? "200" : "400",
                   allowed ? "OK" : "No access", "", "", nullptr);
        zframe_destroy(&key);
        for (char* text : {version, id, domain, address, identity, mechanism}) zstr_free(&text);
        zmsg_destroy(&request);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&handler);
}

bool sBindFrontend(vServer* server) {
    if (server->curveCert != nullptr) {
        // (Another CURVE server of this process holds the ZAP endpoint: this one cannot start.)
        server->auth = zactor_new(sZapActor, server);
        if (server->auth == nullptr || !server->authReady.load()) return false;
        zcert_apply(server->curveCert, server->router);
        zsock_set_curve_server(server->router, 1);
        zsock_set_zap_domain(server->router, "helixport");
    }
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!server->localOnly) vDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
    const int port = zsock_bind(server->router, "tcp://%s:*", text);
    if (port <= 0) return false;
    server->frontPort = static_cast<uint16_t>(port);
    return true;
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

vErr vServer_SetCurve(vServer* server, const char* serverCertFile, const char* allowedClientsDir) {
    if (server == nullptr || serverCertFile == nullptr || allowedClientsDir == nullptr || server->started)
        return vErrParam;
    vNet_InitCzmq();
    zcert_t* cert = zcert_load(serverCertFile);
    zcertstore_t* clients = zsys_file_exists(allowedClientsDir) ? zcertstore_new(allowedClientsDir) : nullptr;
    // A key pair needs its secret half: a public certificate alone cannot serve.
    if (cert == nullptr || clients == nullptr ||
        strcmp(zcert_secret_txt(cert), "0000000000000000000000000000000000000000") == 0) {
        zcert_destroy(&cert);
        zcertstore_destroy(&clients);
        return vErrNotFound;
    }
    zcert_destroy(&server->curveCert);
    zcertstore_destroy(&server->curveClients);
    server->curveCert = cert;
    server->curveClients = clients;
    return vErrNone;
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
