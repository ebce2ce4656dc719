#pragma once
/// A bird file: one firmware release for one device model, as the update server delivers it.
/// The system only reads bird files; the layout lives in updater/BirdLayout.h.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "updater/BirdLayout.h"

/// One block of a loaded bird file. data points into the owning BirdFile's buffer.
struct BirdBlock {
    uint8_t type = 0;      ///< header byte & 0x1F
    uint8_t flags = 0;     ///< header bits 5-7, 0 to 7
    uint32_t length = 0;   ///< data length as stored (the address word of loader/firmware included)
    uint32_t address = 0;  ///< load address of loader and firmware blocks, else 0
    unsigned char* data = nullptr;
};

class BirdFile {
  public:
    enum BLOCK_TYPE {
        BIRD_BLOCK_LOADER = kBirdBlockLoader,
        BIRD_BLOCK_FIRMWARE = kBirdBlockFirmware,
        BIRD_BLOCK_SERIAL_OFFSETS = kBirdBlockSerialOffsets,
        BIRD_BLOCK_INFO = kBirdBlockInfo,
        BIRD_BLOCK_START_ADDRESS = kBirdBlockStartAddress,
    };

    /// An empty file object (not loaded): no blocks, every number 0.
    BirdFile() = default;
    /// Loads path; throws std::runtime_error("Failed to load bird data") when the load fails.
    explicit BirdFile(const char* path);
    ~BirdFile();
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    /// Takes over path, fields, blocks and buffer; the source is left empty.
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;

    /// Reads, decompresses and scans the file named by the path.
    bool Load();
    /// Header check without loading: "bird" and two non-zero version bytes.
    static bool VerifyFile(const char* path);
    /// Whether the file at path is build `build` for the device `serial`: it passes the header check,
    /// loads with at least one block, its info block names `build`, and a device-specific file (one
    /// without serial-number offsets) names `serial`. On false, *problem (when given) says what is wrong.
    static bool CheckFor(const char* path, uint32_t build, uint32_t serial, std::string* problem);
    /// Inflates a zlib stream into the owned buffer (replacing it), up to kBirdMaxBodySize bytes.
    bool DecompressData(const unsigned char* src, unsigned int len);
    /// Records the blocks of a decompressed body; false when the size or the count does not add up
    /// (the blocks recorded so far stay). body must be the owned buffer.
    bool ScanBlocks(const unsigned char* body, unsigned int len);
    /// Copies of all blocks of a type, in file order.
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    /// Reads the addresses of the first serial-offsets block; false when there is none.
    bool FindSerialNumberOffsets();
    /// Patches serial into the firmware blocks at the serial-number and descriptor addresses.
    /// False when there is nothing to patch, or a non-zero address lies inside no firmware block.
    bool ReplaceSerialNumber(unsigned int serial);
    /// Sets word 7 of the vector table (firmware blocks at address 0) so the first eight words sum to 0.
    bool ReplaceVectorChecksum();
    /// Unscrambles the firmware payloads of a recovery image with the device's fingerprint.
    bool DecodeFirmwareBlocks(const unsigned int key[4]);
    /// Whether model is a prefix of the info block's model name (an empty model never matches).
    bool ValidateModel(const char* model) const;
    /// Whether serial equals GetSerialNumber().
    bool ValidateSerialNumber(unsigned int serial) const { return serial == GetSerialNumber(); }
    /// Serial number of the info block (hexadecimal), 0 when none.
    uint32_t GetSerialNumber() const;
    /// Build number of the info block (decimal), 0 when none.
    uint32_t GetBuild() const;
    /// Version text of the info block up to its first space, empty when none.
    std::string GetVersion() const;
    /// Diagnostic search of pattern in the firmware blocks; logs each match.
    bool ValidateData(const unsigned char* pattern, unsigned int len) const;
    /// Diagnostic hex dump of every block of a type (standard output unless out is given).
    bool DumpBlocks(BLOCK_TYPE type, FILE* out = stdout) const;

    const std::string& Path() const { return path; }
    uint32_t Signature() const { return signature; }
    uint32_t FormatVersion() const { return format_version; }
    uint32_t FileChecksum() const { return file_checksum; }
    uint32_t BlockCount() const { return static_cast<uint32_t>(blocks.size()); }
    const std::vector<BirdBlock>& Blocks() const { return blocks; }
    bool SerialOffsetsPresent() const { return serial_offsets_present; }
    uint32_t SerialNumberAddress() const { return serial_number_address; }
    uint32_t DescriptorAddress() const { return descriptor_address; }
    uint32_t DataSize() const { return data_size; }

  private:
    const BirdBlock* _first(BLOCK_TYPE type) const;
    std::string _info_field(unsigned index) const;
    void _release();

    std::string path;
    uint32_t signature = 0;
    uint32_t format_version = 0;
    uint32_t file_checksum = 0;
    std::vector<BirdBlock> blocks;
    bool serial_offsets_present = false;
    uint32_t serial_number_address = 0;
    uint32_t descriptor_address = 0;
    unsigned char* data = nullptr;
    uint32_t data_size = 0;
};
