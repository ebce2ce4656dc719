#pragma once
/// Packet FIFOs: bounded, thread-safe queues of packet copies, named by 64-bit handles so that the
/// handle of a destroyed FIFO is harmless (operations on it report "not found"). Callers can search a
/// FIFO with a filter, wait on it with a time-out, and drain it selectively.

#include <stdint.h>

#include "common/vError.h"
#include "common/vPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A FIFO handle; never 0 for a created FIFO.
typedef uint64_t vPacketFifo;

/// Most packets a FIFO holds; a put beyond it discards the whole backlog.
#define vPACKETFIFO_MAX_PACKETS 1000u

/// Returns non-zero to accept the packet. Filters run under the FIFO's lock: they must not call FIFO
/// operations and should be quick.
typedef uint8_t (*vPacketFilter)(const vPacket* packet, void* ref);

/// A filter that accepts every packet.
uint8_t drainAll(const vPacket* packet, void* ref);

/// A new empty FIFO; 0 on failure.
vPacketFifo vPacketFifo_Create(void);
/// Removes the FIFO, frees what it holds, wakes every waiter (they return null) and clears *handle.
/// vErrNotFound for an unknown handle, vErrParam for a null pointer, vErrUnknown on an internal failure.
vErr vPacketFifo_Destroy(vPacketFifo* handle);
/// Number of queued packets; 0 for an unknown handle.
uint32_t vPacketFifo_GetLength(vPacketFifo handle);
/// Queues a copy of packet (the caller keeps its own) and wakes the waiters. When the FIFO would hold
/// more than vPACKETFIFO_MAX_PACKETS, the whole queue is dropped, the new packet included, and the
/// result is still vErrNone. vErrParam for an unknown handle, an invalid packet or a failed copy;
/// vErrResource on an internal failure.
vErr vPacketFifo_Put(vPacketFifo handle, const vPacket* packet);
/// Takes the oldest packet; null when there is none or the handle is unknown. The caller frees the
/// packet with vPacket_Destroy (likewise for every packet-returning operation below).
vPacket* vPacketFifo_Get(vPacketFifo handle);
/// Takes the oldest packet, waiting up to msTimeout milliseconds for one; null on time-out, an
/// unknown handle, or when the FIFO is destroyed meanwhile.
vPacket* vPacketFifo_Await(vPacketFifo handle, uint32_t msTimeout);
/// Takes the oldest packet that filter accepts, without waiting; null when none does.
vPacket* vPacketFifo_GetFirst(vPacketFifo handle, vPacketFilter filter, void* ref);
/// Takes the oldest packet that filter accepts, waiting up to msTimeout milliseconds. The filter sees
/// each packet at most once per call: first everything queued, then only packets that arrive later.
/// Null on time-out, an unknown handle, a null filter, or when the FIFO is destroyed meanwhile.
vPacket* vPacketFifo_AwaitFirst(vPacketFifo handle, vPacketFilter filter, void* ref, uint32_t msTimeout);
/// Removes and frees every packet filter accepts, keeping the others in order; returns how many were
/// removed (0 for an unknown handle or a null filter).
uint32_t vPacketFifo_DrainPackets(vPacketFifo handle, vPacketFilter filter, void* ref);

#ifdef __cplusplus
}
#endif
