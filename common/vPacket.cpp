#include "common/vPacket.h"

#include <cstdlib>
#include <cstring>

namespace {

// Address, length and a full payload: the most wire bytes one packet takes.
constexpr unsigned kMaxWireBytes = vPACKET_MAX_DATA + 2;

bool hasPayload(const vPacket* p, unsigned bytes) {
    return vVALIDPACKET(p) && p->dataSize >= bytes;
}

}  // namespace

vPacket* vPacket_Create(void) {
    auto* p = static_cast<vPacket*>(std::calloc(1, sizeof(vPacket)));
    if (p != nullptr) p->marker = vPACKET_MARKER;
    return p;
}

vPacket* vPacket_CreateWithData(uint8_t address, uint32_t length, const uint8_t* data) {
    // The whole length is checked: truncating it would build a different packet than asked for.
    if (data == nullptr || length > vPACKET_MAX_DATA) return nullptr;
    vPacket* p = vPacket_Create();
    if (p == nullptr) return nullptr;
    p->address = address;
    p->dataSize = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(p->data, data, length);
    p->received = static_cast<uint8_t>(length + 2);
    return p;
}

vPacket* vPacket_Copy(const vPacket* p) {
    if (!vVALIDPACKET(p) || p->dataSize > vPACKET_MAX_DATA) return nullptr;
    return vPacket_CreateWithData(p->address, p->dataSize, p->data);
}

vErr vPacket_GetCmd(const vPacket* p, uint8_t* out) {
    if (out == nullptr) return vErrParam;
    if (!hasPayload(p, 1)) return vErrPacket;
    *out = p->data[0];
    return vErrNone;
}

vErr vPacket_GetOption(const vPacket* p, uint8_t* out) {
    if (out == nullptr) return vErrParam;
    if (!hasPayload(p, 2)) return vErrPacket;
    *out = p->data[1] & 0x3F;
    return vErrNone;
}

vErr vPacket_GetIndex(const vPacket* p, uint8_t* out) {
    if (out == nullptr) return vErrParam;
    if (!hasPayload(p, 3)) return vErrPacket;
    *out = p->data[2] & 0x1F;
    return vErrNone;
}

vErr vPacket_Reset(vPacket* p) {
    if (!vVALIDPACKET(p)) return vErrParam;
    p->received = 0;
    p->address = 0;
    p->dataSize = 0;
    std::memset(p->data, 0, sizeof p->data);
    return vErrNone;
}

vErr vPacket_AddByte(vPacket* p, uint8_t byte) {
    if (!vVALIDPACKET(p)) return vErrParam;
    // The byte's place comes from the count of accepted bytes, which only grows on acceptance, so a
    // rejected byte or a packet fed on after an error can never write outside the payload.
    unsigned position = p->received;
    if (position + 1 > kMaxWireBytes) return vErrOverrun;
    if (position == 0) {
        if (byte == 0 || (byte & 1) != 0) return vErrPacket;
        p->address = byte;
    } else if (position == 1) {
        if (byte > vPACKET_MAX_DATA) return vErrPacket;
        p->dataSize = byte;
    } else if (position < static_cast<unsigned>(p->dataSize) + 2) {
        p->data[position - 2] = byte;
    } else {
        return vErrPacket;
    }
    p->received = static_cast<uint8_t>(position + 1);
    return vErrNone;
}

bool vPacket_IsComplete(const vPacket* p) {
    return vVALIDPACKET(p) && p->received == static_cast<unsigned>(p->dataSize) + 2;
}

vErr vPacket_Destroy(vPacket** p) {
    if (p == nullptr || *p == nullptr) return vErrParam;
    (*p)->marker = 0;  // a stale pointer to the freed record no longer passes vVALIDPACKET
    std::free(*p);
    *p = nullptr;
    return vErrNone;
}
