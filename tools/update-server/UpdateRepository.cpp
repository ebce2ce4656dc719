/*
 * Answers update-server queries from a directory tree under root_. The tree holds
 * devices/<serial>/device.conf with the device's own bird files, models/<model>/ with shared bird
 * files, and recovery.map. Builds() merges the device's and the model's builds, the device's copy
 * winning for a shared build number. Newest() ranks that list. Recovery() scans recovery.map for a
 * fingerprint.
 */
#include "tools/update-server/UpdateRepository.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tools/update-server/BirdVersion.h"
#include "updater/DecimalNumber.h"

namespace fs = std::filesystem;

namespace {
std::string _serialText(unsigned int serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

/// text as an unsigned 32-bit number in base (0: automatic); the whole text must be the number.
std::optional<uint32_t> _parseU32(const std::string& text, int base) {
    // Requiring a hex digit first rejects leading spaces and signs, which strtoull would otherwise
    // accept. With base 0, "0x10" gives 16 and "010" gives 8.
    if (text.empty() || !isxdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

/// Adds every "<decimal>.bird" file of dir whose build is not yet in builds (only build `only`, when
/// given: the other files are not loaded).
void _collect(const fs::path& dir, std::map<unsigned int, BuildEntry>& builds,
              std::optional<unsigned int> only) {
    // Filesystem errors go into ec, so an unreadable directory simply adds nothing.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The name must be longer than ".bird", so a file named just ".bird" is skipped.
        if (!entry.is_regular_file(ec) || name.size() <= 5 || name.compare(name.size() - 5, 5, ".bird") != 0)
            continue;
        std::string number = name.substr(0, name.size() - 5);
        std::optional<uint32_t> build = parse_decimal_u32(number);
        // A build number already present is skipped, which lets the first directory collected win.
        if (!build || builds.count(*build) || (only && *build != *only)) continue;
        std::optional<std::string> version = ReadBirdVersion(entry.path().string());
        if (!version) continue;  // not a bird file that loads: never offered
        builds[*build] = BuildEntry{*build, *version, entry.path().string()};
    }
}

/// The three numbers of a "major.minor.patch" version, or nothing.
std::optional<std::array<uint32_t, 3>> _version(const std::string& text) {
    std::array<uint32_t, 3> numbers{};
    std::istringstream in(text);
    std::string part;
    size_t i = 0;
    while (std::getline(in, part, '.')) {
        std::optional<uint32_t> n = parse_decimal_u32(part);
        if (i >= 3 || !n) return std::nullopt;
        numbers[i++] = *n;
    }
    if (i != 3) return std::nullopt;
    return numbers;
}
}  // namespace

// A missing device.conf still yields a record with only the serial. Unknown keys are ignored, a
// later model line replaces an earlier one, and features accumulate across lines with empty items
// skipped.
std::optional<DeviceRecord> UpdateRepository::Device(unsigned int serial) const {
    fs::path dir = fs::path(root_) / "devices" / _serialText(serial);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    DeviceRecord device;
    device.serial = serial;
    std::ifstream conf(dir / "device.conf");
    std::string line;
    while (std::getline(conf, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "model") {
            device.model = value;
        } else if (key == "features") {
            std::istringstream list(value);
            std::string feature;
            while (std::getline(list, feature, ','))
                if (!feature.empty()) device.features.push_back(feature);
        }
    }
    return device;
}

std::vector<BuildEntry> UpdateRepository::Builds(const DeviceRecord& device,
                                                 std::optional<unsigned int> only) const {
    // The map orders the result by ascending build number.
    std::map<unsigned int, BuildEntry> builds;
    _collect(fs::path(root_) / "devices" / _serialText(device.serial), builds, only);
    // A model name that would leave the models folder is ignored.
    if (!device.model.empty() && device.model.find('/') == std::string::npos && device.model != "." &&
        device.model != "..")
        _collect(fs::path(root_) / "models" / device.model, builds, only);
    std::vector<BuildEntry> list;
    for (auto& [build, entry] : builds) list.push_back(std::move(entry));
    return list;
}

std::optional<BuildEntry> UpdateRepository::Newest(const DeviceRecord& device) const {
    std::vector<BuildEntry> builds = Builds(device);
    if (builds.empty()) return std::nullopt;
    // Versions that parse rank above those that do not, then by numeric version, then by build.
    // For example, "1.10.0" build 5 beats "1.9.3" build 9.
    auto rank = [](const BuildEntry& e) {
        std::optional<std::array<uint32_t, 3>> v = _version(e.version);
        return std::make_tuple(v.has_value(), v.value_or(std::array<uint32_t, 3>{}), e.build);
    };
    return *std::max_element(builds.begin(), builds.end(),
                             [&](const BuildEntry& a, const BuildEntry& b) { return rank(a) < rank(b); });
}

// Each line holds four hex fingerprint words, a hex serial and a build, and text after '#' is
// ignored. The first matching line wins. Any malformed line before it throws with its 1-based
// number, and a missing file gives nothing.
std::optional<RecoveryEntry> UpdateRepository::Recovery(const std::array<uint32_t, 4>& fingerprint) const {
    std::ifstream map(fs::path(root_) / "recovery.map");
    std::string line;
    for (int number = 1; std::getline(map, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.empty()) continue;
        std::array<uint32_t, 4> fp{};
        bool good = words.size() == 6;
        for (size_t i = 0; good && i < 5; ++i) {
            std::optional<uint32_t> n =
                words[i].size() <= 8 &&
                        words[i].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                    ? _parseU32(words[i], 16)
                    : std::nullopt;
            good = n.has_value();
            if (good && i < 4) fp[i] = *n;
        }
        // The build must parse with base 0, but it is returned as its original text.
        good = good && _parseU32(words[5], 0).has_value();
        if (!good)
            throw std::runtime_error("recovery.map line " + std::to_string(number) +
                                     ": expected four fingerprint words, a serial number and a build");
        if (fp == fingerprint) return RecoveryEntry{*_parseU32(words[4], 16), words[5]};
    }
    return std::nullopt;
}
