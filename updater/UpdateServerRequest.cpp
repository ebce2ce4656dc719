/*
 * Builds the update server's query for each operation and hands the answer to UpdateServerAnswer.
 * Each public call fills Params with "op" and, where it needs one, the serial as eight hex digits.
 * It then runs _request for the GET and the status and "ok" checks, and _wellFormed for the
 * parser's verdict, so *failure holds the first reason the call failed. Build lists are ordered by
 * "major.minor.patch" version through SplitHelixportVersion, _versionNumbers and _sortVersion.
 */
#include "updater/UpdateServerRequest.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "report/Log.h"
#include "updater/HTTPRequest.h"
#include "updater/UpdateServerAnswer.h"

namespace {
using Params = std::map<std::string, std::string>;

std::string _serialText(unsigned int serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

/// The most an answer other than a bird file may carry (build lists, tokens, recovery lines).
constexpr size_t kShortAnswerCap = 1u << 20;

/// An HTTP status other than 200 as the user reads it.
std::string _statusText(long status) {
    // Only these statuses get a reason appended; any other reads as the bare number, e.g. "the
    // server answered with HTTP status 418".
    const char* reason = status == 400   ? " (Bad Request)"
                         : status == 403 ? " (Forbidden)"
                         : status == 404 ? " (Not Found: the server does not know this device or request)"
                         : status == 500 ? " (Internal Server Error)"
                         : status == 503 ? " (Service Unavailable)"
                                         : "";
    return "the server answered with HTTP status " + std::to_string(status) + reason;
}

/// A transport error as the user reads it: libcurl's text and its detail, without the detail's
/// timing (" after 12 ms") and without the libcurl text repeated at the detail's end.
std::string _transportText(std::string text) {
    // Strips each " after <digits> ms"; an " after " followed by anything else stays, and the
    // search continues from the next character.
    for (size_t at = text.find(" after "); at != std::string::npos; at = text.find(" after ", at + 1)) {
        size_t digits = at + 7, end = digits;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > digits && text.compare(end, 3, " ms") == 0) text.erase(at, end + 3 - at);
    }
    // Example: "Couldn't connect to server: Failed to connect after 12 ms: Couldn't connect to
    // server" loses " after 12 ms". It then loses the trailing ": Couldn't connect to server",
    // which repeats the text before the first ": ". That leaves "Couldn't connect to server:
    // Failed to connect".
    size_t colon = text.find(": ");
    if (colon != std::string::npos) {
        const std::string repeated = ": " + text.substr(0, colon);
        // The text must be longer than the prefix plus its repetition, so "A: A" stays whole.
        if (text.size() > colon + repeated.size() &&
            text.compare(text.size() - repeated.size(), repeated.size(), repeated) == 0)
            text.erase(text.size() - repeated.size());
    }
    return text;
}

/// One GET of the operation; lines receives the answer's lines, "ok" first. False (logged) for a
/// transport error, a status other than 200 or a first line that does not begin with "ok"; when a
/// time limit ended the request, *failure (when given) names the server and the limit.
bool _request(const char* name, const char* url, Params& params, std::vector<std::string>& lines,
              std::string* failure, size_t bodyCap = kShortAnswerCap, HTTPProgress* progress = nullptr) {
    const char* base = url ? url : kDefaultUpdateServerURL;
    try {
        HTTPResponse response = HTTPRequest::GET(base, params, bodyCap, progress);
        // A non-200 answer is refused before its body is split; the body is only logged.
        if (response.get_status() != 200) {
            if (failure != nullptr) *failure = _statusText(response.get_status());
            if (std::string(name) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                         response.get_response().c_str());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                         static_cast<int>(response.get_status()), response.get_response().c_str());
            return false;
        }
        lines = UpdateServerAnswer::Split(response.get_response());
        // Status 200 is not enough: the body must also begin with "ok". On this path the request,
        // not the body, is logged.
        if (!UpdateServerAnswer::IsOk(lines)) {
            if (failure != nullptr) *failure = "the server's answer does not begin with \"ok\"";
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     response.get_request().c_str());
            return false;
        }
        return true;
    } catch (const HTTPTimeLimit& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        if (failure != nullptr) *failure = e.what();
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        if (failure != nullptr) *failure = _transportText(e.what());
        return false;
    }
}

