/*
 * Runs the resynchronisation handshake as a byte-fed state machine: vSync_Start queues probes
 * through the owner's callback and arms kSyncStateByte1, then vSync_Feed walks the four byte
 * states and answers true when the answer completes. An unexpected address byte restarts at once.
 * A mismatch in a later byte falls back to kSyncStateStart, and the next byte then restarts the
 * handshake.
 */
#include "common/vSync.h"

#include "common/vProtocol.h"

void vSync_Init(vSync* sync, vSyncProbeFunction probe, vSyncStartFunction onStart, void* ref) {
    if (sync == nullptr) return;
    sync->state = kSyncStateSynced;
    sync->address = 0;
    sync->probe = probe;
    sync->onStart = onStart;
    sync->ref = ref;
}

vErr vSync_Start(vSync* sync) {
    if (sync == nullptr || sync->probe == nullptr) return vErrParam;
    if (sync->onStart != nullptr) sync->onStart(sync->ref);
    sync->state = kSyncStateStart;
    const uint8_t none = 0;
    // A zero-length probe built from a one-byte buffer; the same packet goes to every probe call,
    // and only the last call's result decides the state.
    vPacket* probe = vPacket_CreateWithData(HELIXPORT_ADDRESS_QUERY, 0, &none);
    if (probe == nullptr) return vErrMemory;
    vErr result = vErrNone;
    for (int i = 0; i < vSYNC_PROBE_COUNT; ++i) result = sync->probe(sync->ref, probe);
    vPacket_Destroy(&probe);
    if (result == vErrNone) sync->state = kSyncStateByte1;
    return result;
}

bool vSync_Feed(vSync* sync, uint8_t byte) {
    if (sync == nullptr) return false;
    switch (sync->state) {
        case kSyncStateByte1:
            // An answer address must be non-zero and even: 0x12 is kept, while 0x13 or 0 restart
            // the handshake at once.
            if (byte != 0 && (byte & 1) == 0) {
                sync->address = byte;
                sync->state = kSyncStateByte2;
            } else {
                vSync_Start(sync);
            }
            return false;
        case kSyncStateByte2:
            sync->state = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            return false;
        case kSyncStateByte3:
            sync->state = byte == sync->address ? kSyncStateByte4 : kSyncStateStart;
            return false;
        case kSyncStateByte4:
            if (byte == 0) {
                sync->state = kSyncStateSynced;
                return true;
            }
            sync->state = kSyncStateStart;
            return false;
        case kSyncStateStart:
        case kSyncStateSynced:
        default:
            vSync_Start(sync);
            return false;
    }
}

uint8_t vSync_Address(const vSync* sync) {
    return sync != nullptr ? sync->address : 0;
}
