#pragma once
/// The bird file layout in one place: the header, the body's block records, the info fields and the
/// serial-number offsets. BirdFile reads with it and BirdBuilder writes with it, so that the reader,
/// the helixport-bird tool and the tests' fixtures cannot drift apart.
///
/// File:  "bird" | version major (u8) | version minor (u8) | zlib stream of the body
/// Body:  block count N (u32) | N blocks | file checksum (u32)
/// Block: header byte (type in bits 0-4, flags in bits 5-7) | length L (u32) | L data bytes
/// Every multi-byte integer is big-endian.

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

/// "bird" read big-endian.
constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;
/// Format version bytes 1, 1 read big-endian.
constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
constexpr unsigned BIRD_FILE_FLAG_SHIFT = 5;

/// Block types as the header byte carries them.
enum BirdBlockType : uint8_t {
    kBirdBlockLoader = 0,         ///< load address (u32) then the loader image
    kBirdBlockFirmware = 1,       ///< load address (u32) then the firmware image
    kBirdBlockSerialOffsets = 2,  ///< serial-number address (u32), descriptor address (u32); 0 = none
    kBirdBlockInfo = 4,           ///< four 16-byte space-padded text fields
    kBirdBlockStartAddress = 5,   ///< start address (u32) of the recovery loader
};

constexpr size_t kBirdHeaderSize = 6;
constexpr size_t kBirdCountSize = 4;
constexpr size_t kBirdChecksumSize = 4;
constexpr size_t kBirdBlockHeaderSize = 5;
constexpr size_t kBirdAddressSize = 4;
constexpr size_t kBirdSerialOffsetsSize = 8;
constexpr size_t kBirdInfoFieldSize = 16;
constexpr size_t kBirdInfoSize = 64;
/// Hard cap on the decompressed body, against decompression bombs.
constexpr size_t kBirdMaxBodySize = 64u << 20;

/// The info block's fields, in order.
enum BirdInfoField : unsigned {
    kBirdInfoBuild = 0,
    kBirdInfoVersion = 1,
    kBirdInfoSerial = 2,
    kBirdInfoModel = 3
};

/// 4 bytes as a big-endian unsigned value.
inline uint32_t BirdGetInt(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
/// 2 bytes as a big-endian unsigned value.
inline uint16_t BirdGetShort(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
/// Appends value as 4 big-endian bytes.
void BirdPutInt(std::vector<uint8_t>& out, uint32_t value);

/// Whether a block of this type starts with a 4-byte load address.
inline bool BirdHasAddress(uint8_t type) {
    return type == kBirdBlockLoader || type == kBirdBlockFirmware;
}
/// The header byte of a block.
inline uint8_t BirdBlockHeaderByte(uint8_t type, uint8_t flags) {
    return static_cast<uint8_t>((type & BIRD_FILE_TYPE_MASK) |
                                (flags << BIRD_FILE_FLAG_SHIFT & BIRD_FILE_FLAG_MASK));
}

/// One block as found in a body; data points into the body.
struct BirdBlockView {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0;  ///< load address of loader and firmware blocks of at least 4 bytes, else 0
    const uint8_t* data = nullptr;
};

/// Walks a decompressed body: the stored count, the blocks that fit, then the checksum.
class BirdBodyReader {
  public:
    BirdBodyReader(const uint8_t* body, size_t len);
    /// The block count the producer stored (0 when the body is too short to hold one).
    uint32_t StoredCount() const { return stored_count_; }
    /// The next block when a whole block header remains and its data fits; false ends the walk
    /// (a block whose data runs past the end is not returned).
    bool Next(BirdBlockView& block);
    /// Reads the checksum after the last block (0 when fewer than 4 bytes remain) and returns the
    /// bytes left after it: 0 for a well-formed body, negative when the checksum was cut short.
    int64_t ReadChecksum(uint32_t& checksum);

  private:
    const uint8_t* p_;
    size_t remaining_;
    uint32_t stored_count_ = 0;
};

/// Inflates one zlib stream into out until the stream ends. Returns Z_OK, or a zlib error code:
/// Z_DATA_ERROR for a corrupt stream, Z_BUF_ERROR for one cut short or larger than cap bytes,
/// Z_MEM_ERROR. out is malloc'ed (free it), and holds the inflated bytes only on Z_OK.
int BirdInflate(const uint8_t* src, size_t len, size_t cap, uint8_t** out, size_t* out_len);

/// The 16-byte info field at index of an info block's data, up to what the block holds.
std::string_view BirdInfoFieldText(const uint8_t* data, uint32_t length, unsigned index);

/// The checksum that helixport-bird writes into the files it builds: CRC-32 (zlib's crc32, the
/// IEEE 802.3 polynomial) of the body's bytes before the checksum. The maker's server computes its
/// own checksum by its own rule, so no reader ever judges a file by this one.
uint32_t BirdChecksum(const uint8_t* body, size_t len_before_checksum);

/// Assembles bird files from blocks in the order they are added.
class BirdBuilder {
  public:
    /// A loader block: address, then the image.
    BirdBuilder& Loader(uint32_t address, std::span<const uint8_t> image, uint8_t flags = 0);
    /// A firmware block: address, then the image.
    BirdBuilder& Firmware(uint32_t address, std::span<const uint8_t> image, uint8_t flags = 0);
    /// The serial-number offsets block.
    BirdBuilder& SerialOffsets(uint32_t serial_address, uint32_t descriptor_address);
    /// The info block: build in decimal, version text, serial as %08X, model name, each space-padded
    /// to 16 bytes. Throws std::length_error when a text is longer than 16 bytes.
    BirdBuilder& Info(uint32_t build, std::string_view version, uint32_t serial, std::string_view model);
    /// The info block from four raw texts, each space-padded to 16 bytes (std::length_error when longer).
    BirdBuilder& InfoFields(std::string_view build, std::string_view version, std::string_view serial,
                            std::string_view model);
    /// The start-address block.
    BirdBuilder& StartAddress(uint32_t address);
    /// A block of any type with the given data as it stands.
    BirdBuilder& Raw(uint8_t type, uint8_t flags, std::span<const uint8_t> data);
    /// Stores count instead of the number of blocks (for malformed fixtures).
    BirdBuilder& StoredCount(uint32_t count);

    /// count, blocks and the CRC-32 checksum.
    std::vector<uint8_t> Body() const;
    /// The whole file: header and the compressed body.
    std::vector<uint8_t> File() const { return Wrap(Body()); }
    /// A header of the given version followed by body compressed as one zlib stream.
    static std::vector<uint8_t> Wrap(std::span<const uint8_t> body, uint16_t version = BIRD_FILE_VERSION);

  private:
    std::vector<uint8_t> blocks_;
    uint32_t count_ = 0;
    bool count_overridden_ = false;
    uint32_t stored_count_ = 0;
};
