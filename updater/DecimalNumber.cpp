/*
 * Parses strict decimal text into 32-bit numbers; build_number_from_text maps a failed parse to a
 * logged 0.
 */
#include "updater/DecimalNumber.h"

#include <string>

#include "report/Log.h"

std::optional<uint32_t> parse_decimal_u32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit value small enough that the next multiply
        // cannot overflow. For example, "4294967296" fails on its last digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;  // leading zeros do not count
    }
    return static_cast<uint32_t>(value);
}

uint32_t build_number_from_text(std::string_view text) {
    const std::optional<uint32_t> value = parse_decimal_u32(text);
    if (!value) Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", std::string(text).c_str());
    return value.value_or(0);
}
