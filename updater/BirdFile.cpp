/*
 * Loads a bird firmware file into memory and lets callers inspect and patch its firmware blocks.
 * Load reads the whole file, takes the signature and format version from the header, and inflates
 * the rest into one heap buffer (data). It then records each block as a BirdBlock whose data
 * pointer points into that buffer, so blocks are valid only while the buffer lives, and _release
 * drops both together. The info block supplies model, serial number, build and version text. The
 * serial-offsets block, when present, gives the device addresses that ReplaceSerialNumber
 * rewrites. The patch methods edit payloads in place, in the inflated buffer only.
 */
#include "updater/BirdFile.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <stdexcept>
#include <utility>

#include "app/console/Log.h"
#include "common/vFile.h"

namespace {

/// Largest bird file read into memory: its body can never inflate within the cap when the
/// compressed stream alone is larger than the cap and zlib's worst-case overhead.
constexpr uint64_t kMaxFileSize = kBirdHeaderSize + kBirdMaxBodySize + (kBirdMaxBodySize >> 8) + 1024;

// Little-endian, assembled byte by byte, so unaligned bytes read the same on any host.
uint32_t _get_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void _put_le32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

/// Whether the n bytes at device address x lie inside a firmware block's payload.
bool _inside(const BirdBlock& block, uint32_t x, uint32_t n) {
    // A firmware block's first kBirdAddressSize bytes hold its address, so its payload spans
    // address to address + length - kBirdAddressSize. With address 0x1000 and a 0x100-byte
    // payload, 4 bytes at 0x10FC fit and 4 at 0x10FD do not. The 64-bit sums keep this from
    // wrapping.
    uint64_t start = block.address;
    uint64_t end = start + block.length - kBirdAddressSize;
    return x >= start && static_cast<uint64_t>(x) + n <= end;
}

}  // namespace

BirdFile::BirdFile(const char* file_path) : path(file_path != nullptr ? file_path : "") {
    // Construction either yields a loaded file or throws. A body whose blocks do not add up still
    // counts as loaded.
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::~BirdFile() {
    free(data);
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    // Self-move does nothing. Otherwise this object's buffer is freed first and other is left
    // empty, so its destructor has nothing left to free.
    if (this == &other) return *this;
    free(data);
    path = std::exchange(other.path, {});
    signature = std::exchange(other.signature, 0);
    format_version = std::exchange(other.format_version, 0);
    file_checksum = std::exchange(other.file_checksum, 0);
    blocks = std::exchange(other.blocks, {});
    serial_offsets_present = std::exchange(other.serial_offsets_present, false);
    serial_number_address = std::exchange(other.serial_number_address, 0);
    descriptor_address = std::exchange(other.descriptor_address, 0);
    data = std::exchange(other.data, nullptr);
    data_size = std::exchange(other.data_size, 0);
    return *this;
}

// Blocks point into data, so they are cleared together with it.
void BirdFile::_release() {
    free(data);
    data = nullptr;
    data_size = 0;
    blocks.clear();
}

bool BirdFile::Load() {
    const char* name = path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    if (!vFile_Exists(name)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        return false;
    }
    vFile file = vFile_Open(name, vFileModeRead);
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
        return false;
    }
    uint64_t size = 0;
    vErr err = vFile_GetSize(file, &size);
    // An oversized file is refused before any allocation and is reported like a size error.
    if (err == vErrNone && size > kMaxFileSize) err = vErrSize;
    if (err != vErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err, name);
        vFile_Close(&file);
        return false;
    }
    bool loaded = false;
    // At least one byte is allocated, so an empty file still gets a buffer.
    auto* bytes = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
    uint32_t count = 0;
    err = bytes == nullptr ? vErrMemory : vFile_Read(file, bytes, static_cast<uint32_t>(size), &count);
    // A read error counts only for a non-empty file. Short reads are caught by the next branch.
    if (err != vErrNone && size > 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, name);
    } else if (count < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name,
                 static_cast<size_t>(count), static_cast<size_t>(size));
    } else if (size <= kBirdHeaderSize) {
        // No body to inflate.
        _release();
        // A file no longer than its header has no body. It is logged with zlib's buffer error
        // code, like a failed inflate.
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_BUF_ERROR);
    } else {
        signature = BirdGetInt(bytes);
        format_version = BirdGetShort(bytes + 4);
        // The body is everything after the fixed-size header.
        if (DecompressData(bytes + kBirdHeaderSize, static_cast<unsigned int>(size - kBirdHeaderSize))) {
            ScanBlocks(data, data_size);  // a mismatch keeps the blocks recorded so far
            FindSerialNumberOffsets();
            loaded = true;
        }
    }
    // serial_offsets_present is set only here, when a serial-offsets block was recorded.
    if (_first(BIRD_BLOCK_SERIAL_OFFSETS) != nullptr) {
        serial_offsets_present = true;
        FindSerialNumberOffsets();
    }
    // The raw file bytes are freed; only the inflated body is kept.
    free(bytes);
    vFile_Close(&file);
    return loaded;
}

