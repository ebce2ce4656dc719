#pragma once
/// The line coding of the LPC17xx ISP protocol: binary data travels as uuencoded text lines (up to 45
/// bytes a line, the backquote standing for zero), each block of lines followed by the plain byte sum
/// of its data as a decimal checksum.

#include <stdint.h>

struct NXPLineCoding {
    /// The byte sum of count bytes, the checksum sent after a block of lines.
    static uint32_t sum(const unsigned char* data, unsigned count);
    /// The character of a 6-bit value: value + 32, the backquote for 0.
    static char uuchar(unsigned value);
    /// Encodes count (<= 63) bytes as one NUL-terminated line without CR LF; returns count.
    static unsigned uuencode(char* line, const unsigned char* data, unsigned count);
    /// Decodes one line into data (room bytes); returns the count it announces, 0 (nothing stored)
    /// when that exceeds room.
    static unsigned uudecode(unsigned char* data, unsigned room, const char* line);
};
