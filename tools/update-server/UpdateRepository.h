#pragma once
/// The update server's repository directory:
///   devices/<SERIAL>/device.conf        "model=<name>" and "features=<a>,<b>" lines (both optional)
///   devices/<SERIAL>/<build>.bird       builds made for this one device
///   models/<model>/<build>.bird         generic builds of a model, offered to its devices
///   recovery.map                        "<fp0> <fp1> <fp2> <fp3> <serial> <build>" lines, "#" comments
/// SERIAL is 8 uppercase hexadecimal digits; a device is known when its directory exists.
/// Everything is read afresh on each query, so files can change while the server runs.

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

struct DeviceRecord {
    unsigned int serial = 0;
    std::string model;
    std::vector<std::string> features;
};

struct BuildEntry {
    unsigned int build = 0;
    std::string version;  ///< from the file's info block; empty when it has none
    std::string path;
};

struct RecoveryEntry {
    unsigned int serial = 0;
    std::string build;  ///< as the map writes it (decimal, 0x hexadecimal or octal)
};

class UpdateRepository {
  public:
    explicit UpdateRepository(std::string root) : root_(std::move(root)) {}

    const std::string& Root() const { return root_; }
    /// The device's record, or nothing when the repository does not know the serial number.
    std::optional<DeviceRecord> Device(unsigned int serial) const;
    /// The device's builds by build number: its own files, then its model's generic files for build
    /// numbers it has no file of its own for. Files that do not load as bird files are left out.
    /// With `only`, just that build (no other file is read).
    std::vector<BuildEntry> Builds(const DeviceRecord& device,
                                   std::optional<unsigned int> only = std::nullopt) const;
    /// The newest of Builds: highest version, then highest build number; malformed versions rank lowest.
    std::optional<BuildEntry> Newest(const DeviceRecord& device) const;
    /// The recovery.map entry for the fingerprint words. Throws std::runtime_error naming the line
    /// of a malformed map.
    std::optional<RecoveryEntry> Recovery(const std::array<uint32_t, 4>& fingerprint) const;

  private:
    std::string root_;
};