// Checks the header only: the signature, and that bytes 4 and 5 are both non-zero. The body is not
// inflated.
bool BirdFile::VerifyFile(const char* file_path) {
    vFile file = vFile_Open(file_path, vFileModeRead);
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 file_path ? file_path : "");
        return false;
    }
    unsigned char header[kBirdHeaderSize];
    uint32_t count = 0;
    vErr err = vFile_Read(file, header, sizeof header, &count);
    vFile_Close(&file);
    return err == vErrNone && count == kBirdHeaderSize && BirdGetInt(header) == BIRD_FILE_SIGNATURE &&
           header[4] != 0 && header[5] != 0;
}

// Tells whether the file may be sent as build for the device with serial. On refusal the reason
// goes to the log and, when problem is given, into problem.
bool BirdFile::CheckFor(const char* file_path, uint32_t build, uint32_t serial, std::string* problem) {
    auto refuse = [&](const std::string& why) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: %s is not build %u for %08X: %s\n", file_path ? file_path : "",
                 build, serial, why.c_str());
        if (problem != nullptr) *problem = why;
        return false;
    };
    // The cheap header check runs before the full load.
    if (file_path == nullptr || !VerifyFile(file_path)) return refuse("it is not a bird file");
    BirdFile file;
    file.path = file_path;
    if (!file.Load() || file.BlockCount() == 0) return refuse("it does not load as a bird file");
    if (file.GetBuild() != build) {
        char why[64];
        snprintf(why, sizeof why, "it holds build %u", file.GetBuild());
        return refuse(why);
    }
    // A file with serial offsets is generic and gets the device's serial patched in. Only a file
    // without them must already carry this device's serial number.
    if (!file.SerialOffsetsPresent() && !file.ValidateSerialNumber(serial)) {
        char why[64];
        snprintf(why, sizeof why, "it was made for device %08X", file.GetSerialNumber());
        return refuse(why);
    }
    return true;
}

bool BirdFile::DecompressData(const unsigned char* src, unsigned int len) {
    // Dropped first, so a failed inflate leaves no body and no blocks behind.
    _release();
    uint8_t* out = nullptr;
    size_t out_len = 0;
    // BirdInflate is given kBirdMaxBodySize as the cap on the inflated body.
    int rc = src == nullptr ? Z_STREAM_ERROR : BirdInflate(src, len, kBirdMaxBodySize, &out, &out_len);
    if (rc != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        return false;
    }
    data = out;
    data_size = static_cast<uint32_t>(out_len);
    return true;
}

