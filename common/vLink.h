#pragma once
/// The link engine: one live connection to one module, named by a small integer id in a process-wide
/// registry. Each started link runs a reader thread (stream bytes -> framed packets -> incoming FIFO,
/// heartbeat replies, resynchronisation) and a writer thread (outgoing FIFO -> stream).

#include <stdbool.h>
#include <stdint.h>

#include "common/packetfifo.h"
#include "common/vError.h"
#include "common/vPacket.h"
#include "common/vStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Status of a link.
typedef enum linkStatus {
    linkStatusStopped = 0,   ///< initialised with a stream, or stopped
    linkStatusStarting = 1,  ///< start in progress
    linkStatusRunning = 2,   ///< reader running and in sync: packets flow
    linkStatusStopping = 3,  ///< stop in progress
    linkStatusSyncing = 4,   ///< a synchronisation handshake is in progress
    linkStatusInvalid = 5,   ///< no stream, or an unknown link id
    linkStatusIOError = 6,   ///< the stream failed to read
    linkStatusError = 8,     ///< the incoming FIFO refused a packet
} linkStatus;

/// Called by the reader with bit 0 of the heartbeat reply's status byte.
typedef void (*vLinkHeartbeatFunction)(uint8_t status);

/// Packet log record directions.
#define vLINK_LOG_OUTGOING 1
#define vLINK_LOG_INCOMING 2
#define vLINK_LOG_TEXT 3
/// Default and largest packet log size in bytes.
#define vLINK_LOG_DEFAULT_SIZE 65536
#define vLINK_LOG_MAX_SIZE 0x4000000

/// Link to the module of this serial number on USB; reuses a registered link (use count + 1). Starts,
/// syncs and turns the route on. 0 on failure (nothing stays registered).
uint32_t vLink_CreateUSB(uint32_t serialNumber);
/// The same; on failure *why (may be null) tells the reason: vErrBusy when another process holds the
/// module, vErrPermission, vErrNotFound or another error of opening its stream, vErrConnection when
/// it opened but did not start or sync, vErrResource when a link server shares it.
uint32_t vLink_CreateUSBReporting(uint32_t serialNumber, vErr* why);
/// Link over TCP to address (IPv4, network order) and port; reuses a link to the same address. 0 on failure.
uint32_t vLink_CreateTCPIP(uint32_t address, uint16_t port);
/// Link over a serial port; baudRate one of 2400 ... 230400. Reuses a link of the same serial. 0 on failure.
uint32_t vLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
/// With a registered linkId: one more use of it. With 0: a new link through the link server at address
/// (IPv4, network order) and port (in builds without the broker: 0). 0 on failure.
uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t linkId);
/// Shares the USB module of serialNumber through a link server and returns a client link to it (whose
/// last use takes the USB link and the server along). The server listens on 127.0.0.1 when localOnly
/// is set, else on *address (0: the first interface). On success *address and *port tell where it
/// listens. A module this process shares already gets one more client link. 0 on failure, and always
/// in builds without the broker.
uint32_t vLink_CreateServer(uint32_t serialNumber, uint32_t* address, uint32_t* port, uint8_t localOnly);
/// CURVE for the servers vLink_CreateServer makes from now on that listen beyond loopback: the server's
/// zcert secret file (its key pair, never logged) and a folder of the public zcert files of the
/// clients it lets in (the sharing process's own client link uses the server's key pair). Both null
/// turns it off. vErrParam when only one is null; vErrUnimplemented in builds without the broker.
/// A file that cannot be loaded makes the next vLink_CreateServer fail.
vErr vLink_SetServerCurve(const char* serverCertFile, const char* allowedClientsDir);
/// Link around a caller's stream (the link owns it from here on, also on failure). 0 on failure.
uint32_t vLink_Create(vStream* stream);

