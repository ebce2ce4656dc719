/*
 * Reads a bird file's version. The file is checked with VerifyFile before it is loaded, and a
 * runtime_error from loading becomes nothing.
 */
#include "tools/update-server/BirdVersion.h"

#include <stdexcept>

#include "updater/BirdFile.h"

std::optional<std::string> ReadBirdVersion(const std::string& path) {
    if (!BirdFile::VerifyFile(path.c_str())) return std::nullopt;
    try {
        return BirdFile(path.c_str()).GetVersion();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}
