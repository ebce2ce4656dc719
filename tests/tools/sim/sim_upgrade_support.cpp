/*
 * Host-side building blocks for the upgrade tests, sending raw frames from the wire layout. Each
 * helper sends one request (most to module address 2 in the 0x5F family, or a build or option
 * query) and checks the reply's length before decoding it. loadLoader chains INIT, PREPARE into
 * RAM, DATA, SUM, LOAD and reconnect. writeFirmware does one PREPARE into flash, then DATA, SUM
 * and WRITE for each block. The running byte sum that sendData keeps is compared with the module's
 * SUM reply, so bytes the module lost or double-counted show up as a mismatch; multi-byte fields
 * in these commands are big-endian.
 */
#include "sim_upgrade_support.h"

#include <algorithm>

#include "tools/sim/FirmwareImage.h"

namespace simtest {

std::optional<Frame> prepare(RawClient& c, uint8_t flags, uint32_t address) {
    // Request [5F 03 flags address], the address big-endian; the reply is awaited by its [5F 07]
    // prefix, byte 2 being the status and, on success, bytes 3 and 4 the block size.
    return c.request(2,
                     {0x5F, 3, flags, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                      uint8_t(address)},
                     {0x5F, 7});
}

bool sendData(RawClient& c, const Bytes& data, uint32_t* sum) {
    for (size_t pos = 0; pos < data.size();) {
        // At most 26 data bytes per packet; e.g. 60 bytes go as 26, 26 and 8.
        size_t n = std::min<size_t>(26, data.size() - pos);
        Bytes req(data.begin() + pos, data.begin() + pos + n);
        req.insert(req.begin(), {0x5F, 1});
        auto r = c.request(2, req, {0x5F, 1});
        // A reply must be exactly [5F 01 taken]; a missing or differently sized reply aborts the
        // whole transfer with false.
        if (!r || r->payload.size() != 3) return false;
        // Any count other than n, including 0, sends the same chunk again; the loop ends early
        // only when a reply is missing or malformed.
        if (r->payload[2] != n) continue;  // not taken: send the same bytes again
        // Only accepted chunks are added, so *sum matches what the module should report for the
        // bytes it took.
        for (size_t i = 0; i < n; ++i) *sum += data[pos + i];
        pos += n;
    }
    return true;
}

/// The big-endian word at p[at..at+3].
uint32_t be32(const Bytes& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

std::optional<uint32_t> deviceSum(RawClient& c) {
    auto r = c.request(2, {0x5F, 4}, {0x5F, 7});
    // A SUM reply is [5F 07 status sum32]; a nonzero status gives none, like a missing reply.
    if (!r || r->payload.size() != 7 || r->payload[2] != 0) return std::nullopt;
    return be32(r->payload, 3);
}

std::optional<uint32_t> getU32(RawClient& c, uint8_t address, uint8_t option) {
    // Bit 0x40 is set in the requested option, while the reply is matched on the plain option; the
    // value is read from reply bytes 3 to 6.
    auto r = c.request(address, uei(3, uint8_t(0x40 | option)), {3, option});
    if (!r || r->payload.size() != 7) return std::nullopt;
    return be32(r->payload, 3);
}

std::optional<uint32_t> buildQuery(RawClient& c) {
    auto r = c.request(2, {0x49, 0xFF}, {0x49, 0xFF});
    if (!r || r->payload.size() != 6) return std::nullopt;
    // A build reply is [49 FF build32], the build at bytes 2 to 5.
    return be32(r->payload, 2);
}

bool reconnect(RawClient& c, uint16_t port) {
    // Close, connect and sync are repeated until sync answers address 2 or 3 s pass; each connect
    // gets only the time that is left.
    const int64_t deadline = nowMs() + 3000;
    while (nowMs() < deadline) {
        c.close();
        if (c.connect(port, int(deadline - nowMs())) && c.sync(1000) == 2) return true;
    }
    return false;
}

Bytes firmwareImage(uint32_t build, uint32_t version, uint32_t serial, size_t payloadSize) {
    hxfw::ImageInfo info;
    info.build = build;
    info.version = version;
    info.model = 0x13;
    info.serial = 0xDEADDEAD;  // a generic image, patched per device as the updater does
    Bytes payload(payloadSize);
    // Payload byte i is (i * 13 + 5) mod 256, so two payloads of the same size are identical.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13 + 5);
    Bytes image = hxfw::buildImage(info, payload);
    hxfw::patchSerial(image.data(), serial);
    return image;
}

bool loadLoader(RawClient& c, uint16_t port, bool expectAnnouncement) {
    auto init = c.request(2, {0x5F, 0}, {0x5F, 0});
    // INIT must answer exactly [5F 00 10 00 00 00].
    if (!init || init->payload != Bytes({0x5F, 0, 0x10, 0, 0, 0})) return false;
    auto p = prepare(c, 0, hxfw::kLoaderLoadAddress);
    if (!p || p->payload.size() != 5 || p->payload[2] != 0) return false;
    // 60 filler bytes serve as the loader block.
    Bytes loader(60, 0xA5);
    uint32_t sum = 0;
    if (!sendData(c, loader, &sum) || deviceSum(c) != sum) return false;
    c.sendFrame(2, {0x5F, 2});
    if (!c.awaitClosed(1000)) return false;  // LOAD: no reply, the link drops
    if (!reconnect(c, port)) return false;
    return !expectAnnouncement || c.awaitPrefix({0x5F, 2}, 1000).has_value();
}

vErr writeFirmware(RawClient& c, const Bytes& image, uint32_t address) {
    auto p = prepare(c, 1, address);
    if (!p || p->payload.size() != 5) return vErrTimeout;
    // A nonzero PREPARE status is passed back as the error.
    if (p->payload[2] != 0) return p->payload[2];
    // The block size comes from PREPARE reply bytes 3 and 4, big-endian.
    const uint16_t blockSize = uint16_t(p->payload[3] << 8 | p->payload[4]);
    for (size_t pos = 0; pos < image.size(); pos += blockSize) {
        size_t n = std::min<size_t>(blockSize, image.size() - pos);
        uint32_t sum = 0;
        if (!sendData(c, Bytes(image.begin() + pos, image.begin() + pos + n), &sum)) return vErrPacket;
        // A SUM mismatch and a refused WRITE both give vErrInvalidOption.
        if (deviceSum(c) != sum) return vErrInvalidOption;
        // WRITE [5F 05 n] names, big-endian, the number of bytes sent for this block.
        auto w = c.request(2, {0x5F, 5, uint8_t(n >> 8), uint8_t(n)}, {0x5F, 7});
        if (!w) return vErrTimeout;
        if (w->payload.size() < 3 || w->payload[2] != 0) return vErrInvalidOption;
    }
    return vErrNone;
}

}  // namespace simtest
