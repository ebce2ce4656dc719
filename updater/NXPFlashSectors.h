#pragma once
/// The LPC17xx flash sector map and the arithmetic the ISP flash commands need: which sector an
/// address lies in, and which copy size ("C") holds a length.

#include <stdint.h>

/// One row of the flash sector map.
struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

/// The LPC17xx flash: 16 sectors of 4 KB, 14 of 32 KB (512 KB), then a marker row (sector 30).
extern const NXPSector NXP_LPC17XX_sectors[31];

struct NXPFlashSectors {
    /// 256, 512, 1024 or 4096: the smallest copy size that holds count; a larger count unchanged.
    static unsigned CopyLength(unsigned count);
    /// Sector of a flash address; 30 outside the flash.
    static unsigned SectorFromAddress(unsigned address);
};