/// Fills the link record of a registered entry; a null stream makes a link with status invalid.
/// Returns id, or 0 when the entry is missing.
uint32_t vLink_Init(uint32_t id, vStream* stream);
/// Starts the reader and writer threads and turns the route on. vErrNone when already running;
/// vErrParam (unknown id), vErrResource (no thread), vErrIndexRange (threads did not come up in 2 s),
/// vErrConnection (the link has no stream), or the route packet's queueing result.
vErr vLink_Start(uint32_t id);
/// Turns the route off and stops the threads (the writer sends what is queued first). vErrParam for an
/// unknown id, vErrUnknown when a thread cannot be joined, else the route packet's queueing result.
vErr vLink_Stop(uint32_t id);
/// Resynchronises: vErrNone once the module answered the probes, vErrNotReady after 2 s without an
/// answer, vErrParam for an unknown id. Both FIFOs are drained afterwards.
vErr vLink_Sync(uint32_t id);
/// Queues the route packet [0xAF, 0x01, on]. vErrNotFound (unknown id), vErrMemory, or the queueing result.
vErr vLink_ForceRoute(uint32_t id, uint8_t on);
/// Stops, opens a new stream of the link's type (20 tries, 100 ms apart) and starts again. vErrParam for
/// an unknown id; else the start's result (vErrConnection when no stream could be opened: the link then
/// idles without stream or FIFOs until destroyed).
vErr vLink_Reset(uint32_t id);
/// Drops one use; the last use stops the link and frees everything. *id becomes 0. vErrParam for an
/// unknown id or a null pointer.
vErr vLink_Destroy(uint32_t* id);
/// The link's status; linkStatusInvalid for an unknown id.
linkStatus vLink_GetStatus(uint32_t id);
/// Waits up to msTimeout for the link to reach status (woken by every status change, no polling).
/// vErrNone when it did, vErrTimeout when not, vErrParam for an unknown id.
vErr vLink_AwaitStatus(uint32_t id, linkStatus status, uint32_t msTimeout);
/// Waits up to msTimeout for the link to leave status (woken by every status change, no polling).
/// vErrNone when its status differs (at once when it already does), vErrTimeout when not, vErrParam
/// for an unknown id.
vErr vLink_AwaitStatusChange(uint32_t id, linkStatus status, uint32_t msTimeout);
/// Installs (or clears) the heartbeat notification. vErrParam for an unknown id.
vErr vLink_SetHeartbeatNotification(uint32_t id, vLinkHeartbeatFunction notify);

/// Queues a copy of packet for sending (the caller keeps its packet). vErrParam for an unknown link.
vErr vLink_PutPacket(uint32_t id, const vPacket* packet);
/// The oldest incoming packet, or null. Packets handed out belong to the caller (vPacket_Destroy).
vPacket* vLink_GetPacket(uint32_t id);
/// Waits up to msTimeout for any incoming packet; null when none came or the link is unknown.
vPacket* vLink_AwaitPacket(uint32_t id, uint32_t msTimeout);
/// The oldest incoming packet that filter accepts, without waiting; or null.
vPacket* vLink_GetFirst(uint32_t id, vPacketFilter filter, void* ref);
/// Waits up to msTimeout for an incoming packet that filter accepts. A link that is starting or
/// resynchronising is waited for within the same time-out; null at once when the link has failed, is
/// stopped or unknown.
vPacket* vLink_AwaitFirst(uint32_t id, vPacketFilter filter, void* ref, uint32_t msTimeout);
/// Removes every incoming packet filter accepts; returns how many.
uint32_t vLink_DrainPackets(uint32_t id, vPacketFilter filter, void* ref);
/// Installs (or with a null filter removes) the user packet filter, which sees every complete incoming
/// packet on the reader thread first and consumes it by returning 1. vErrParam for an unknown id.
vErr vLink_InstallUserPacketFilter(uint32_t id, vPacketFilter filter, void* ref);

/// Size of the packet log made by the next enable. vErrParam (unknown id, size above the maximum),
/// vErrBusy once a log exists. A negative size is stored as 0.
vErr vLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);
/// Creates the packet log on first use and turns logging on. vErrParam, vErrResource.
vErr vLink_PacketDebug_Enable(uint32_t id);
/// Marks the log disabled (records are still appended while it exists). vErrParam, vErrNotReady (no log).
vErr vLink_PacketDebug_Disable(uint32_t id);
/// Takes the oldest record: direction, length (in: buffer size, out: record length) and bytes.
/// vErrParam, vErrNotReady (no log), vErrNotFound (empty), vErrOverrun (buffer too small; the record stays).
vErr vLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
/// Appends a record. vErrParam, vErrNotReady (no log), vErrOverrun (record larger than the log).
vErr vLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);

/// Where the engine's diagnostic trace lines go (off when null, the default). The library never prints.
typedef void (*vLinkTraceFunction)(const char* line);
void vLink_SetTrace(vLinkTraceFunction trace);

#ifdef __cplusplus
}
#endif
