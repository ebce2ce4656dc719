/*
 * Maps LPC17xx flash addresses to sector numbers by scanning NXP_LPC17XX_sectors in order, and
 * rounds a byte count up to one of the ISP copy sizes; both functions are pure and keep no state.
 */
#include "updater/NXPFlashSectors.h"

#include "report/Log.h"

const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

// Rounds up to the next copy size: 300 gives 512 and 2000 gives 4096. A count of 5000 is logged
// and returned as 5000, which CopyToFlash then rejects with vErrParam.
unsigned NXPFlashSectors::CopyLength(unsigned count) {
    if (count <= 256) return 256;
    if (count <= 512) return 512;
    if (count <= 1024) return 1024;
    if (count <= 4096) return 4096;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", count);
    return count;
}

unsigned NXPFlashSectors::SectorFromAddress(unsigned address) {
    for (const NXPSector& row : NXP_LPC17XX_sectors) {
        // The marker row has size 0 and ends the scan with its own number, so an address at or
        // past 0x80000 yields 30 there.
        if (row.size == 0) return row.number;
        // Example: 0x12345 lies in the row starting at 0x10000, because 0x12345 - 0x10000 = 0x2345
        // is under 0x8000, so the result is sector 16.
        if (address >= row.start && address - row.start < row.size) return row.number;
    }
    return 30;
}