bool BirdFile::ScanBlocks(const unsigned char* body, unsigned int len) {
    // Blocks recorded before a mismatch stay in blocks even when false is returned.
    blocks.clear();
    BirdBodyReader reader(body, body != nullptr ? len : 0);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n",
             static_cast<int>(reader.StoredCount()));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
    BirdBlockView view;
    while (reader.Next(view)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", view.type, view.flags,
                 static_cast<int>(view.length));
        if (view.type == kBirdBlockInfo) {
            // Info fields are only logged here.
            for (unsigned i = 0; i < kBirdInfoSize / kBirdInfoFieldSize; ++i) {
                std::string field(BirdInfoFieldText(view.data, view.length, i));
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field.c_str());
            }
        }
        // The data pointer aliases the body buffer. The const_cast lets the patch methods write
        // through it.
        blocks.push_back(BirdBlock{view.type, view.flags, view.length, view.address,
                                   const_cast<unsigned char*>(view.data)});
    }
    // After the blocks, the reader takes the stored checksum. Any remaining value other than 0
    // means the block lengths do not add up to the body.
    int64_t remaining = reader.ReadChecksum(file_checksum);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", file_checksum);
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        return false;
    }
    // The block count stored in the body must also equal the number of blocks actually read.
    if (BlockCount() != reader.StoredCount()) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(BlockCount()), static_cast<int>(reader.StoredCount()));
        return false;
    }
    return true;
}

// Returns copies of the blocks whose data pointers still alias the body.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks) {
        if (block.type == type) found.push_back(block);
    }
    return found;
}

// The pointer stays valid only until blocks is next changed.
const BirdBlock* BirdFile::_first(BLOCK_TYPE type) const {
    for (const BirdBlock& block : blocks) {
        if (block.type == type) return &block;
    }
    return nullptr;
}

bool BirdFile::FindSerialNumberOffsets() {
    if (blocks.empty()) return false;
    const BirdBlock* block = _first(BIRD_BLOCK_SERIAL_OFFSETS);
    if (block == nullptr || block->data == nullptr) return false;
    // A short block gives 0 ("none") for each address it does not hold.
    serial_number_address = block->length >= 4 ? BirdGetInt(block->data) : 0;
    descriptor_address = block->length >= kBirdSerialOffsetsSize ? BirdGetInt(block->data + 4) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serial_number_address), static_cast<int>(descriptor_address));
    return true;
}

// Writes serial little-endian at serial_number_address, and its 8 uppercase hex digits into the
// even bytes at descriptor_address, leaving the odd bytes as they are. For example, 0x1A2B puts
// '0','0','0','0','1','A','2','B' at the descriptor's bytes 0, 2, …, 14.
bool BirdFile::ReplaceSerialNumber(unsigned int serial) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    bool serial_placed = false;
    bool descriptor_placed = false;
    for (BirdBlock& block : blocks) {
        // Blocks too short to hold an address are skipped.
        if (block.type != BIRD_BLOCK_FIRMWARE || block.length < kBirdAddressSize) continue;
        unsigned char* payload = block.data + kBirdAddressSize;
        if (serial_number_address != 0 && _inside(block, serial_number_address, 4)) {
            unsigned char* at = payload + (serial_number_address - block.address);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", _get_le32(at),
                     serial);
            _put_le32(at, serial);
            serial_placed = true;
        }
        if (descriptor_address != 0 && _inside(block, descriptor_address, 16)) {
            unsigned char* at = payload + (descriptor_address - block.address);
            for (int i = 0; i < 8; ++i) at[2 * i] = static_cast<unsigned char>(text[i]);
            descriptor_placed = true;
        }
    }
    // A generic image whose serial number could not be placed must not pass as patched.
    if (serial_number_address != 0 && !serial_placed) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: serial number address %08X lies in no firmware block\n",
                 serial_number_address);
        return false;
    }
    if (descriptor_address != 0 && !descriptor_placed) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: descriptor address %08X lies in no firmware block\n",
                 descriptor_address);
        return false;
    }
    // With both addresses 0, nothing is placed and the result is false.
    return serial_placed || descriptor_placed;
}

