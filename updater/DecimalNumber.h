#pragma once
/// Decimal numbers in text from the store, the server and file names: digits only, 32 bits.

#include <stdint.h>

#include <optional>
#include <string_view>

/// text as a decimal number of at most 32 bits; nothing for an empty text, any character that is
/// not a digit (signs and spaces included), or a value past 0xFFFFFFFF.
std::optional<uint32_t> parse_decimal_u32(std::string_view text);

/// A build number given as decimal text; 0, logged, when the text is not one.
uint32_t build_number_from_text(std::string_view text);
