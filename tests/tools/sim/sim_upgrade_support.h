#pragma once
// Host-side steps of the upgrade command for the simulator's tests, written from the wire layout.

#include <stdint.h>

#include <optional>

#include "common/vError.h"
#include "sim_client_support.h"

namespace simtest {

/// PREPARE for a block at `address`; the status reply.
std::optional<Frame> prepare(RawClient& c, uint8_t flags, uint32_t address);
/// DATA packets of at most 26 bytes, each repeated until the module takes all of it; adds the taken
/// bytes to `*sum`. False when a reply is missing.
bool sendData(RawClient& c, const Bytes& data, uint32_t* sum);
/// SUM: the module's byte sum, none on a missing or refused reply.
std::optional<uint32_t> deviceSum(RawClient& c);
/// A 32-bit system entity option of the module at `address`.
std::optional<uint32_t> getU32(RawClient& c, uint8_t address, uint8_t option);
/// The build query [49 FF].
std::optional<uint32_t> buildQuery(RawClient& c);
/// Connects again (the module may still be restarting) and syncs with address 2.
bool reconnect(RawClient& c, uint16_t port);
/// A firmware image built as a generic image and then patched with `serial`.
Bytes firmwareImage(uint32_t build, uint32_t version, uint32_t serial, size_t payloadSize);
/// INIT, a 60-byte loader block, SUM check, LOAD, link drop, reconnect, and (unless told otherwise)
/// the loader's announcement [5F 02].
bool loadLoader(RawClient& c, uint16_t port, bool expectAnnouncement = true);
/// PREPARE at `address` and the image in block-size chunks, each checked by SUM and written.
vErr writeFirmware(RawClient& c, const Bytes& image, uint32_t address);

}  // namespace simtest
