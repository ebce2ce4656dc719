#include "updater/UpdateServerRequest.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "app/console/Log.h"
#include "updater/HTTPRequest.h"

namespace {
using Params = std::map<std::string, std::string>;

std::string _serialText(unsigned int serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

/// The body's lines: split at newlines, a trailing carriage return removed, empty lines dropped.
std::vector<std::string> _splitLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

/// One GET of the operation; lines receives the answer's lines, "ok" first. False (logged) for a
/// transport error, a status other than 200 or a first line that does not begin with "ok".
bool _request(const char* name, const char* url, Params& params, std::vector<std::string>& lines) {
    const char* base = url ? url : kDefaultUpdateServerURL;
    try {
        HTTPResponse response = HTTPRequest::GET(base, params);
        if (response.get_status() != 200) {
            if (std::string(name) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                         response.get_response().c_str());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                         static_cast<int>(response.get_status()), response.get_response().c_str());
            return false;
        }
        lines = _splitLines(response.get_response());
        if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     response.get_request().c_str());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
}

bool _isDecimal(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// text as an unsigned 32-bit number in strtoul notation of base (0: automatic); the whole text
/// must be the number.
std::optional<unsigned int> _toU32(const std::string& text, int base) {
    if (text.empty() || !isxdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || end == text.c_str() || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned int>(value);
}

bool _isBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
        bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
        if (!letter && !pad) return false;
    }
    return true;
}

bool _isBase64Url(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

/// The three numbers of a version (std::stoi each), or nothing when it is malformed.
std::optional<std::array<int, 3>> _versionNumbers(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitHelixportVersion(version);
    if (parts.size() != 3) return std::nullopt;
    std::array<int, 3> numbers{};
    try {
        for (size_t i = 0; i < 3; ++i) numbers[i] = std::stoi(parts[i], nullptr, 10);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
    return numbers;
}
}  // namespace

bool UpdateServerRequest::ping(const char* url) {
    Params params{{"op", "hi"}, {"rv", "2"}};
    std::vector<std::string> lines;
    return _request("ping", url, params, lines);
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& extra,
                                     const char* url) {
    static const char* name = "QueryBuild";
    Params params{{"op", "qu"}, {"sn", _serialText(serial)}};
    std::vector<std::string> lines;
    if (!_request(name, url, params, lines)) return false;
    if (lines.size() < 2 || !_isDecimal(lines[1])) {
        Log::log(DEBUG_ServerComm, "%s: no build number in the answer\n", name);
        return false;
    }
    build = lines[1];
    extra = lines.size() > 2 ? lines[2] : "";
    return true;
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    static const char* name = "GetBuildList";
    builds.clear();
    Params params{{"op", "builds"}, {"sn", _serialText(serial)}};
    std::vector<std::string> lines;
    if (!_request(name, url, params, lines)) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() <= 2) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line.c_str());
        size_t semi = line.find(';');
        std::string build = line.substr(0, semi);
        std::string version;
        if (semi != std::string::npos) {
            size_t next = line.find(';', semi + 1);
            version = line.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        }
        if (!_isDecimal(build)) {
            Log::log(DEBUG_ServerComm, "%s skipping entry without a build number: [%s]\n", name,
                     line.c_str());
            continue;
        }
        if (builds.emplace(build, version).second)
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build.c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* fw, const char* bld,
                                   std::string& birdBase64, const char* url, bool noCal) {
    static const char* name = "GetBuild";
    // fw and bld come from earlier answers and the command line: encode them for the query.
    Params params{{"op", "bird"},
                  {"sn", _serialText(serial)},
                  {"fw", HTTPRequest::Escape(fw ? fw : "")},
                  {"bld", HTTPRequest::Escape(bld ? bld : "")},
                  {"no_cal", noCal ? "true" : "false"}};
    std::vector<std::string> lines;
    if (!_request(name, url, params, lines)) return false;
    birdBase64.clear();
    if (lines.size() < 2 || !_isBase64(lines[1])) {
        Log::log(DEBUG_ServerComm, "%s: no Base64 bird file in the answer\n", name);
        return false;
    }
    birdBase64 = lines[1];
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned int* fingerprint, unsigned int* serial,
                                          unsigned int* build, const char* url) {
    static const char* name = "GetRecoveryInfo";
    char fp[64];
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    Params params{{"op", "fix"}, {"fp", fp}, {"brief", "true"}};
    std::vector<std::string> lines;
    if (!_request(name, url, params, lines)) return false;
    if (lines.size() < 3) {
        Log::log(DEBUG_ServerComm, "%s: answer lacks the serial number or the build\n", name);
        return false;
    }
    std::optional<unsigned int> sn = lines[1].size() <= 8 ? _toU32(lines[1], 16) : std::nullopt;
    std::optional<unsigned int> bn = _toU32(lines[2], 0);
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", name, lines[0].c_str(), lines[1].c_str(),
             lines[2].c_str());
    if (!sn || !bn || lines[1].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        Log::log(DEBUG_ServerComm, "%s: malformed serial number or build\n", name);
        return false;
    }
    *serial = *sn;
    *build = *bn;
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url) {
    static const char* name = "GetDeviceJWT";
    Params params{{"op", "ent_jwt"}, {"sn", _serialText(serial)}, {"json", "false"}};
    std::vector<std::string> lines;
    if (!_request(name, url, params, lines)) return false;
    if (lines.size() < 2 || lines[1].size() <= 2) {
        Log::log(DEBUG_ServerComm, "%s: no token in the answer\n", name);
        return false;
    }
    const std::string& token = lines[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, token.c_str());
    size_t dot1 = token.find('.');
    size_t dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
    if (dot2 == std::string::npos) {
        Log::log(DEBUG_ServerComm, "%s: token is not header.payload.signature\n", name);
        return false;
    }
    std::string pieces[3] = {token.substr(0, dot1), token.substr(dot1 + 1, dot2 - dot1 - 1),
                             token.substr(dot2 + 1)};
    for (const std::string& piece : pieces) {
        if (piece.size() <= 1 || !_isBase64Url(piece)) {
            Log::log(DEBUG_ServerComm, "%s: malformed token part [%s]\n", name, piece.c_str());
            return false;
        }
    }
    jwt = pieces[0] + "." + pieces[1] + "." + pieces[2];
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitHelixportVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

bool _sortVersion(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b) {
    std::optional<std::array<int, 3>> va = _versionNumbers(a.second);
    if (!va) return false;
    std::optional<std::array<int, 3>> vb = _versionNumbers(b.second);
    if (!vb) return true;
    return *va > *vb;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
    std::vector<std::pair<std::string, std::string>> sorted(builds.begin(), builds.end());
    std::stable_sort(sorted.begin(), sorted.end(), _sortVersion);
    return sorted;
}
