/*
 * Encodes and decodes the ISP protocol's uuencoded data lines and computes the byte-sum checksum
 * sent after each block; every function is stateless and works on buffers the caller owns.
 */
#include "updater/NXPLineCoding.h"

#include "report/Log.h"

uint32_t NXPLineCoding::sum(const unsigned char* data, unsigned count) {
    uint32_t total = 0;
    for (unsigned i = 0; i < count; ++i) total += data[i];
    return total;
}

// Only the low 6 bits count: 0 gives the backquote, 1 gives '!' and 63 gives '_'.
char NXPLineCoding::uuchar(unsigned value) {
    value &= 63;
    return value == 0 ? '`' : char(value + 32);
}

// The line needs 1 + 4 * ceil(count / 3) characters plus the NUL. A last group of one or two bytes
// is padded with zeros, so 4 bytes give 1 + 8 characters.
unsigned NXPLineCoding::uuencode(char* line, const unsigned char* data, unsigned count) {
    char* out = line;
    *out++ = uuchar(count);
    for (unsigned i = 0; i < count; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < count ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < count ? data[i + 2] : 0;
        const unsigned v = (b0 << 16) | (b1 << 8) | b2;
        *out++ = uuchar(v >> 18);
        *out++ = uuchar(v >> 12);
        *out++ = uuchar(v >> 6);
        *out++ = uuchar(v);
    }
    *out = '\0';
    return count;
}

unsigned NXPLineCoding::uudecode(unsigned char* data, unsigned room, const char* line) {
    if (line[0] == '\0') return 0;
    // The length character decodes with the same minus-32, mask-63 rule, so a backquote announces
    // 0 bytes and nothing is stored.
    const unsigned n = unsigned(line[0] - 32) & 63;
    if (n > room) return 0;
    unsigned stored = 0;
    const char* p = line + 1;
    while (stored < n) {
        unsigned c[4];
        for (int k = 0; k < 4; ++k) {
            if (*p == '\0' || *p == '\r' || *p == '\n') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return n;
            }
            c[k] = unsigned(*p++ - 32) & 63;
        }
        const unsigned char bytes[3] = {static_cast<unsigned char>(c[0] * 4 + c[1] / 16),
                                        static_cast<unsigned char>(c[1] * 16 + c[2] / 4),
                                        static_cast<unsigned char>(c[2] * 64 + c[3])};
        // The last group of four characters can hold up to two padding bytes; the stored < n test
        // keeps them out of data.
        for (int k = 0; k < 3 && stored < n; ++k) data[stored++] = bytes[k];
    }
    return n;
}
