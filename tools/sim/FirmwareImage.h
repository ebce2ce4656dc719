#pragma once
/// Layout of a simulated module's firmware image in flash. One place for the layout: the module
/// simulator boots what it finds here, and the bird-file tool builds images (and the serial offsets
/// block of generic bird files) from the same constants and functions. No dependencies.
///
/// Flash of a simulated module spans [kFlashBase, kFlashBase + kFlashSize). The firmware image sits at
/// kImageBase (the firmware block's load address in a bird file):
///
///   offset  size  field (32-bit words little-endian, as the module's processor stores them)
///   0x000   256   vector table area (not checksummed: the updater may patch its checksum word w7)
///   0x100   4     magic kImageMagic ("HXFW" read as a little-endian word)
///   0x104   4     header format, kImageFormat
///   0x108   4     build number
///   0x10C   4     packed firmware version
///   0x110   4     model code
///   0x114   4     image length in bytes, counted from kImageBase (header and payload included)
///   0x118   4     checksum: 32-bit sum of the image bytes from 0x100 to the image end, without the
///                 checksum word and without the serial area 0x120..0x137
///   0x11C   4     reserved (0)
///   0x120   4     serial number (kSerialNumberAddress; the word a generic bird file names)
///   0x124   4     reserved (0)
///   0x128   16    serial-number descriptor (kSerialDescriptorAddress): 8 UTF-16LE code units, the
///                 serial as "%08X"; the module's USB serial-number string is read from here
///   0x138   8     reserved (0)
///   0x140   ...   payload, up to the image length
///
/// Loader images are sent to RAM at kLoaderLoadAddress; their content is not interpreted.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hxfw {

constexpr uint32_t kFlashBase = 0x00000000u;
constexpr uint32_t kFlashSize = 0x00080000u;  // 512 KiB
constexpr uint32_t kImageBase = kFlashBase;

constexpr uint32_t kLoaderLoadAddress = 0x10000000u;  // loader blocks go to RAM here
constexpr uint32_t kLoaderRamSize = 0x00010000u;      // 64 KiB of RAM for a loader

constexpr uint32_t kImageMagic = 0x57465848u;  // bytes 'H' 'X' 'F' 'W'
constexpr uint32_t kImageFormat = 1;

constexpr uint32_t kHeaderOffset = 0x100;
constexpr uint32_t kMagicOffset = 0x100;
constexpr uint32_t kFormatOffset = 0x104;
constexpr uint32_t kBuildOffset = 0x108;
constexpr uint32_t kVersionOffset = 0x10C;
constexpr uint32_t kModelOffset = 0x110;
constexpr uint32_t kLengthOffset = 0x114;
constexpr uint32_t kChecksumOffset = 0x118;
constexpr uint32_t kSerialOffset = 0x120;
constexpr uint32_t kDescriptorOffset = 0x128;
constexpr uint32_t kDescriptorSize = 16;
constexpr uint32_t kSerialAreaBegin = 0x120;  // excluded from the checksum: patched per device
constexpr uint32_t kSerialAreaEnd = 0x138;
constexpr uint32_t kPayloadOffset = 0x140;
constexpr uint32_t kMinImageLength = kPayloadOffset;

/// Device addresses that generic bird files name in their serial offsets block.
constexpr uint32_t kSerialNumberAddress = kImageBase + kSerialOffset;
constexpr uint32_t kSerialDescriptorAddress = kImageBase + kDescriptorOffset;

/// Serial number of a module that does not know its own (a loader without a valid image).
constexpr uint32_t kUnknownSerial = 0xDEADDEADu;

/// What an image header says.
struct ImageInfo {
    uint32_t build = 0;
    uint32_t version = 0;  ///< packed version
    uint32_t model = 0;
    uint32_t serial = 0;     ///< the serial-number word
    std::string descriptor;  ///< the 8 characters of the serial-number descriptor (low bytes)
    uint32_t length = 0;     ///< image length from kImageBase
};

inline uint32_t getLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void putLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

/// The checksum of an image of `length` bytes starting at `image` (which is kImageBase).
inline uint32_t imageChecksum(const uint8_t* image, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = kHeaderOffset; i < length; ++i) {
        if (i >= kChecksumOffset && i < kChecksumOffset + 4) continue;
        if (i >= kSerialAreaBegin && i < kSerialAreaEnd) continue;
        sum += image[i];
    }
    return sum;
}

/// Writes `serial` into the serial word and the descriptor of an image (as the updater patches a
/// generic image: the word little-endian, the descriptor's low bytes, high bytes untouched).
inline void patchSerial(uint8_t* image, uint32_t serial) {
    static const char kHex[] = "0123456789ABCDEF";
    putLE32(image + kSerialOffset, serial);
    for (int i = 0; i < 8; ++i)
        image[kDescriptorOffset + 2 * i] = uint8_t(kHex[(serial >> (28 - 4 * i)) & 0xF]);
}

/// A complete image: header for `info` (its length field is computed), serial word and descriptor from
/// `info.serial`, then `payload`; checksum filled in. The result is written to flash at kImageBase.
inline std::vector<uint8_t> buildImage(const ImageInfo& info, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> image(kPayloadOffset + payload.size(), 0);
    uint8_t* p = image.data();
    putLE32(p + kMagicOffset, kImageMagic);
    putLE32(p + kFormatOffset, kImageFormat);
    putLE32(p + kBuildOffset, info.build);
    putLE32(p + kVersionOffset, info.version);
    putLE32(p + kModelOffset, info.model);
    putLE32(p + kLengthOffset, uint32_t(image.size()));
    patchSerial(p, info.serial);
    for (size_t i = 0; i < payload.size(); ++i) p[kPayloadOffset + i] = payload[i];
    putLE32(p + kChecksumOffset, imageChecksum(p, uint32_t(image.size())));
    return image;
}

/// Reads the image that starts at `image` with `available` bytes of flash behind it. Returns an empty
/// string and fills `out` when the image is valid, else the reason it is not.
inline std::string parseImage(const uint8_t* image, size_t available, ImageInfo* out) {
    if (available < kMinImageLength) return "flash too small for an image header";
    if (getLE32(image + kMagicOffset) != kImageMagic) return "no image magic";
    if (getLE32(image + kFormatOffset) != kImageFormat) return "unknown image header format";
    uint32_t length = getLE32(image + kLengthOffset);
    if (length < kMinImageLength || length > available) return "image length out of range";
    if (getLE32(image + kChecksumOffset) != imageChecksum(image, length)) return "image checksum mismatch";
    out->build = getLE32(image + kBuildOffset);
    out->version = getLE32(image + kVersionOffset);
    out->model = getLE32(image + kModelOffset);
    out->serial = getLE32(image + kSerialOffset);
    out->length = length;
    out->descriptor.clear();
    for (uint32_t i = 0; i < 8; ++i) out->descriptor.push_back(char(image[kDescriptorOffset + 2 * i]));
    return std::string();
}

}  // namespace hxfw
