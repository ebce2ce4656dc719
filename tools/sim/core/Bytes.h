#pragma once
/// Byte strings of the simulated devices and the big-endian fields of their replies.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace hxsim {

using Bytes = std::vector<uint8_t>;

inline void putBE16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline void putBE32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline uint32_t getBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/// "%08X" of `v`, as the record names serials and addresses.
inline std::string hex8(uint32_t v) {
    char b[12];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

}  // namespace hxsim
