#pragma once
/// Device JWTs: HS256-signed tokens describing a device's software features.

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

/// Standard Base64 with padding (the form bird files travel in).
std::string Base64(const std::string& data);

/// Base64url without padding (the JWT alphabet).
std::string Base64Url(const std::string& data);

/// The token "header.payload.signature" for a device, signed with HMAC-SHA256 under key.
/// The payload holds "sub" (serial as 8 hex digits), "model", "features" and "iat" (issued at, seconds
/// since the Unix epoch; 64 bits, so that a 32-bit long does not end it in 2038).
std::string MakeDeviceToken(unsigned int serial, const std::string& model,
                            const std::vector<std::string>& features, int64_t issuedAt,
                            const std::string& key);

/// The signing key: the contents of keyFile (a trailing newline dropped) when given, else the
/// environment variable HELIXPORT_JWT_KEY; nothing when neither gives a non-empty key.
/// Throws std::runtime_error when keyFile cannot be read.
std::optional<std::string> LoadSigningKey(const std::string& keyFile);
