#pragma once
/// The update server's answers, parsed apart from the transfer: a body of lines whose first line
/// begins with "ok", then the result lines of the operation. Each parser takes the lines after
/// UpdateServerAnswer::Lines and fills its outputs only when it returns true.

#include <map>
#include <string>
#include <vector>

namespace UpdateServerAnswer {
using Lines = std::vector<std::string>;

/// The body split at newlines, each line without a trailing carriage return, empty lines dropped.
Lines Split(const std::string& body);
/// Whether there is a first line and it begins with "ok".
bool IsOk(const Lines& lines);

/// Line 2: the newest build number (decimal); line 3, optional: a second text.
bool QueryBuild(const Lines& lines, std::string& build, std::string& extra);
/// Every further line longer than 2 characters: "build;version" (version optional); lines whose
/// build is not a decimal number are skipped; a build listed twice keeps its first version.
/// Adds to builds; always true.
bool BuildList(const Lines& lines, std::map<std::string, std::string>& builds);
/// Line 2: the bird file as one line of standard Base64.
bool Build(const Lines& lines, std::string& birdBase64);
/// Line 2: serial number (1 to 8 hexadecimal digits); line 3: build (strtoul base 0 notation).
bool RecoveryInfo(const Lines& lines, unsigned int* serial, unsigned int* build);
/// Line 2: a compact JWT, three base64url parts of more than one character joined by ".".
bool DeviceJWT(const Lines& lines, std::string& jwt);
}  // namespace UpdateServerAnswer
