/*
 * Builds and parses UEI payloads inside vPackets. Request builders share requestHeader for the
 * command, option and specifier bytes, then add an optional subindex and a big-endian value. Byte
 * arrays are cut into 24-byte chunks, each ending in a sequence byte. Replies are decoded back
 * into a uei by payload length. The classifiers look only at payload bytes: the first byte against
 * a fixed command list, the option's request bits and the specifier's stream flag. Each builder
 * fills a stack buffer of vPACKET_MAX_DATA bytes and returns what vPacket_CreateWithData gives.
 */
#include "common/vUEI.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Commands whose payload is not a UEI payload: heartbeat, store slots, module-specific commands and
// the link-level addresses.
constexpr std::array<uint8_t, 13> kNotUEICommands = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// Needs dataSize above 0; each caller checks that first.
uint8_t lastPayloadByte(const vPacket* p) {
    return p->data[p->dataSize - 1];
}

bool hasSubindex(int subindex) {
    return subindex >= 0 && subindex <= 0xFF;
}

// Payload header of a request: command, option code with the request bits, index with the host flag.
// Returns the payload length so far (3, or 4 with a subindex).
uint32_t requestHeader(uint8_t* payload, const uei* u, uint8_t requestBits, int subindex) {
    // Example: command 10, option 0x05, specifier 0x03, a get with subindex 2 gives [10, 0x45,
    // 0x23, 2] and length 4.
    payload[0] = u->command;
    payload[1] = static_cast<uint8_t>((u->option & vUEI_OPTION_MASK) | requestBits);
    payload[2] = static_cast<uint8_t>((u->specifier & vUEI_INDEX_MASK) | vUEI_SPECIFIER_REQUEST);
    if (!hasSubindex(subindex)) return 3;
    payload[3] = static_cast<uint8_t>(subindex);
    return 4;
}

}  // namespace

