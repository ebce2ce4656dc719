/*
 * Parses the text body of an update server answer. Split cuts it into non-empty lines, IsOk checks
 * the first one, and each operation's parser checks the lines after it with the local validators
 * (decimal, 32-bit number, Base64, base64url) before writing any output. Rejections are logged on
 * the server communication channel, and outputs are then left untouched.
 */
#include "updater/UpdateServerAnswer.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "report/Log.h"

namespace {
bool _isDecimal(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// text as an unsigned 32-bit number in strtoul notation of base (0: automatic); the whole text
/// must be the number.
std::optional<unsigned int> _toU32(const std::string& text, int base) {
    // Requiring a hex digit first rejects leading space, "+" and "-", which strtoull would
    // otherwise skip or accept.
    if (text.empty() || !isxdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    // end must reach the terminator, so "12x" fails; values above 0xFFFFFFFF fail even though
    // unsigned long long holds them.
    if (errno != 0 || *end != '\0' || end == text.c_str() || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned int>(value);
}

bool _isBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
        // '=' is allowed only in the last two places, and in the second-to-last only when the last
        // is also '=': "QQ==" and "QUI=" pass, "Q=A=" fails.
        bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
        if (!letter && !pad) return false;
    }
    return true;
}

bool _isBase64Url(const std::string& text) {
    // Empty text passes here; DeviceJWT rejects pieces of one character or fewer before calling
    // this.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

}  // namespace

namespace UpdateServerAnswer {

Lines Split(const std::string& body) {
    Lines lines;
    size_t start = 0;
    // The <= lets the text after the last newline be taken; a final pass over an empty remainder
    // adds nothing. So "ok\r\n5\n" gives "ok" and "5", and an empty body gives no lines.
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool IsOk(const Lines& lines) {
    // Only the first two characters count, so a line "okay" also passes.
    return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

bool QueryBuild(const Lines& lines, std::string& build, std::string& extra) {
    if (lines.size() < 2 || !_isDecimal(lines[1])) {
        Log::log(DEBUG_ServerComm, "%s: no build number in the answer\n", "QueryBuild");
        return false;
    }
    build = lines[1];
    extra = lines.size() > 2 ? lines[2] : "";
    return true;
}

bool BuildList(const Lines& lines, std::map<std::string, std::string>& builds) {
    static const char* name = "GetBuildList";
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Lines of two characters or fewer are skipped, so a build "12" with no version never
        // enters the map.
        if (line.size() <= 2) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line.c_str());
        size_t semi = line.find(';');
        std::string build = line.substr(0, semi);
        std::string version;
        if (semi != std::string::npos) {
            size_t next = line.find(';', semi + 1);
            // The version is the text between the first and second ';': "123;1.2.3;beta" gives
            // build "123" and version "1.2.3"; without a ';' the version is empty.
            version = line.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        }
        if (!_isDecimal(build)) {
            Log::log(DEBUG_ServerComm, "%s skipping entry without a build number: [%s]\n", name,
                     line.c_str());
            continue;
        }
        // emplace does not overwrite, so an earlier line, or an entry already in builds, wins;
        // only new entries are logged, each field cut to 10 characters.
        if (builds.emplace(build, version).second)
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build.c_str(), version.c_str());
    }
    return true;
}

bool Build(const Lines& lines, std::string& birdBase64) {
    if (lines.size() < 2 || !_isBase64(lines[1])) {
        Log::log(DEBUG_ServerComm, "%s: no Base64 bird file in the answer\n", "GetBuild");
        return false;
    }
    birdBase64 = lines[1];
    return true;
}

bool RecoveryInfo(const Lines& lines, unsigned int* serial, unsigned int* build) {
    static const char* name = "GetRecoveryInfo";
    if (lines.size() < 3) {
        Log::log(DEBUG_ServerComm, "%s: answer lacks the serial number or the build\n", name);
        return false;
    }
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", name, lines[0].c_str(), lines[1].c_str(),
             lines[2].c_str());
    // Split dropped empty lines, so lines[1] has at least one character; more than 8 characters,
    // or any non-hex one (including the x of "0x"), leaves sn empty.
    bool hex =
        lines[1].size() <= 8 && lines[1].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    std::optional<unsigned int> sn = hex ? _toU32(lines[1], 16) : std::nullopt;
    // Base 0 reads "0x10" as 16 and "010" as octal 8; other text is read as decimal.
    std::optional<unsigned int> bn = _toU32(lines[2], 0);
    if (!sn || !bn) {
        Log::log(DEBUG_ServerComm, "%s: malformed serial number or build\n", name);
        return false;
    }
    *serial = *sn;
    *build = *bn;
    return true;
}

bool DeviceJWT(const Lines& lines, std::string& jwt) {
    static const char* name = "GetDeviceJWT";
    if (lines.size() < 2 || lines[1].size() <= 2) {
        Log::log(DEBUG_ServerComm, "%s: no token in the answer\n", name);
        return false;
    }
    const std::string& token = lines[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, token.c_str());
    size_t dot1 = token.find('.');
    // Two dots are needed; a third dot leaves a '.' in the last piece, which the base64url check
    // then rejects.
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
}  // namespace UpdateServerAnswer
