#pragma once
/// UEI payloads: the get/set/call requests that address one option of one entity of a module, their
/// replies, and byte-array values sent in chunks. Values are big-endian on the wire.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"
#include "common/vPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Option byte: get request, set request, both for the acknowledgement of a set.
#define vUEI_OPTION_MASK 0x3Fu
#define vUEI_OPTION_GET 0x40u
#define vUEI_OPTION_SET 0x80u
#define vUEI_OPTION_ACK 0xC0u
/// Specifier byte: entity index, host request flag, stream flag, error reply flag.
#define vUEI_INDEX_MASK 0x1Fu
#define vUEI_SPECIFIER_REQUEST 0x20u
#define vUEI_SPECIFIER_STREAM 0x40u
#define vUEI_SPECIFIER_ERROR 0x80u
/// Byte arrays: data bytes per chunk, and the most chunks (7-bit chunk numbers) of one transfer.
#define vUEI_CHUNK_DATA 24u
#define vUEI_MAX_CHUNKS 128u
#define vUEI_MAX_BYTES (vUEI_CHUNK_DATA * vUEI_MAX_CHUNKS)
/// Sequence byte of a chunk: chunk number in bits 0-6, bit 7 when more chunks follow.
#define vUEI_CHUNK_MORE 0x80u

/// Type of a UEI value.
typedef enum ueiType {
    ueiTypeVoid = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
} ueiType;

/// A byte-array value: what to send, or where received chunks are collected.
typedef struct ueiBytes {
    uint8_t* data;       ///< bytes to send, or the buffer that receives
    uint8_t chunk;       ///< chunk number expected next when receiving
    uint8_t more;        ///< 1 while the last received chunk said more follow
    uint32_t capacity;   ///< bytes to send when sending; buffer size when receiving
    uint32_t* received;  ///< count of bytes received so far
} ueiBytes;

/// One UEI request or reply.
typedef struct uei {
    uint8_t module;     ///< module address
    uint8_t command;    ///< entity class
    uint8_t option;     ///< option byte (code in bits 0-5, request or acknowledgement bits above)
    uint8_t specifier;  ///< specifier byte (index in bits 0-4, flags above)
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        ueiBytes bytes;
    } v;
    ueiType type;
} uei;

/// Big-endian 16-bit read of bytes[0..1].
uint16_t vUEI_RetrieveShort(const uint8_t* bytes);
/// Big-endian write of the low 16 bits of v to bytes[0..1].
void vUEI_StoreShort(uint8_t* bytes, uint32_t v);
/// Big-endian 32-bit read of bytes[0..3].
uint32_t vUEI_RetrieveInt(const uint8_t* bytes);
/// Big-endian 32-bit write to bytes[0..3].
void vUEI_StoreInt(uint8_t* bytes, uint32_t v);
/// Converts n consecutive 32-bit words in place from big-endian to host byte order.
void vUEI_ModifyIntBuffer(uint32_t* words, uint32_t n);

/// Chunk number of a byte-array chunk (last payload byte, bits 0-6); 0 for a null or empty packet.
uint8_t vUEI_getBytesSequence(const vPacket* p);
/// Whether more chunks follow this one (last payload byte above 127); false for a null or empty packet.
bool vUEI_getBytesContinue(const vPacket* p);
/// Whether this is a full chunk (payload length 27 or 28); false for a null packet.
bool vUEI_getBytesFullPacket(const vPacket* p);
/// True when the command is one that carries no UEI payload (heartbeat, store slots, link level...);
/// false for a null or empty packet.
bool vUEI_isNotUEIPayload(const vPacket* p);
/// Not vUEI_isNotUEIPayload (so a null packet counts as a UEI payload).
bool vUEI_isUEIPayload(const vPacket* p);
/// An unsolicited value report: payload length >= 5, a UEI payload, no request bits in the option
/// and the stream flag in the specifier.
bool vUEI_isStreamPacket(const vPacket* p);

/// No subindex in a request.
#define vUEI_NO_SUBINDEX (-1)

/// A get request for u's module, command, option code and index (from u->specifier), with the
/// subindex byte when subindex is 0 to 255. Null for a null u or when memory runs out.
vPacket* vUEI_CreateGetRequest(const uei* u, int subindex);
/// A set request carrying u's value by u->type (ueiTypeVoid makes a call), with the subindex byte
/// before the value when subindex is 0 to 255. Null for a null u, a byte-array type (see
/// vUEI_CreateBytesChunk) or another unknown type, or when memory runs out.
vPacket* vUEI_CreateSetRequest(const uei* u, int subindex);

/// Chunks needed to send length bytes (one chunk for zero bytes); 0 above vUEI_MAX_BYTES.
uint32_t vUEI_BytesChunkCount(uint32_t length);
/// Chunk number chunk of a set request sending length bytes from bytes: command, option | 0x80,
/// index | 0x20, the chunk's data (at most 24 bytes) and its sequence byte. Null for a null u, a
/// null bytes with a non-zero length, a chunk number past the last chunk, a transfer above
/// vUEI_MAX_BYTES, or when memory runs out.
vPacket* vUEI_CreateBytesChunk(const uei* u, const uint8_t* bytes, uint32_t length, uint32_t chunk);
/// Takes a received byte-array chunk into u->v.bytes when its chunk number is the expected one:
/// appends its data at *received, advances the expected chunk number, sets the more flag.
/// vErrNotFound for another chunk number (leave it for other readers), vErrPacket for a payload
/// shorter than 4 bytes, vErrMemory when the data would overflow the capacity (nothing is taken),
/// vErrParam for a null argument or a u that is not of ueiTypeBytes with a buffer and a count.
vErr vUEI_AcceptBytesChunk(const vPacket* p, uei* u);

/// Reads a reply into u: module, command, option and specifier bytes, and the value with its type
/// by payload length (3 none, 4 byte, 5 16 bits, 7 32 bits; another length carries none). Returns
/// the module's error code (payload byte 3, vErrUnknown when missing or zero) for an error reply,
/// vErrPacket for a payload shorter than 3 bytes or an invalid packet, vErrParam for a null u,
/// vErrNone otherwise.
vErr vUEI_ReadReply(const vPacket* p, uei* u);

#ifdef __cplusplus
}
#endif
