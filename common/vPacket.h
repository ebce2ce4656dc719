#pragma once
/// One module packet: address, payload length and up to 28 payload bytes, as framed on a link.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Largest payload of one packet.
#define vPACKET_MAX_DATA 28
/// Marker of a valid packet record.
#define vPACKET_MARKER 0xBEEFu

/// A packet record. A packet is complete when received == dataSize + 2.
typedef struct vPacket {
    uint16_t marker;                 ///< vPACKET_MARKER while the record is valid
    uint8_t received;                ///< wire bytes accepted by vPacket_AddByte (address and length included)
    uint8_t address;                 ///< module address (even, non-zero) or a link-level address
    uint8_t dataSize;                ///< payload bytes, 0 to 28
    uint8_t data[vPACKET_MAX_DATA];  ///< payload; data[0] is the command
} vPacket;

/// True when p is non-null and carries the valid-packet marker.
#define vVALIDPACKET(p) ((p) != NULL && (p)->marker == vPACKET_MARKER)

/// A new empty valid packet; null when memory runs out.
vPacket* vPacket_Create(void);
/// A new complete packet of address and the first length bytes of data; null for a null data pointer,
/// a length above 28 or when memory runs out. A length of 0 with non-null data gives an empty packet.
vPacket* vPacket_CreateWithData(uint8_t address, uint32_t length, const uint8_t* data);
/// A new packet with p's address and payload; null when p is not valid.
vPacket* vPacket_Copy(const vPacket* p);
/// The command (payload byte 0). vErrParam for a null out, vErrPacket for an invalid or empty packet.
vErr vPacket_GetCmd(const vPacket* p, uint8_t* out);
/// The option code (payload byte 1, bits 0-5). vErrParam, vErrPacket (payload shorter than 2).
vErr vPacket_GetOption(const vPacket* p, uint8_t* out);
/// The entity index (payload byte 2, bits 0-4). vErrParam, vErrPacket (payload shorter than 3).
vErr vPacket_GetIndex(const vPacket* p, uint8_t* out);
/// Clears the received count, address, length and payload. vErrParam for an invalid packet.
vErr vPacket_Reset(vPacket* p);
/// Feeds one received wire byte: address, then length, then payload. A rejected byte leaves the
/// packet as it was. vErrParam (invalid packet), vErrPacket (zero or odd address, length above 28,
/// byte past the end of a complete packet), vErrOverrun (byte beyond the 30th).
vErr vPacket_AddByte(vPacket* p, uint8_t byte);
/// True when p is valid and all its wire bytes have arrived.
bool vPacket_IsComplete(const vPacket* p);
/// Frees *p and clears it. vErrParam when p or *p is null.
vErr vPacket_Destroy(vPacket** p);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <memory>

/// Releases an owned packet through vPacket_Destroy.
struct vPacketDeleter {
    void operator()(vPacket* p) const { vPacket_Destroy(&p); }
};
/// An owned packet for the library's C++ code and tests.
using vPacketPtr = std::unique_ptr<vPacket, vPacketDeleter>;
#endif
