/*
 * Reports the library version from build-time constants and converts version triples to and from a
 * packed 32-bit word in two layouts. The legacy layout holds major in bits 28-31, minor in bits
 * 24-27 and patch in the low 24 bits. Versions above 2.14 put a marker in the top byte and major,
 * minor and patch in one byte each. vVersion_IsLegacyFormat tells the layouts apart by the top two
 * nibbles, and the Parse functions pick fields by its answer.
 */
#include "common/vVersion.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helixport_version.h"

namespace {

constexpr int kMajor = HELIXPORT_VERSION_MAJOR;
constexpr int kMinor = HELIXPORT_VERSION_MINOR;
constexpr int kPatch = HELIXPORT_VERSION_PATCH;

// Top nibble 2 and next nibble 15, which vVersion_IsLegacyFormat reads as the current layout.
constexpr uint32_t kCurrentMarker = 0x2F000000u;

struct Feature {
    const char* name;
    const char* description;
};

constexpr std::array<Feature, 1> kFeatures = {{{"VERSION", "Version Query API"}}};

}  // namespace

int vVersion_GetMajor(void) {
    return kMajor;
}
int vVersion_GetMinor(void) {
    return kMinor;
}
int vVersion_GetPatch(void) {
    return kPatch;
}

const char* vVersion_GetString(void) {
    // A function-local static is initialised exactly once, also when threads race to the first call.
    static const std::array<char, 15> text = [] {
        std::array<char, 15> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "%d.%d%s%d", kMajor, kMinor, vVERSION_PHASE, kPatch);
        return buffer;
    }();
    return text.data();
}

uint32_t vVersion_Pack(uint32_t major, uint32_t minor, uint32_t patch) {
    uint32_t major8 = major & 0xFF;
    // Example: Pack(2, 15, 3) gives 0x2F020F03 in the current layout, while Pack(2, 14, 3) gives
    // the legacy 0x2E000003.
    if (major8 > 2 || (major8 == 2 && minor > 14)) {
        return kCurrentMarker | major8 << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
    }
    // The legacy patch field is 24 bits wide; all of it is kept.
    return major << 28 | (minor & 0xF) << 24 | (patch & 0xFFFFFF);
}

bool vVersion_IsLegacyFormat(uint32_t v) {
    uint32_t top = v >> 28;
    uint32_t next = (v >> 24) & 0xF;
    return top < 2 || (top == 2 && next < 15);
}

uint32_t vVersion_ParseMajor(uint32_t v) {
    return vVersion_IsLegacyFormat(v) ? v >> 28 : (v >> 16) & 0xFF;
}
uint32_t vVersion_ParseMinor(uint32_t v) {
    return vVersion_IsLegacyFormat(v) ? (v >> 24) & 0xF : (v >> 8) & 0xFF;
}
uint32_t vVersion_ParsePatch(uint32_t v) {
    return vVersion_IsLegacyFormat(v) ? v & 0xFFFFFF : v & 0xFF;
}

int vVersion_ParseString(uint32_t v, char* buffer, uint32_t size) {
    // With no buffer, snprintf writes nothing and only returns the length the text needs, without
    // its terminator.
    if (buffer == nullptr) size = 0;
    return std::snprintf(buffer, size, "%u.%u.%u", vVersion_ParseMajor(v), vVersion_ParseMinor(v),
                         vVersion_ParsePatch(v));
}

bool vVersion_IsAtLeastCompare(uint32_t major1, uint32_t minor1, uint32_t patch1, uint32_t major2,
                               uint32_t minor2, uint32_t patch2) {
    // Only the low 8 bits of each part count; parts compare in order, and equal versions count as
    // at least.
    const uint32_t a[] = {major1 & 0xFF, minor1 & 0xFF, patch1 & 0xFF};
    const uint32_t b[] = {major2 & 0xFF, minor2 & 0xFF, patch2 & 0xFF};
    for (int i = 0; i < 3; ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

bool vVersion_IsAtLeast(uint32_t major, uint32_t minor, uint32_t patch) {
    return vVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

bool vVersion_HasFeature(const char* name) {
    if (name == nullptr) return false;
    for (const Feature& feature : kFeatures) {
        if (std::strcmp(feature.name, name) == 0) return true;
    }
    return false;
}

// Entries read "NAME - description", separated by single spaces. The copy is the caller's to free
// through vVersion_DestroyFeatureList, and the result is null when allocation fails.
char* vVersion_GetFeatureList(void) {
    try {
        std::string text;
        for (const Feature& feature : kFeatures) {
            if (!text.empty()) text += ' ';
            text += std::string(feature.name) + " - " + feature.description;
        }
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (...) {
        return nullptr;
    }
}

void vVersion_DestroyFeatureList(char** text) {
    if (text == nullptr) return;
    std::free(*text);
    *text = nullptr;
}
