#include "tools/update-server/BirdVersion.h"

#include <fstream>

// Interim: the version sits in a side file "<path>.version" until the bird file reader is available.
std::optional<std::string> ReadBirdVersion(const std::string& path) {
    std::ifstream in(path + ".version");
    std::string version;
    if (!in || !std::getline(in, version)) return std::nullopt;
    while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
    if (version.empty()) return std::nullopt;
    return version;
}
