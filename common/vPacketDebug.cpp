/*
 * Keeps a bounded history of packets and texts as records in one circular byte buffer. head marks
 * the oldest record and used counts the bytes of whole records, so the next record starts at head
 * + used, wrapped. Put makes room by dropping records from the head through sDropOldest, and Get
 * reads the record at head and drops it the same way. Both find where a record ends from its
 * length byte at offset 1.
 */
#include "common/vPacketDebug.h"

#include <stdlib.h>

struct vPacketLog {
    uint8_t* buffer;
    uint32_t size;
    uint32_t head;  ///< oldest byte
    uint32_t used;
};

namespace {

// Offsets wrap around the buffer: with size 10 and head 8, offset 3 reads index 1.
uint8_t sAt(const vPacketLog* log, uint32_t offset) {
    return log->buffer[(log->head + offset) % log->size];
}

void sDropOldest(vPacketLog* log) {
    // Skips one whole record: its two header bytes plus the count held in its length byte. It is
    // only called while used > 0.
    const uint32_t record = 2u + sAt(log, 1);
    log->head = (log->head + record) % log->size;
    log->used -= record;
}

}  // namespace

vPacketLog* vPacketLog_Create(uint32_t size) {
    // The smallest record takes 2 bytes and one byte always stays free.
    if (size < 3) return nullptr;
    auto* log = static_cast<vPacketLog*>(calloc(1, sizeof(vPacketLog)));
    if (log == nullptr) return nullptr;
    log->buffer = static_cast<uint8_t*>(malloc(size));
    if (log->buffer == nullptr) {
        free(log);
        return nullptr;
    }
    log->size = size;
    return log;
}

vErr vPacketLog_Destroy(vPacketLog** log) {
    if (log == nullptr || *log == nullptr) return vErrParam;
    free((*log)->buffer);
    free(*log);
    *log = nullptr;
    return vErrNone;
}

vErr vPacketLog_Put(vPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    if (log == nullptr || (bytes == nullptr && length > 0)) return vErrParam;
    if (length > 255) return vErrSize;
    const uint32_t record = length + 2;
    // Keep one byte free so that a full buffer and an empty one never look alike.
    while (log->used > 0 && log->size - log->used <= record && log->size > record) sDropOldest(log);
    if (log->size - log->used <= record) return vErrOverrun;
    uint32_t tail = (log->head + log->used) % log->size;
    auto push = [&](uint8_t b) {
        log->buffer[tail] = b;
        tail = (tail + 1) % log->size;
    };
    push(direction);
    push(static_cast<uint8_t>(length));
    for (uint32_t i = 0; i < length; ++i) push(bytes[i]);
    log->used += record;
    return vErrNone;
}

vErr vPacketLog_Get(vPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    if (log == nullptr || direction == nullptr || length == nullptr) return vErrParam;
    if (log->used == 0) return vErrNotFound;
    const uint32_t recordLength = sAt(log, 1);
    // The record stays in place, so the caller can retry with a buffer of *length bytes.
    if (*length < recordLength) {
        *length = recordLength;
        return vErrOverrun;
    }
    if (buffer == nullptr && recordLength > 0) return vErrParam;
    *direction = sAt(log, 0);
    for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = sAt(log, 2 + i);
    *length = recordLength;
    sDropOldest(log);
    return vErrNone;
}

uint32_t vPacketLog_Used(const vPacketLog* log) {
    return log == nullptr ? 0 : log->used;
}
