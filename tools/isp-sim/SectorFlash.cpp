/*
 * Models the part's flash as one byte vector of kSize cells, all holding the constructor's fill
 * value, and maps addresses to sectors: sixteen 4 KB sectors below 0x10000, then 32 KB sectors up
 * to kSize. Erase and blank walk inclusive sector ranges clipped at kSectors, program can only
 * clear bits, and read and program refuse any range that runs past the end. Dump writes all the
 * cells through a temporary file.
 */
#include "tools/isp-sim/SectorFlash.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace hxisp {

SectorFlash::SectorFlash(uint8_t fill) : cells_(kSize, fill) {}

unsigned SectorFlash::sectorOf(uint32_t address) {
    // Example: 0x18000 is past the sixteen small sectors, so it gives 16 + (0x18000 - 0x10000) /
    // 0x8000 = sector 17; any address at or beyond kSize gives kSectors.
    if (address < 0x10000) return address / 0x1000;
    if (address < kSize) return 16 + (address - 0x10000) / 0x8000;
    return kSectors;
}

uint32_t SectorFlash::sectorStart(unsigned n) {
    return n < 16 ? n * 0x1000 : 0x10000 + (n - 16) * 0x8000;
}

uint32_t SectorFlash::sectorSize(unsigned n) {
    return n < 16 ? 0x1000 : 0x8000;
}

void SectorFlash::erase(unsigned first, unsigned last) {
    // When last is below first nothing is erased, and sectors at or past kSectors are skipped
    // rather than reported.
    for (unsigned n = first; n <= last && n < kSectors; ++n)
        memset(cells_.data() + sectorStart(n), 0xFF, sectorSize(n));
}

bool SectorFlash::blank(unsigned first, unsigned last) const {
    for (unsigned n = first; n <= last && n < kSectors; ++n)
        for (uint32_t i = 0; i < sectorSize(n); ++i)
            if (cells_[sectorStart(n) + i] != 0xFF) return false;
    return true;
}

bool SectorFlash::program(uint32_t address, const uint8_t* data, uint32_t size) {
    // Compared against kSize - address so that address + size cannot wrap around; a zero size at
    // address kSize passes and writes nothing.
    if (address > kSize || size > kSize - address) return false;
    // ANDing clears bits only, as on NOR flash: 0x3C programmed over 0xF0 leaves 0x30, and only an
    // erase brings bits back to 1.
    for (uint32_t i = 0; i < size; ++i) cells_[address + i] &= data[i];
    return true;
}

bool SectorFlash::read(uint32_t address, uint32_t size, Bytes* out) const {
    if (address > kSize || size > kSize - address) return false;
    out->assign(cells_.begin() + address, cells_.begin() + address + size);
    return true;
}

bool SectorFlash::dump(const std::string& path, std::string* error) const {
    // The cells go to path + ".part" and are renamed over path only after a full write and close,
    // so path never holds a partial dump; on failure the temporary file is removed.
    const std::string temporary = path + ".part";
    FILE* f = fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + temporary + ": " + strerror(errno);
        return false;
    }
    const bool written = fwrite(cells_.data(), 1, cells_.size(), f) == cells_.size();
    if (fclose(f) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace hxisp
