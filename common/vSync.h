#pragma once
/// The synchronisation handshake by which a link finds packet boundaries again: six address-query
/// probes [0xAD, 0x00] go out, and the link is synchronised once two consecutive zero-length packets
/// [A, 0x00, A, 0x00] arrive from the same even, non-zero address A. The machine is fed one received
/// byte at a time and knows nothing of streams or threads; the link's reader owns it.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"
#include "common/vPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vSyncState {
    kSyncStateSynced = 0,  ///< no handshake in progress
    kSyncStateStart = 1,   ///< probes could not be queued: the next byte restarts
    kSyncStateByte1 = 2,   ///< expecting the answer's address
    kSyncStateByte2 = 3,   ///< expecting its zero length
    kSyncStateByte3 = 4,   ///< expecting the same address again
    kSyncStateByte4 = 5,   ///< expecting the second zero length
} vSyncState;

/// Probes sent by each handshake start.
#define vSYNC_PROBE_COUNT 6

/// Queues one probe packet on the link's outgoing queue (which stores its own copy); returns the
/// queueing result.
typedef vErr (*vSyncProbeFunction)(void* ref, const vPacket* probe);
/// Called first at every handshake start, so that the owner can mark the link syncing and drop a
/// partly assembled packet. May be null.
typedef void (*vSyncStartFunction)(void* ref);

typedef struct vSync {
    vSyncState state;
    uint8_t address;  ///< address seen during the handshake; the module's address once synced
    vSyncProbeFunction probe;
    vSyncStartFunction onStart;
    void* ref;
} vSync;

/// Sets up a machine in kSyncStateSynced with address 0. probe must not be null.
void vSync_Init(vSync* sync, vSyncProbeFunction probe, vSyncStartFunction onStart, void* ref);
/// Starts a handshake: onStart, state kSyncStateStart, six probes; kSyncStateByte1 when the last
/// probe was queued. Returns the last probe's queueing result (vErrMemory when no probe could be
/// built, vErrParam for a machine without a probe function).
vErr vSync_Start(vSync* sync);
/// Feeds one byte received while the link is syncing; true when it completed the handshake (the
/// state is then kSyncStateSynced and vSync_Address gives the module's address).
bool vSync_Feed(vSync* sync, uint8_t byte);
/// The address remembered by the handshake.
uint8_t vSync_Address(const vSync* sync);

#ifdef __cplusplus
}
#endif