// Bytes {0x12, 0x34} read as 0x1234; StoreShort of 0x1234 writes them back.
uint16_t vUEI_RetrieveShort(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void vUEI_StoreShort(uint8_t* bytes, uint32_t v) {
    bytes[0] = static_cast<uint8_t>(v >> 8);
    bytes[1] = static_cast<uint8_t>(v);
}

uint32_t vUEI_RetrieveInt(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void vUEI_StoreInt(uint8_t* bytes, uint32_t v) {
    bytes[0] = static_cast<uint8_t>(v >> 24);
    bytes[1] = static_cast<uint8_t>(v >> 16);
    bytes[2] = static_cast<uint8_t>(v >> 8);
    bytes[3] = static_cast<uint8_t>(v);
}

// ntohl leaves the words unchanged on a big-endian host.
void vUEI_ModifyIntBuffer(uint32_t* words, uint32_t n) {
    if (words == nullptr) return;
    for (uint32_t i = 0; i < n; ++i) words[i] = ntohl(words[i]);
}

// A last byte of 0x83 means chunk 3 with more chunks following.
uint8_t vUEI_getBytesSequence(const vPacket* p) {
    if (p == nullptr || p->dataSize == 0) return 0;
    return lastPayloadByte(p) & 0x7F;
}

bool vUEI_getBytesContinue(const vPacket* p) {
    if (p == nullptr || p->dataSize == 0) return false;
    return lastPayloadByte(p) > 127;
}

// 28 is 3 header bytes, 24 data bytes and the sequence byte of a full chunk.
bool vUEI_getBytesFullPacket(const vPacket* p) {
    return p != nullptr && (p->dataSize == 27 || p->dataSize == 28);
}

// Only the first payload byte is checked against the thirteen commands of kNotUEICommands.
bool vUEI_isNotUEIPayload(const vPacket* p) {
    if (p == nullptr || p->dataSize == 0) return false;
    return std::find(kNotUEICommands.begin(), kNotUEICommands.end(), p->data[0]) != kNotUEICommands.end();
}

bool vUEI_isUEIPayload(const vPacket* p) {
    return !vUEI_isNotUEIPayload(p);
}

bool vUEI_isStreamPacket(const vPacket* p) {
    // Option bits 0xC0 clear means neither the get nor the set bit, so requests and
    // acknowledgements are excluded.
    return p != nullptr && p->dataSize >= 5 && vUEI_isUEIPayload(p) && (p->data[1] & 0xC0) == 0 &&
           (p->data[2] & vUEI_SPECIFIER_STREAM) != 0;
}

vPacket* vUEI_CreateGetRequest(const uei* u, int subindex) {
    if (u == nullptr) return nullptr;
    uint8_t payload[vPACKET_MAX_DATA];
    uint32_t length = requestHeader(payload, u, vUEI_OPTION_GET, subindex);
    return vPacket_CreateWithData(u->module, length, payload);
}

vPacket* vUEI_CreateSetRequest(const uei* u, int subindex) {
    if (u == nullptr) return nullptr;
    uint8_t payload[vPACKET_MAX_DATA];
    uint32_t length = requestHeader(payload, u, vUEI_OPTION_SET, subindex);
    // ueiTypeBytes reaches the default and yields null; byte arrays go through
    // vUEI_CreateBytesChunk.
    switch (u->type) {
        case ueiTypeVoid:
            break;
        case ueiTypeByte:
            payload[length++] = u->v.byteVal;
            break;
        case ueiTypeShort:
            vUEI_StoreShort(payload + length, u->v.shortVal);
            length += 2;
            break;
        case ueiTypeInt:
            vUEI_StoreInt(payload + length, u->v.intVal);
            length += 4;
            break;
        default:
            return nullptr;
    }
    return vPacket_CreateWithData(u->module, length, payload);
}

// Examples: 25 bytes need (25 + 23) / 24 = 2 chunks, 3072 bytes need 128, and 3073 give 0.
uint32_t vUEI_BytesChunkCount(uint32_t length) {
    if (length > vUEI_MAX_BYTES) return 0;
    if (length == 0) return 1;
    return (length + vUEI_CHUNK_DATA - 1) / vUEI_CHUNK_DATA;
}

vPacket* vUEI_CreateBytesChunk(const uei* u, const uint8_t* bytes, uint32_t length, uint32_t chunk) {
    uint32_t chunks = vUEI_BytesChunkCount(length);
    // A length above vUEI_MAX_BYTES gives 0 chunks, so every chunk number is rejected.
    if (u == nullptr || (bytes == nullptr && length > 0) || chunk >= chunks) return nullptr;
    uint8_t payload[vPACKET_MAX_DATA];
    uint32_t size = requestHeader(payload, u, vUEI_OPTION_SET, vUEI_NO_SUBINDEX);
    uint32_t offset = chunk * vUEI_CHUNK_DATA;
    // For 30 bytes, chunk 0 carries 24 bytes with sequence 0x80 (payload 28), and chunk 1 carries
    // 6 bytes with sequence 0x01 (payload 10); zero bytes give one chunk with no data.
    uint32_t count = std::min(vUEI_CHUNK_DATA, length - offset);
    if (count > 0) std::memcpy(payload + size, bytes + offset, count);
    size += count;
    bool more = chunk + 1 < chunks;
    payload[size++] = static_cast<uint8_t>(chunk | (more ? vUEI_CHUNK_MORE : 0u));
    return vPacket_CreateWithData(u->module, size, payload);
}

vErr vUEI_AcceptBytesChunk(const vPacket* p, uei* u) {
    if (!vVALIDPACKET(p) || u == nullptr || u->type != ueiTypeBytes || u->v.bytes.data == nullptr ||
        u->v.bytes.received == nullptr)
        return vErrParam;
    if (p->dataSize < 4) return vErrPacket;
    ueiBytes& b = u->v.bytes;
    if (vUEI_getBytesSequence(p) != (b.chunk & 0x7F)) return vErrNotFound;
    uint32_t count = p->dataSize - 4u;
    // Checking received against capacity first keeps the subtraction from wrapping: capacity 48,
    // received 40 and count 10 fail, since 10 > 8.
    if (*b.received > b.capacity || count > b.capacity - *b.received) return vErrMemory;
    if (count > 0) std::memcpy(b.data + *b.received, p->data + 3, count);
    *b.received += count;
    // Chunk numbers run 0 to 127, then wrap to 0, matching the 7-bit sequence field.
    b.chunk = static_cast<uint8_t>((b.chunk + 1) & 0x7F);
    b.more = vUEI_getBytesContinue(p) ? 1 : 0;
    return vErrNone;
}

vErr vUEI_ReadReply(const vPacket* p, uei* u) {
    if (u == nullptr) return vErrParam;
    if (!vVALIDPACKET(p) || p->dataSize < 3) return vErrPacket;
    u->module = p->address;
    u->command = p->data[0];
    u->option = p->data[1];
    u->specifier = p->data[2];
    // The module's error byte is returned as the vErr itself and kept in byteVal.
    if ((p->data[2] & vUEI_SPECIFIER_ERROR) != 0) {
        // An error reply that names no error must still not read as success.
        uint8_t code = p->dataSize >= 4 ? p->data[3] : 0;
        u->type = ueiTypeByte;
        u->v.byteVal = code;
        return code != vErrNone ? static_cast<vErr>(code) : static_cast<vErr>(vErrUnknown);
    }
    // Payloads of 3, 6 or more than 7 bytes carry no value; [cmd, opt, spec, 0x01, 0x02] reads as
    // short 0x0102.
    switch (p->dataSize) {
        case 4:
            u->type = ueiTypeByte;
            u->v.byteVal = p->data[3];
            break;
        case 5:
            u->type = ueiTypeShort;
            u->v.shortVal = vUEI_RetrieveShort(p->data + 3);
            break;
        case 7:
            u->type = ueiTypeInt;
            u->v.intVal = vUEI_RetrieveInt(p->data + 3);
            break;
        default:
            u->type = ueiTypeVoid;
            break;
    }
    return vErrNone;
}
