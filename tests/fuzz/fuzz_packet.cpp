// Feeds arbitrary device bytes through the link reader's byte path: packet assembly, the sync
// handshake after framing errors, a bounded packet FIFO, and the UEI reply and chunk readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/packetfifo.h"
#include "common/vPacket.h"
#include "common/vSync.h"
#include "common/vUEI.h"

namespace {

// The probe callback of vSync: ref is the outgoing FIFO, and a failed Put becomes the error
// vSync_Start reports.
vErr queueProbe(void* ref, const vPacket* probe) {
    return vPacketFifo_Put(*static_cast<vPacketFifo*>(ref), probe);
}

// Aborting makes the fuzzer record a broken invariant as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vPacketFifo incoming = vPacketFifo_Create();
    vPacketFifo outgoing = vPacketFifo_Create();
    vPacket* packet = vPacket_Create();
    vSync sync;
    vSync_Init(&sync, queueProbe, nullptr, &outgoing);
    // While true, bytes go only to the handshake and not to packet assembly.
    bool syncing = false;
    uint8_t buffer[vUEI_MAX_BYTES];
    uint32_t received = 0;
    uei chunks = {};
    chunks.type = ueiTypeBytes;
    chunks.v.bytes.data = buffer;
    chunks.v.bytes.capacity = sizeof buffer;
    chunks.v.bytes.received = &received;

    for (size_t i = 0; i < size; ++i) {
        if (syncing) {
            // A completed handshake must have settled on a non-zero even address, the same rule
            // checked on complete packets.
            if (vSync_Feed(&sync, data[i])) {
                syncing = false;
                check(sync.address != 0 && (sync.address & 1) == 0);
            }
            continue;
        }
        // A byte the assembler refuses drops the partial packet and starts a handshake;
        // vSync_Start's result is ignored since a full FIFO is allowed here.
        if (vPacket_AddByte(packet, data[i]) != vErrNone) {
            vPacket_Reset(packet);
            vSync_Start(&sync);
            syncing = true;
            continue;
        }
        // Bounds on a packet still being built: at most 30 bytes received and at most
        // vPACKET_MAX_DATA of data.
        check(packet->received <= 30 && packet->dataSize <= vPACKET_MAX_DATA);
        if (!vPacket_IsComplete(packet)) continue;
        check(packet->address != 0 && (packet->address & 1) == 0);
        uei reply = {};
        vUEI_ReadReply(packet, &reply);
        vUEI_isStreamPacket(packet);
        // The same chunks state is used across all packets, so in-order acceptance and capacity
        // are checked over the whole input; received must never pass the buffer size.
        vUEI_AcceptBytesChunk(packet, &chunks);
        check(received <= sizeof buffer);
        vPacketFifo_Put(incoming, packet);
        vPacket_Reset(packet);
    }
    // The incoming FIFO must stay bounded however many packets arrive.
    check(vPacketFifo_GetLength(incoming) <= vPACKETFIFO_MAX_PACKETS);
    vPacketFifo_DrainPackets(outgoing, drainAll, nullptr);
    vPacket_Destroy(&packet);
    vPacketFifo_Destroy(&incoming);
    vPacketFifo_Destroy(&outgoing);
    return 0;
}
