// The link server's broker actor: the front end, the clients awaiting answers, stream subscribers,
// byte-array pools, the loader's announcements and the beacon's answers (see vServerInternal.h).

#include <string.h>

#include "common/vProtocol.h"
#include "common/vServerInternal.h"
#include "common/vTime.h"
#include "common/vUEI.h"

namespace helixport::server {
namespace {

constexpr uint32_t kBeaconPublishMS = 2001;
constexpr uint8_t kStreamEnableCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;

bool sIsBlacklisted(const vPacket* p) {
    return p->address == HELIXPORT_FORCE_ROUTE && p->dataSize == 1;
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

}  // namespace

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

}  // namespace helixport::server