/// An answer whose lines are not what the operation expects.
bool _wellFormed(bool parsed, std::string* failure) {
    // Sets *failure only when the parser rejected the lines; the && in each caller stops before
    // this when _request failed, so its transport or status reason is kept.
    if (!parsed && failure != nullptr) *failure = "the server's answer is not in the expected form";
    return parsed;
}

/// The three numbers of a version (std::stoi each), or nothing when it is malformed.
std::optional<std::array<int, 3>> _versionNumbers(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitHelixportVersion(version);
    if (parts.size() != 3) return std::nullopt;
    std::array<int, 3> numbers{};
    try {
        // stoi stops at the first non-digit, so "3rc1" reads as 3; an empty part, as in "1..3", or
        // a non-numeric one throws and makes the version malformed.
        for (size_t i = 0; i < 3; ++i) numbers[i] = std::stoi(parts[i], nullptr, 10);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
    return numbers;
}
}  // namespace

bool UpdateServerRequest::ping(const char* url, std::string* failure) {
    // Only the outcome of the GET matters here; the lines are discarded.
    Params params{{"op", "hi"}, {"rv", "2"}};
    std::vector<std::string> lines;
    return _request("ping", url, params, lines, failure);
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& extra,
                                     const char* url, std::string* failure) {
    Params params{{"op", "qu"}, {"sn", _serialText(serial)}};
    std::vector<std::string> lines;
    return _request("QueryBuild", url, params, lines, failure) &&
           _wellFormed(UpdateServerAnswer::QueryBuild(lines, build, extra), failure);
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       const char* url, std::string* failure) {
    // Cleared before the request, so when the request fails builds is left empty rather than
    // holding an earlier list.
    builds.clear();
    Params params{{"op", "builds"}, {"sn", _serialText(serial)}};
    std::vector<std::string> lines;
    return _request("GetBuildList", url, params, lines, failure) &&
           _wellFormed(UpdateServerAnswer::BuildList(lines, builds), failure);
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* fw, const char* bld,
                                   std::string& birdBase64, const char* url, bool noCal, std::string* failure,
                                   HTTPProgress* progress) {
    // fw and bld come from earlier answers and the command line: encode them for the query.
    Params params{{"op", "bird"},
                  {"sn", _serialText(serial)},
                  {"fw", HTTPRequest::Escape(fw ? fw : "")},
                  {"bld", HTTPRequest::Escape(bld ? bld : "")},
                  {"no_cal", noCal ? "true" : "false"}};
    std::vector<std::string> lines;
    // The bird file may be as large as the settings allow.
    if (!_request("GetBuild", url, params, lines, failure, 0, progress)) return false;
    // Cleared only after an "ok" answer; a failed request leaves the previous content in place.
    birdBase64.clear();
    return _wellFormed(UpdateServerAnswer::Build(lines, birdBase64), failure);
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned int* fingerprint, unsigned int* serial,
                                          unsigned int* build, const char* url, std::string* failure) {
    char fp[64];
    // fingerprint must point at four words. "%%20" prints "%20", an escaped space, so the four
    // eight-digit words take 41 characters plus the NUL, within the 64 of fp.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    Params params{{"op", "fix"}, {"fp", fp}, {"brief", "true"}};
    std::vector<std::string> lines;
    return _request("GetRecoveryInfo", url, params, lines, failure) &&
           _wellFormed(UpdateServerAnswer::RecoveryInfo(lines, serial, build), failure);
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url,
                                       std::string* failure) {
    Params params{{"op", "ent_jwt"}, {"sn", _serialText(serial)}, {"json", "false"}};
    std::vector<std::string> lines;
    return _request("GetDeviceJWT", url, params, lines, failure) &&
           _wellFormed(UpdateServerAnswer::DeviceJWT(lines, jwt), failure);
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
    // A malformed a is never newer, and a well-formed a is newer than a malformed b; two malformed
    // versions are each not newer than the other.
    if (!va) return false;
    std::optional<std::array<int, 3>> vb = _versionNumbers(b.second);
    if (!vb) return true;
    // std::array compares element by element, so 1.10.0 is newer than 1.9.5.
    return *va > *vb;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
    std::vector<std::pair<std::string, std::string>> sorted(builds.begin(), builds.end());
    // stable_sort keeps map order among equal versions, and map keys compare as strings, so "100"
    // comes before "99". Each comparison parses both versions again.
    std::stable_sort(sorted.begin(), sorted.end(), _sortVersion);
    return sorted;
}
