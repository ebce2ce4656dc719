#pragma once
/// Base64 (RFC 4648 standard alphabet) for firmware files carried in server answers.

/// Encodes length bytes; a newly allocated NUL-terminated text (free() it), or null.
unsigned char* base64_encode(const unsigned char* data, unsigned int length, unsigned int* outLength);

/// Decodes text of a length that is a multiple of 4; a newly allocated NUL-terminated buffer
/// (free() it), or null for a bad length, an empty input or a character outside the alphabet.
unsigned char* base64_decode(const unsigned char* text, unsigned int length, unsigned int* outLength);
