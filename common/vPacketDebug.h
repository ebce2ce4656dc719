#pragma once
/// The packet log of a link: a circular byte buffer of records, each a direction byte, a length byte
/// and that many bytes (a packet's address, length and payload, or a text). When a record does not fit,
/// the oldest records are dropped. Not thread-safe: the link guards it with its log mutex.

#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vPacketLog vPacketLog;

/// A log of size bytes (at least 3); null when size is too small or memory runs out.
vPacketLog* vPacketLog_Create(uint32_t size);
/// Frees the log and clears the pointer. vErrParam for a null pointer.
vErr vPacketLog_Destroy(vPacketLog** log);
/// Appends a record, dropping the oldest records until it fits. vErrParam (null log, or null bytes
/// with a non-zero length), vErrSize (length above 255), vErrOverrun (larger than the whole log).
vErr vPacketLog_Put(vPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
/// Takes the oldest record. *length is the buffer size on entry and the record length on return.
/// vErrParam, vErrNotFound (empty), vErrOverrun (buffer too small; the record stays, *length tells its size).
vErr vPacketLog_Get(vPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer);
/// Bytes held (records with their two header bytes).
uint32_t vPacketLog_Used(const vPacketLog* log);

#ifdef __cplusplus
}
#endif
