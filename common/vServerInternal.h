#pragma once
/// The link server's parts (vServer.cpp: the record, the start and stop, the link side; vServerBroker.cpp:
/// the broker actor; vServerSync.cpp: the sync-commands worker; vServerDiscovery.cpp: discovery
/// answering; vServerAuth.cpp: CURVE and its ZAP handler) and what they share. Only the server's own
/// files include this.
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

#include <czmq.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <vector>

#include "common/vNetDiscovery.h"
#include "common/vPacket.h"
#include "common/vServer.h"

namespace helixport::server {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 as stored (network byte order)
constexpr int kPollMS = 1000;
constexpr int kFlushSignal = 5;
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

}  // namespace helixport::server

struct vServer {
    uint32_t linkId = 0;
    uint32_t serialNumber = 0;      ///< the shared module's (the link's identifier)
    std::atomic<uint8_t> model{0};  ///< 0 until set: discovery answers wait for it
    std::atomic<uint8_t> moduleAddress{0};
    uint8_t localOnly = 1;
    uint32_t interfaceAddress = helixport::server::kLoopback;
    uint32_t publishedAddress = helixport::server::kLoopback;

    zactor_t* broker = nullptr;
    zactor_t* syncCommands = nullptr;
    zactor_t* discovery = nullptr;
    helixport::server::Discovery discoveryKind = helixport::server::Discovery::Multicast;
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
    std::list<helixport::server::Pool> pools;
    std::atomic<int> poolCount{0};  ///< pools.size(), for other threads
    bool beaconPublished = false;
    uint32_t beaconStamp = 0;
    bool started = false;
};

namespace helixport::server {

// ---- frames (vServer.cpp) ----

/// The packet in a frame; null when the frame is not 2 to 30 bytes of one wire frame.
vPacket* sFrameToPacket(zframe_t* frame);

/// The wire frame of p (address, length, payload) as a frame.
zframe_t* sPacketToFrame(const vPacket* p);

/// An intermediate chunk of a byte-array write: no answer comes for it.
bool sIsIntermediateChunk(const vPacket* p);

/// One rule for both sides: the broker awaits an answer for exactly the packets the sync worker
/// waits on the module for, so the awaiting list and the answers never drift apart.
bool sNeedsAnswer(const vPacket* p);

/// Frees the loader's announcements the server keeps for its owner.
void sDropAnnouncements(vServer* server);

// ---- the workers ----

/// The broker actor (vServerBroker.cpp).
void sBrokerActor(zsock_t* pipe, void* args);
/// The sync-commands actor (vServerSync.cpp).
void sSyncCommandsActor(zsock_t* pipe, void* args);

// ---- discovery answering (vServerDiscovery.cpp) ----

/// The 128-byte discovery answer: the server's linkSpec (type 4, serial number, model, published
/// address, front-end port).
void sPublishedSpec(const vServer* server, uint8_t out[vDISCOVERY_SPEC_SIZE]);
/// Starts discovery answering: beacons on the interface when not local-only and one exists, else the
/// loopback multicast worker (the server becomes local-only). False when it cannot start.
bool sConfigureInterface(vServer* server);

// ---- the front end and CURVE (vServerAuth.cpp) ----

/// Binds the front-end ROUTER to an ephemeral port of the interface (127.0.0.1 when local-only), with
/// CURVE and its ZAP handler first when a key pair is set. False when that fails.
bool sBindFrontend(vServer* server);

}  // namespace helixport::server
