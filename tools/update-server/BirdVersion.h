#pragma once
/// The one place where the update server looks into a bird file.

#include <optional>
#include <string>

/// The version text of the bird file at path, as its info block holds it ("" when it has none);
/// nothing when the file is not a bird file that loads.
std::optional<std::string> ReadBirdVersion(const std::string& path);
