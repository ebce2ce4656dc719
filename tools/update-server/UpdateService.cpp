/*
 * Answers one update-server query by dispatching on "op" and turning each outcome into a status
 * and a newline-ended text body. The helpers below throw std::invalid_argument for malformed
 * input, which Answer turns into 400; any other std::exception, such as a malformed recovery.map
 * reported by the repository, becomes 500. "hi" and "fix" need no serial number. The remaining ops
 * parse "sn" first and look the device up once, and each checks its own parameters before refusing
 * an unknown device, so a malformed request is a 400 even for an unknown serial.
 */
#include "tools/update-server/UpdateService.h"

#include <stdio.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tools/update-server/DeviceToken.h"

namespace {
// Cap on a file sent by op=bird: 32 << 20 is 32 MiB. A larger file reads as unreadable and answers
// 500.
constexpr size_t kMaxBirdBytes = 32u << 20;

using Params = std::multimap<std::string, std::string>;

ServiceAnswer _fail(int status, const std::string& why) {
    return {status, why + "\n"};
}

/// The single value of key, or nothing when it is absent. Throws std::invalid_argument when repeated.
std::optional<std::string> _value(const Params& params, const std::string& key) {
    // A repeated key is an error rather than a choice of one value, so "sn=A&sn=B" cannot be read
    // two ways.
    auto [first, last] = params.equal_range(key);
    if (first == last) return std::nullopt;
    if (std::next(first) != last) throw std::invalid_argument("parameter " + key + " given more than once");
    return first->second;
}

// Exactly 8 digits, so the value always fits in 32 bits. A sign, a space or a "0x" prefix fails
// here, although strtoul would accept them.
bool _isHex8(const std::string& text) {
    return text.size() == 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

/// The serial number of "sn" (8 hexadecimal digits). Throws std::invalid_argument.
unsigned int _serial(const Params& params) {
    std::optional<std::string> sn = _value(params, "sn");
    if (!sn || !_isHex8(*sn)) throw std::invalid_argument("sn must be 8 hexadecimal digits");
    return static_cast<unsigned int>(strtoul(sn->c_str(), nullptr, 16));
}

/// An optional "true"/"false" parameter. Throws std::invalid_argument.
void _checkFlag(const Params& params, const std::string& key) {
    // Only validates: the value is not used further, but a repeated or misspelled flag still
    // answers 400.
    std::optional<std::string> value = _value(params, key);
    if (value && *value != "true" && *value != "false")
        throw std::invalid_argument(key + " must be true or false");
}

std::optional<std::string> _readFile(const std::string& path) {
    // Opened at the end (ios::ate) so tellg gives the size before the file is read into one
    // string.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::streamoff size = in.tellg();
    if (size < 0 || static_cast<size_t>(size) > kMaxBirdBytes) return std::nullopt;
    std::string data(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(data.data(), size)) return std::nullopt;
    return data;
}
}  // namespace

ServiceAnswer UpdateService::Answer(const Params& params) const {
    try {
        std::optional<std::string> op = _value(params, "op");
        if (!op) return _fail(400, "missing op");
        if (*op == "hi") return {200, "ok helixport-update-server\n"};

        if (*op == "fix") {
            std::optional<std::string> fp = _value(params, "fp");
            _checkFlag(params, "brief");
            std::array<uint32_t, 4> words{};
            // Whitespace splits fp into exactly four groups of 8 hex digits, e.g. "0000ABCD
            // 00000001 DEADBEEF 12345678". A missing fp reads as empty and fails on the first
            // group.
            std::istringstream in(fp.value_or(""));
            std::string word, rest;
            for (uint32_t& w : words) {
                if (!(in >> word) || !_isHex8(word))
                    return _fail(400, "fp must be four groups of 8 hexadecimal digits");
                w = static_cast<uint32_t>(strtoul(word.c_str(), nullptr, 16));
            }
            // A fifth group or any trailing text is refused too.
            if (in >> rest) return _fail(400, "fp must be four groups of 8 hexadecimal digits");
            std::optional<RecoveryEntry> entry = repository_.Recovery(words);
            if (!entry) return _fail(404, "unknown fingerprint");
            char serial[9];
            snprintf(serial, sizeof serial, "%08X", entry->serial);
            return {200, "ok\n" + std::string(serial) + "\n" + entry->build + "\n"};
        }

        if (*op != "qu" && *op != "builds" && *op != "bird" && *op != "ent_jwt")
            return _fail(400, "unknown op");
        unsigned int serial = _serial(params);
        std::optional<DeviceRecord> device = repository_.Device(serial);

        if (*op == "ent_jwt") {
            _checkFlag(params, "json");
            // An absent json counts as false. This is checked before the device, so a bad request
            // is a 400 either way.
            if (_value(params, "json").value_or("false") != "false")
                return _fail(400, "only json=false is served");
            if (!device) return _fail(404, "unknown device");
            if (!key_) return _fail(503, "no token signing key configured");
            return {200, "ok\n" +
                             MakeDeviceToken(serial, device->model, device->features,
                                             static_cast<int64_t>(time(nullptr)), *key_) +
                             "\n"};
        }

        if (*op == "bird") {
            _checkFlag(params, "no_cal");
            std::optional<std::string> bld = _value(params, "bld");
            // Read only so that a repeated fw throws and answers 400. Its value is not used.
            _value(params, "fw");  // the caller's version text: informative only
            // At most 10 decimal digits, so up to 9999999999. A value above 0xFFFFFFFF, e.g.
            // bld=4294967296, passes this check but skips the lookup and answers 404.
            if (!bld || bld->empty() || bld->size() > 10 ||
                bld->find_first_not_of("0123456789") != std::string::npos)
                return _fail(400, "bld must be a decimal build number");
            if (!device) return _fail(404, "unknown device");
            unsigned long long build = strtoull(bld->c_str(), nullptr, 10);
            std::vector<BuildEntry> found;
            if (build <= 0xFFFFFFFFull) found = repository_.Builds(*device, static_cast<unsigned int>(build));
            if (found.empty()) return _fail(404, "unknown build");
            // The first entry found for that build is the one read and sent.
            std::optional<std::string> data = _readFile(found.front().path);
            if (!data) return _fail(500, "cannot read the bird file of build " + *bld);
            return {200, "ok\n" + Base64(*data) + "\n"};
        }

        if (!device) return _fail(404, "unknown device");
        if (*op == "qu") {
            std::optional<BuildEntry> newest = repository_.Newest(*device);
            if (!newest) return _fail(404, "no builds for this device");
            // Two lines follow "ok": the build number and its version, which is empty when the
            // file has no info block.
            return {200, "ok\n" + std::to_string(newest->build) + "\n" + newest->version + "\n"};
        }
        // A device without builds still answers 200 with the bare "ok" line.
        std::string body = "ok\n";
        for (const BuildEntry& entry : repository_.Builds(*device))
            body += std::to_string(entry.build) + ";" + entry.version + "\n";
        return {200, body};
    } catch (const std::invalid_argument& e) {
        return _fail(400, e.what());
    } catch (const std::exception& e) {
        return _fail(500, e.what());
    }
}
