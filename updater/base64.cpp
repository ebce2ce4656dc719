/*
 * Converts bytes to standard Base64 text with '=' padding and back again. Each call returns a
 * malloc'd buffer with a NUL after the payload, and reports the payload size through outLength
 * when that pointer is non-null. Decoding packs four characters through sextet into a 24-bit
 * group, then emits up to three bytes from it.
 */
#include "updater/base64.h"

#include <stdint.h>
#include <stdlib.h>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The 6-bit value of c, 0 for the pad character, -1 outside the alphabet.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}
}  // namespace

unsigned char* base64_encode(const unsigned char* data, unsigned int length, unsigned int* outLength) {
    if (data == nullptr && length != 0) return nullptr;
    // Each started 3-byte group yields 4 characters; for example, length 5 gives (5+2)/3 = 2
    // groups, so 8 characters.
    uint64_t out_len = 4 * ((static_cast<uint64_t>(length) + 2) / 3);
    // Keeps both the size and the extra NUL byte within unsigned int range.
    if (out_len > 0xFFFFFFFEu) return nullptr;
    auto* out = static_cast<unsigned char*>(malloc(out_len + 1));
    if (out == nullptr) return nullptr;
    unsigned char* o = out;
    for (unsigned int i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        // Missing tail bytes stay zero, and the positions below print '=' in their place.
        if (i + 1 < length) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length) group |= data[i + 2];
        *o++ = kAlphabet[(group >> 18) & 0x3F];
        *o++ = kAlphabet[(group >> 12) & 0x3F];
        *o++ = i + 1 < length ? kAlphabet[(group >> 6) & 0x3F] : '=';
        *o++ = i + 2 < length ? kAlphabet[group & 0x3F] : '=';
    }
    *o = '\0';
    if (outLength != nullptr) *outLength = static_cast<unsigned int>(out_len);
    return out;
}

unsigned char* base64_decode(const unsigned char* text, unsigned int length, unsigned int* outLength) {
    if (text == nullptr || length == 0 || length % 4 != 0) return nullptr;
    unsigned int out_len = length / 4 * 3;
    // Each trailing '=' drops one byte, so "QQ==" gives 3 - 2 = 1 byte.
    if (text[length - 1] == '=') --out_len;
    if (text[length - 2] == '=') --out_len;
    // Sized from the unpadded count, so out[out_len] always has room for the NUL.
    auto* out = static_cast<unsigned char*>(malloc(static_cast<size_t>(length) / 4 * 3 + 1));
    if (out == nullptr) return nullptr;
    unsigned int o = 0;
    for (unsigned int i = 0; i < length; i += 4) {
        uint32_t group = 0;
        for (unsigned int k = 0; k < 4; ++k) {
            int v = sextet(text[i + k]);
            if (v < 0) {
                free(out);
                return nullptr;
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        // Stops at out_len, so the last, padded group writes only its real bytes.
        for (int shift = 16; shift >= 0 && o < out_len; shift -= 8)
            out[o++] = static_cast<unsigned char>(group >> shift);
    }
    out[out_len] = '\0';
    if (outLength != nullptr) *outLength = out_len;
    return out;
}
