#pragma once
/// The one place where the update server looks into a bird file.

#include <optional>
#include <string>

/// The version text of the bird file at path, as its info block holds it; nothing when the file
/// cannot be read or carries no version.
std::optional<std::string> ReadBirdVersion(const std::string& path);
