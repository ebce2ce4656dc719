#pragma once
/// The i.MX serial download ROM on USB HID: an `SdpRom` in HID mode behind an emulated hidraw device
/// (vendor 0x1FC9, product 0x0130): output reports 1 (commands) and 2 (data) go to the ROM, and its
/// replies come back as input reports 3 and 4. On JUMP_ADDRESS the processor leaves the ROM: its
/// device goes off the bus.

#include <functional>
#include <memory>
#include <string>

#include "tools/sim/rom/SdpRom.h"
#include "tools/sim/usb/HidrawDevice.h"

namespace hxsdp {

/// The ROM's report descriptor: report 1 16 bytes out, 2 1024 bytes out, 3 4 bytes in, 4 64 bytes in.
extern const Bytes kSdpReportDescriptor;

class HidRom : public hxsim::HidrawBehaviour {
  public:
    /// The ROM is not owned; its output and its jump are taken over (input reports of the device,
    /// and the device's leaving; see onJump()).
    explicit HidRom(SdpRom* rom) : rom_(rom) {}
    /// After a JUMP_ADDRESS has taken the device off the bus, jumped hears the address on the bus's
    /// worker thread without the bus lock (it may put a module on the bus). Before plugIn().
    void onJump(std::function<void(uint32_t)> jumped) { jumped_ = std::move(jumped); }
    /// Makes the hidraw device /dev/hidrawINDEX on bus (lock held) and plugs it in; null with *error.
    /// The caller keeps the device until the bus has stopped, and this ROM beyond that. After a jump
    /// the processor may come back into the ROM: it is plugged in again as a new device, with an
    /// index not used before (the ROM's replies and jump go to the newest device).
    std::unique_ptr<hxsim::HidrawDevice> plugIn(hxsim::UmockdevBus& bus, int index, std::string* error);
    long outputReport(hxsim::HidrawDevice& device, const uint8_t* report, size_t size) override;

  private:
    SdpRom* rom_;
    std::function<void(uint32_t)> jumped_;
};

}  // namespace hxsdp
