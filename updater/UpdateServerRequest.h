#pragma once
/// Client of the update server's query protocol: one GET per operation on the endpoint "/cgi/u",
/// the operation in the query key "op", a plain-text answer whose first line begins with "ok".

#include <map>
#include <string>
#include <utility>
#include <vector>

struct HTTPProgress;

/// The update server used when a caller passes no URL.
inline constexpr const char* kDefaultUpdateServerURL = "http://updates.veltrane.example/cgi/u";

class UpdateServerRequest {
  public:
    /// Every operation: true only for status 200, a first line beginning with "ok" and complete,
    /// well-formed result lines. Never throws; a null url means kDefaultUpdateServerURL. On failure
    /// *failure (when given) says why: the time limit that ended the request (naming the server),
    /// the transport's text, the HTTP status, or what was wrong with the answer.

    /// op=hi: whether the server answers.
    static bool ping(const char* url, std::string* failure = nullptr);
    /// op=qu: build = the device's newest build number (decimal text), extra = the line after it
    /// (empty when absent).
    static bool QueryBuild(unsigned int serial, std::string& build, std::string& extra, const char* url,
                           std::string* failure = nullptr);
    /// op=builds: builds (cleared first) maps each listed build to its version ("" when absent).
    static bool GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds, const char* url,
                             std::string* failure = nullptr);
    /// op=bird: birdBase64 = the bird file as one line of Base64 (cleared as soon as an "ok" arrives).
    /// With progress, the transfer reports there how far the answer has come.
    static bool GetBuild(unsigned int serial, const char* fw, const char* bld, std::string& birdBase64,
                         const char* url, bool noCal, std::string* failure = nullptr,
                         HTTPProgress* progress = nullptr);
    /// op=fix: the serial number and build the server holds for the fingerprint's four words.
    static bool GetRecoveryInfo(const unsigned int* fingerprint, unsigned int* serial, unsigned int* build,
                                const char* url, std::string* failure = nullptr);
    /// op=ent_jwt: jwt = the device's token "header.payload.signature".
    static bool GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url,
                             std::string* failure = nullptr);

    /// The entries of builds ordered by version, newest first; malformed versions last, in key order.
    static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
        const std::map<std::string, std::string>& builds);
    /// The three parts of a "major.minor.patch" version, or an empty vector.
    static std::vector<std::string> SplitHelixportVersion(std::string version);
};

/// True when a's version is newer than b's; a well-formed version is newer than a malformed one,
/// so the ordering stays a strict weak order that sorting can rely on.
bool _sortVersion(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b);
