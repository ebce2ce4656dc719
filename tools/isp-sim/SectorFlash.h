#pragma once
/// The LPC17xx's on-chip flash as the ISP ROM sees it: 30 sectors (16 of 4 KB, 14 of 32 KB, 512 KB
/// in all) that erase to 0xFF and program by clearing bits.

#include <stdint.h>

#include <string>
#include <vector>

namespace hxisp {

using Bytes = std::vector<uint8_t>;

class SectorFlash {
  public:
    static constexpr uint32_t kSize = 512 * 1024;
    static constexpr unsigned kSectors = 30;

    /// Flash holding `fill` in every byte (old firmware, not erased).
    explicit SectorFlash(uint8_t fill);

    /// The sector holding address; kSectors outside the flash.
    static unsigned sectorOf(uint32_t address);
    /// First address and size of sector n (n < kSectors).
    static uint32_t sectorStart(unsigned n);
    static uint32_t sectorSize(unsigned n);

    /// Sets sectors first..last to 0xFF.
    void erase(unsigned first, unsigned last);
    /// Whether sectors first..last hold only 0xFF.
    bool blank(unsigned first, unsigned last) const;
    /// Programs data at address (bits only clear, as on NOR flash); false (nothing written) outside.
    bool program(uint32_t address, const uint8_t* data, uint32_t size);
    /// size bytes at address; false outside.
    bool read(uint32_t address, uint32_t size, Bytes* out) const;
    const Bytes& bytes() const { return cells_; }
    /// Writes the whole flash to path; false with *error set when it cannot.
    bool dump(const std::string& path, std::string* error) const;

  private:
    Bytes cells_;
};

}  // namespace hxisp
