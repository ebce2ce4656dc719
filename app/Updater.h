#pragma once
/// The orchestration object: discovery, downloads, build lists, updates and recovery, each one
/// operation that creates and releases its own store, files and modules.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "common/linkSpec.h"
#include "common/vError.h"
#include "report/UpdaterDisplayInterface.h"
#include "updater/BirdFile.h"

/// The serial number that stands for a module whose serial number is not given or not yet known.
constexpr uint32_t PLACEHOLDER_SERIAL = 0xDEADDEAD;

/// Four words that identify a module's processor in recovery mode; zero until read.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

/// One discovered module.
struct DeviceInfo {
    linkSpec spec{};       ///< as reported by enumeration (module and router filled in from the device)
    uint16_t address = 0;  ///< address on a routed network, 0 otherwise
    uint32_t build = 0;    ///< firmware build number, 0 when unknown
    uint8_t major = 0;     ///< firmware version
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;  ///< display name of spec.model
    vErr error = vErrNone;  ///< result of connecting to and reading the device
};

using DeviceList = std::vector<DeviceInfo>;
/// Build number text to version text, ordered by the build text.
using BuildList = std::map<std::string, std::string>;

class Updater {
  public:
    Updater(const char* serverUrl, const char* storeRoot, UpdaterDisplayInterface& display);

    /// Reads the recovery-mode fingerprint of the module on port (LPC ISP first, then i.MX);
    /// sets recoveryTarget. True when fp was filled.
    bool Get_Fingerprint(Fingerprint& fp, std::string port, unsigned int serial, std::string birdFile,
                         unsigned int lpcBaud, bool resetAfter);
    /// Recovers the module on port through its ROM bootloader. True on success.
    bool Recover_Firmware(std::string port, unsigned int build, unsigned int baud, unsigned int serial,
                          std::string birdFile, bool overrideModelCheck);

    /// Downloads a build's bird file (the latest when build is empty) into the device's store directory.
    /// Returns the build number stored, 0 on failure.
    uint32_t Download_Firmware(uint32_t serial, std::string build, bool overrideValidation, bool noCal);
    /// Downloads the build for the module the server knows by fp. Returns the build number, 0 on failure.
    uint32_t Download_Firmware(Fingerprint fp, std::string build, bool overrideValidation);
    /// The server's builds for a device; empty on failure. *ok (when given) is false when the server
    /// could not be asked or its answer was unusable; a list without builds is a success.
    BuildList Get_BuildList(uint32_t serial, bool* ok = nullptr);
    /// The builds held in the device's store directory; empty on failure. *ok (when given) is false
    /// when the store or the device's directory could not be read (no directory: an empty list).
    BuildList Get_BuildListLocal(uint32_t serial, bool* ok = nullptr);
    /// The device's software-feature token; empty on failure, when *ok (when given) is false.
    std::string Get_JWT(uint32_t serial, bool* ok = nullptr);

    /// Modules on USB and TCP/IP (type linkTypeInvalid) or on the given transport.
    DeviceList Discover_Devices(linkType type);
    /// Modules on the bus of the router module routerSerial; type linkTypeInvalid finds its transport.
    /// *complete (may be null) is false when some bus addresses could not be searched (the link kept
    /// failing, or the search ran out of its time); the reason has then been printed.
    DeviceList Discover_HXNetwork_Devices(uint32_t routerSerial, linkType type, bool* complete = nullptr);

    /// Updates a running module's firmware (build 0: the latest available). True on success.
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                         uint32_t routerSerial, bool overrideModelCheck);

    /// The bird file at path birdFile, or else the device's stored file of build (downloaded first
    /// when missing and downloadIfMissing). Throws std::runtime_error saying what failed.
    BirdFile load_bird(const char* label, std::string birdFile, uint32_t serial, uint32_t build,
                       bool downloadIfMissing);

    /// What the last Update_Firmware (or Recover_Firmware: its build and port) learnt about its module
    /// and transfer (zero when not reached).
    struct UpdateFacts {
        uint32_t fromBuild = 0;  ///< the build the module reported before the update
        uint32_t toBuild = 0;    ///< the bird file's build
        std::string transport;   ///< "USB", "TCP" or "router XXXXXXXX"
        uint64_t bytes = 0;      ///< loader and firmware bytes sent
    };
    UpdateFacts lastUpdate;

    std::string serverUrl;
    std::string storeRoot;
    UpdaterDisplayInterface& display;
    /// Kind of processor last fingerprinted: 2 an LPC part, 1 an i.MX part, 0 none yet.
    uint32_t recoveryTarget = 0;
};
