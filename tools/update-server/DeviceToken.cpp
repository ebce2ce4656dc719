/*
 * Builds HS256 JSON Web Tokens for devices and loads the key that signs them. The JSON payload is
 * assembled by hand, with _jsonString quoting each value. The header and payload are encoded with
 * Base64Url and joined by a dot, that text is signed with OpenSSL's HMAC, and the signature is
 * appended as a third part.
 */
#include "tools/update-server/DeviceToken.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
std::string _jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
}  // namespace

// The buffer holds 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
// writes. For example, 5 bytes need 8 characters and 9 bytes of buffer. The resize drops the NUL.
std::string Base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Base64Url(const std::string& data) {
    std::string out = Base64(data);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string MakeDeviceToken(unsigned int serial, const std::string& model,
                            const std::vector<std::string>& features, int64_t issuedAt,
                            const std::string& key) {
    char sn[9];
    // Eight uppercase hex digits plus the NUL, so serial 0x1A2B gives "00001A2B".
    snprintf(sn, sizeof sn, "%08X", serial);
    std::string list;
    for (const std::string& feature : features) list += (list.empty() ? "" : ",") + _jsonString(feature);
    std::string payload = "{\"sub\":" + _jsonString(sn) + ",\"model\":" + _jsonString(model) +
                          ",\"features\":[" + list + "],\"iat\":" + std::to_string(issuedAt) + "}";
    std::string signingInput = Base64Url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + Base64Url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
             &macLength) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return signingInput + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), macLength));
}

// A given keyFile takes precedence, and the environment is read only when no file is named. Every
// trailing CR and LF is stripped.
std::optional<std::string> LoadSigningKey(const std::string& keyFile) {
    std::string key;
    if (!keyFile.empty()) {
        std::ifstream in(keyFile, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the signing key file " + keyFile);
        std::ostringstream text;
        text << in.rdbuf();
        key = text.str();
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    } else if (const char* env = getenv("HELIXPORT_JWT_KEY")) {
        key = env;
    }
    if (key.empty()) return std::nullopt;
    return key;
}
