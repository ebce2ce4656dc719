/*
 * Implements the bird layout helpers shared by reading and writing. On the write side, BirdBuilder
 * appends each block as a header byte, a 4-byte length and the data to one byte vector while
 * counting blocks. Body then prepends the count and appends a CRC-32, and Wrap adds the 6-byte
 * header and compresses the body. On the read side, BirdInflate expands the zlib stream into a
 * malloc'ed buffer no larger than the cap, and BirdBodyReader walks that buffer: the count first,
 * then blocks until one does not fit, then the checksum.
 */
#include "updater/BirdLayout.h"

#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

// Most significant byte first, so 0x01020304 appends 01 02 03 04.
void BirdPutInt(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The count is consumed here, so the first Next call starts at the first block header.
BirdBodyReader::BirdBodyReader(const uint8_t* body, size_t len) : p_(body), remaining_(len) {
    if (remaining_ >= kBirdCountSize) {
        stored_count_ = BirdGetInt(p_);
        p_ += kBirdCountSize;
        remaining_ -= kBirdCountSize;
    } else {
        // Too short to hold even the count: nothing to walk, and the checksum comes up short.
        p_ += remaining_;
        remaining_ = 0;
    }
}

bool BirdBodyReader::Next(BirdBlockView& block) {
    if (remaining_ < kBirdBlockHeaderSize) return false;
    uint32_t length = BirdGetInt(p_ + 1);
    if (length > remaining_ - kBirdBlockHeaderSize) return false;
    block.type = p_[0] & BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((p_[0] & BIRD_FILE_FLAG_MASK) >> BIRD_FILE_FLAG_SHIFT);
    block.length = length;
    block.data = p_ + kBirdBlockHeaderSize;
    // length still counts the address word, so a firmware block with 100 image bytes has length
    // 104.
    block.address = BirdHasAddress(block.type) && length >= kBirdAddressSize ? BirdGetInt(block.data) : 0;
    p_ += kBirdBlockHeaderSize + length;
    remaining_ -= kBirdBlockHeaderSize + length;
    return true;
}

// A failed Next leaves p_ on the rejected block, so its first bytes are read here as the checksum.
int64_t BirdBodyReader::ReadChecksum(uint32_t& checksum) {
    checksum = remaining_ >= kBirdChecksumSize ? BirdGetInt(p_) : 0;
    // Signed so a short tail shows up: 2 bytes left gives -2, and 10 bytes left gives 6 trailing
    // bytes.
    return static_cast<int64_t>(remaining_) - static_cast<int64_t>(kBirdChecksumSize);
}

int BirdInflate(const uint8_t* src, size_t len, size_t cap, uint8_t** out, size_t* out_len) {
    *out = nullptr;
    *out_len = 0;
    z_stream zs{};
    int rc = inflateInit(&zs);
    if (rc != Z_OK) return rc;
    // A first guess of four times the input, grown by doubling up to the cap: firmware with large
    // padded regions compresses far better than any fixed ratio.
    size_t capacity =
        std::max<size_t>(std::min(std::max<size_t>(len <= cap / 4 ? len * 4 : cap, 4096), cap), 1);
    // With len 1000 and the 64 MiB cap, the guess is 4000, raised to the 4096 floor. The min keeps
    // a cap below 4096 in force, and the max of 1 keeps the allocation non-empty.
    auto* buffer = static_cast<uint8_t*>(malloc(capacity));
    if (buffer == nullptr) {
        inflateEnd(&zs);
        return Z_MEM_ERROR;
    }
    size_t produced = 0;
    size_t consumed = 0;
    // avail_in and avail_out are uInt, so each inflate call gets at most this many bytes, and
    // longer buffers are fed over several passes.
    constexpr size_t kChunk = std::numeric_limits<uInt>::max();
    for (;;) {
        if (produced == capacity) {
            if (capacity >= cap) {
                // Full at the cap: the stream is larger than allowed unless it ends right here.
                uint8_t probe;
                // A one-byte probe distinguishes a stream that ends exactly at the cap from one
                // that would exceed it.
                zs.next_out = &probe;
                zs.avail_out = 1;
                zs.next_in = const_cast<Bytef*>(src + consumed);
                zs.avail_in = static_cast<uInt>(std::min(len - consumed, kChunk));
                size_t before = zs.avail_in;
                rc = inflate(&zs, Z_NO_FLUSH);
                consumed += before - zs.avail_in;
                // Success only if the stream ended without writing the probe byte.
                if (rc == Z_STREAM_END && zs.avail_out == 1) break;
                rc = rc == Z_DATA_ERROR || rc == Z_MEM_ERROR ? rc : Z_BUF_ERROR;
                break;
            }
            // Doubling is clamped to the cap, for example 4096, 8192 and so on up to 64 MiB. If
            // realloc fails, the old buffer is still owned and is freed below.
            size_t grown = std::min(capacity * 2, cap);
            auto* bigger = static_cast<uint8_t*>(realloc(buffer, grown));
            if (bigger == nullptr) {
                rc = Z_MEM_ERROR;
                break;
            }
            buffer = bigger;
            capacity = grown;
        }
        // Each pass resumes at the unconsumed input and the free tail of the buffer.
        zs.next_in = const_cast<Bytef*>(src + consumed);
        zs.avail_in = static_cast<uInt>(std::min(len - consumed, kChunk));
        zs.next_out = buffer + produced;
        zs.avail_out = static_cast<uInt>(std::min(capacity - produced, kChunk));
        size_t in_before = zs.avail_in;
        size_t out_before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        consumed += in_before - zs.avail_in;
        produced += out_before - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // the input ran out mid-stream
        // Z_OK, or Z_BUF_ERROR with no output room left, loops back so the buffer can grow.
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        free(buffer);
        // No dictionary is ever supplied, so a dictionary request is reported as corrupt data.
        return rc == Z_OK || rc == Z_NEED_DICT ? Z_DATA_ERROR : rc;
    }
    *out = buffer;
    *out_len = produced;
    return Z_OK;
}

std::string_view BirdInfoFieldText(const uint8_t* data, uint32_t length, unsigned index) {
    // Index 3 covers bytes 48 to 63. A 50-byte block yields 2 bytes, and a 40-byte block yields an
    // empty view.
    size_t start = static_cast<size_t>(index) * kBirdInfoFieldSize;
    if (data == nullptr || start >= length) return {};
    size_t n = std::min<size_t>(kBirdInfoFieldSize, length - start);
    return {reinterpret_cast<const char*>(data + start), n};
}

uint32_t BirdChecksum(const uint8_t* body, size_t len_before_checksum) {
    // crc32 with a null buffer returns the initial value. Lengths are uInt, so large bodies are
    // hashed in pieces.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (len_before_checksum > 0) {
        uInt n = static_cast<uInt>(std::min<size_t>(len_before_checksum, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, body, n);
        body += n;
        len_before_checksum -= n;
    }
    return static_cast<uint32_t>(crc);
}

BirdBuilder& BirdBuilder::Raw(uint8_t type, uint8_t flags, std::span<const uint8_t> data) {
    // The length field is 32 bits, so larger data could not be described.
    if (data.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("bird block too large");
    blocks_.push_back(BirdBlockHeaderByte(type, flags));
    BirdPutInt(blocks_, static_cast<uint32_t>(data.size()));
    blocks_.insert(blocks_.end(), data.begin(), data.end());
    // Counted even after StoredCount, which only changes what Body writes.
    ++count_;
    return *this;
}

// The address goes first and is counted in the block length.
static std::vector<uint8_t> _addressed(uint32_t address, std::span<const uint8_t> image) {
    std::vector<uint8_t> data;
    data.reserve(kBirdAddressSize + image.size());
    BirdPutInt(data, address);
    data.insert(data.end(), image.begin(), image.end());
    return data;
}

BirdBuilder& BirdBuilder::Loader(uint32_t address, std::span<const uint8_t> image, uint8_t flags) {
    return Raw(kBirdBlockLoader, flags, _addressed(address, image));
}

BirdBuilder& BirdBuilder::Firmware(uint32_t address, std::span<const uint8_t> image, uint8_t flags) {
    return Raw(kBirdBlockFirmware, flags, _addressed(address, image));
}

BirdBuilder& BirdBuilder::SerialOffsets(uint32_t serial_address, uint32_t descriptor_address) {
    std::vector<uint8_t> data;
    BirdPutInt(data, serial_address);
    BirdPutInt(data, descriptor_address);
    return Raw(kBirdBlockSerialOffsets, 0, data);
}

BirdBuilder& BirdBuilder::InfoFields(std::string_view build, std::string_view version,
                                     std::string_view serial, std::string_view model) {
    std::vector<uint8_t> data;
    for (std::string_view field : {build, version, serial, model}) {
        if (field.size() > kBirdInfoFieldSize) {
            throw std::length_error("info field '" + std::string(field) + "' is longer than 16 characters");
        }
        data.insert(data.end(), field.begin(), field.end());
        // Exactly 16 characters are allowed with no padding, so the block is always 64 bytes.
        data.insert(data.end(), kBirdInfoFieldSize - field.size(), ' ');
    }
    return Raw(kBirdBlockInfo, 0, data);
}

BirdBuilder& BirdBuilder::Info(uint32_t build, std::string_view version, uint32_t serial,
                               std::string_view model) {
    char serial_text[16];
    // A serial of 0x1A2B becomes "00001A2B". The build in decimal has at most 10 digits, so only
    // version or model can throw.
    snprintf(serial_text, sizeof serial_text, "%08X", serial);
    return InfoFields(std::to_string(build), version, serial_text, model);
}

BirdBuilder& BirdBuilder::StartAddress(uint32_t address) {
    std::vector<uint8_t> data;
    BirdPutInt(data, address);
    return Raw(kBirdBlockStartAddress, 0, data);
}

BirdBuilder& BirdBuilder::StoredCount(uint32_t count) {
    count_overridden_ = true;
    stored_count_ = count;
    return *this;
}

std::vector<uint8_t> BirdBuilder::Body() const {
    std::vector<uint8_t> body;
    body.reserve(kBirdCountSize + blocks_.size() + kBirdChecksumSize);
    BirdPutInt(body, count_overridden_ ? stored_count_ : count_);
    body.insert(body.end(), blocks_.begin(), blocks_.end());
    // The CRC covers the count and all blocks, which is exactly what precedes it.
    BirdPutInt(body, BirdChecksum(body.data(), body.size()));
    return body;
}

std::vector<uint8_t> BirdBuilder::Wrap(std::span<const uint8_t> body, uint16_t version) {
    // compressBound is the worst-case output size. compress2 replaces size with the real length,
    // which the resize below trims to.
    uLongf size = compressBound(body.size());
    std::vector<uint8_t> file(kBirdHeaderSize + size);
    file[0] = 'b';
    file[1] = 'i';
    file[2] = 'r';
    file[3] = 'd';
    file[4] = static_cast<uint8_t>(version >> 8);
    file[5] = static_cast<uint8_t>(version);
    if (compress2(file.data() + kBirdHeaderSize, &size, body.data(), body.size(), Z_BEST_COMPRESSION) !=
        Z_OK) {
        throw std::runtime_error("cannot compress the bird body");
    }
    file.resize(kBirdHeaderSize + size);
    return file;
}