// For each firmware block at address 0 that holds a whole 8-word vector table, word 7 is set to
// the negated sum of words 0–4 and 6. Those seven words then add to 0 mod 2^32, with word 5 left
// out. A sum of 0x10 stores 0xFFFFFFF0.
bool BirdFile::ReplaceVectorChecksum() {
    for (BirdBlock& block : blocks) {
        if (block.type != BIRD_BLOCK_FIRMWARE || block.address != 0) continue;
        if (block.length < kBirdAddressSize + 8 * 4) continue;  // no whole vector table
        unsigned char* words = block.data + kBirdAddressSize;
        uint32_t sum = 0;
        for (int i : {0, 1, 2, 3, 4, 6}) sum += _get_le32(words + 4 * i);
        uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 _get_le32(words + 28), value);
        _put_le32(words + 28, value);
    }
    // Always true, even when no block qualified.
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const unsigned int key[4]) {
    unsigned char key_bytes[16];
    // Each key word is split most significant byte first, so 0x11223344 gives the bytes 11 22 33
    // 44.
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) key_bytes[4 * w + b] = static_cast<unsigned char>(key[w] >> (24 - 8 * b));
    }
    for (BirdBlock& block : blocks) {
        if (block.type != BIRD_BLOCK_FIRMWARE || block.length < kBirdAddressSize) continue;
        unsigned char* payload = block.data + kBirdAddressSize;
        unsigned char previous = 0;
        // Each payload byte is XORed with the key byte at its index mod 16 and with the previous
        // decoded byte, which starts at 0 in each block. Bytes are therefore decoded in order and
        // in place.
        for (uint32_t i = 0; i < block.length - kBirdAddressSize; ++i) {
            unsigned char plain = payload[i] ^ key_bytes[i % 16] ^ previous;
            payload[i] = plain;
            previous = plain;
        }
    }
    return true;
}

std::string BirdFile::_info_field(unsigned index) const {
    const BirdBlock* info = _first(BIRD_BLOCK_INFO);
    // No info block gives empty text, so the getters below yield 0 or an empty string.
    if (info == nullptr) return {};
    return std::string(BirdInfoFieldText(info->data, info->length, index));
}

bool BirdFile::ValidateModel(const char* model) const {
    if (model == nullptr || model[0] == '\0' || _first(BIRD_BLOCK_INFO) == nullptr) return false;
    std::string stored = _info_field(kBirdInfoModel);
    stored = stored.c_str();  // the field ends at a NUL like a C string
    while (!stored.empty() && stored.back() == ' ') stored.pop_back();
    // This is a prefix match: a stored "ABC12" matches model "ABC", but a stored "AB" does not
    // match "ABC".
    if (strncmp(stored.c_str(), model, strlen(model)) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored.c_str(), model);
    return true;
}

uint32_t BirdFile::GetSerialNumber() const {
    // Non-hex text stops strtoul early, and a field without leading hex digits gives 0.
    std::string field = _info_field(kBirdInfoSerial).substr(0, 8);
    return static_cast<uint32_t>(strtoul(field.c_str(), nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
    std::string field = _info_field(kBirdInfoBuild).substr(0, kBirdInfoFieldSize - 1);
    return static_cast<uint32_t>(strtoul(field.c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    std::string field = _info_field(kBirdInfoVersion).substr(0, kBirdInfoFieldSize - 1);
    // The version ends at its first space or NUL.
    return field.substr(0, field.find_first_of(std::string_view(" \0", 2)));
}

bool BirdFile::ValidateData(const unsigned char* pattern, unsigned int len) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BIRD_BLOCK_FIRMWARE || pattern == nullptr) continue;
        // Every match is logged, and the result only says whether any was found. Offsets count
        // from the block's start, address bytes included.
        for (int64_t i = 0; i < static_cast<int64_t>(block.length) - static_cast<int64_t>(len); ++i) {
            if (memcmp(block.data + i, pattern, len) == 0) {
                Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                found = true;
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type, FILE* out) const {
    fprintf(out, "BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    std::string text;
    for (const BirdBlock& block : blocks) {
        if (block.type != type) continue;
        for (uint32_t i = 0; i < block.length; ++i) {
            // Bytes go in rows of 50. Each row's printable text is printed at the start of the
            // next row, and the last row's text at the end of the block.
            if (i % 50 == 0) {
                fprintf(out, " %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            unsigned char byte = block.data[i];
            fprintf(out, "%02X ", byte);
            // Non-printable bytes show as spaces in the text column.
            text.push_back(isprint(byte) ? static_cast<char>(byte) : ' ');
        }
        fprintf(out, " %s\n", text.c_str());
        text.clear();
    }
    fprintf(out, "\n");
    return true;
}
