#pragma once
/// The link server: shares one module's link (usually USB) with every process that connects to its
/// ZeroMQ front end. Requests from all clients are serialised onto the one link and each answer goes
/// back to the client that asked; unsolicited stream packets go to the clients that enabled streaming;
/// the chunks of one client's byte-array write reach the module together. Servers are found by
/// loopback multicast (local-only) or by beacons on the interface they listen on.
///
/// Local-only (the default) listens on 127.0.0.1. On another interface anyone who reaches the port
/// can send any packet to the module; vServer_SetCurve makes the front end require ZeroMQ CURVE
/// with client keys that the caller allows.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"
#include "common/vPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vServer vServer;

/// Server-internal commands between the sync worker and the broker (3-byte frames).
#define vSERVER_CMD_DROPPED_PACKET 0x00
#define vSERVER_CMD_INCOMING_PACKETS 0x01
/// A pool of byte-array chunks dies after this many further UEI-payload client packets.
#define vSERVER_POOL_TTL 2000
/// Each answer is awaited this long on the shared link.
#define vSERVER_ANSWER_TIMEOUT_MS 2000
/// Stream frames are sent once the buffer holds this many bytes (buffer size 4096).
#define vSERVER_STREAM_FLUSH 4066
#define vSERVER_STREAM_BUFFER 4096

/// A server for the registered link linkId; interfaceAddress (IPv4, network order; 0 = 127.0.0.1) is
/// where a server that is not local-only listens. Null when no link has that id.
vServer* vServer_Create(uint32_t linkId, uint32_t interfaceAddress, uint8_t localOnly);
/// Makes the front end a CURVE server (before vServer_Start): serverCertFile is the server's zcert
/// secret file (its key pair; never logged), allowedClientsDir a folder of the public zcert files of
/// the clients that may connect. vErrParam (null server or path, already started), vErrNotFound (no
/// such certificate or folder).
vErr vServer_SetCurve(vServer* server, const char* serverCertFile, const char* allowedClientsDir);
/// Starts discovery, the front end and the workers, and takes over the link's stream packets and the
/// loader's announcements (vServer_IsLoaderAnnouncement): such a packet, whether it came before the
/// start or later, unasked, goes to the server's owner, the first client that sends it a packet (the
/// client link of the process that shares the module, which asks for the module's address first).
/// vErrNone; vErrParam for null; vErrResource when any part fails (nothing stays started).
vErr vServer_Start(vServer* server);
/// Stops and frees the server and clears *server. vErrParam for null.
vErr vServer_Destroy(vServer** server);
/// The front end's TCP port. vErrParam for null pointers.
vErr vServer_GetPort(const vServer* server, uint16_t* port);
/// The interface address (network order) clients connect to. vErrParam for null pointers.
vErr vServer_GetInterface(const vServer* server, uint32_t* address);
/// The shared module's address and model code; discovery answers wait until a model is set.
vErr vServer_SetModuleAddress(vServer* server, uint8_t address);
vErr vServer_SetModel(vServer* server, uint8_t model);
/// How many byte-array writes are in progress (pools), for diagnostics; -1 for null.
int vServer_GetPoolCount(const vServer* server);
/// Makes the broker forget every client that awaits an answer. vErrParam for null.
vErr vServer_FlushFIFO(vServer* server);
/// Whether p is a LOAD answer [0x5F, 0x02, ...], which a loader that LOAD started also sends unasked
/// (its announcement) once the module is back on its link.
bool vServer_IsLoaderAnnouncement(const vPacket* p);

#ifdef __cplusplus
}
#endif
