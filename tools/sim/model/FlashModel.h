#pragma once
/// A simulated module's flash: what it holds decides what the module boots (the firmware image at
/// hxfw::kImageBase, see FirmwareImage.h) and who it says it is.

#include <stdint.h>

#include <string>

#include "tools/sim/SimConfig.h"
#include "tools/sim/core/Bytes.h"

namespace hxsim {

/// Who the running module says it is.
struct Identity {
    bool loader = false;
    uint32_t serial = 0;
    uint32_t build = 0;
    uint32_t version = 0;
    uint8_t model = 0;
    std::string usbSerial;  ///< the serial-number string the module shows on USB
};

/// Version a loader reports (1.0.3 in the legacy layout).
constexpr uint32_t kLoaderVersion = 0x10000003;

class FlashModel {
  public:
    /// Erased flash holding a valid image for `config` (its name as the payload), unless `config`
    /// asks for empty flash.
    explicit FlashModel(const ModuleConfig& config);

    /// What a boot from flash runs: the valid image's identity, or else the loader, which does not
    /// know its serial (`configuredModel` is then its model). `*note` says which, for the record.
    Identity boot(uint8_t configuredModel, std::string* note) const;

    /// Whether [address, address + size) lies in flash.
    bool contains(uint32_t address, uint32_t size) const;
    /// Writes `data` at device address `address`; false (nothing written) outside flash.
    bool write(uint32_t address, const Bytes& data);
    /// `size` bytes at `address`, zero-filled outside flash.
    Bytes read(uint32_t address, uint32_t size) const;
    /// A digest of the whole flash (64-bit FNV-1a, 16 hex digits): equal flash, equal text.
    std::string digest() const;

  private:
    Bytes flash_;
};

/// The identity of a loader started by the running firmware: it keeps the firmware's serial.
Identity loaderOf(const Identity& firmware);

}  // namespace hxsim
