#pragma once
/// The i.MX serial download ROM on USB HID: an `SdpRom` in HID mode behind an emulated hidraw device
/// (vendor 0x1FC9, product 0x0130): output reports 1 (commands) and 2 (data) go to the ROM, and its
/// replies come back as input reports 3 and 4.

#include <memory>
#include <string>

#include "tools/sim/rom/SdpRom.h"
#include "tools/sim/usb/HidrawDevice.h"

namespace hxsdp {

/// The ROM's report descriptor: report 1 16 bytes out, 2 1024 bytes out, 3 4 bytes in, 4 64 bytes in.
extern const Bytes kSdpReportDescriptor;

class HidRom : public hxsim::HidrawBehaviour {
  public:
    /// The ROM is not owned; its output is taken over (input reports of the device).
    explicit HidRom(SdpRom* rom) : rom_(rom) {}
    /// Makes the hidraw device /dev/hidrawINDEX on bus (lock held) and plugs it in; null with *error.
    /// The caller keeps the device until the bus has stopped, and this ROM beyond that.
    std::unique_ptr<hxsim::HidrawDevice> plugIn(hxsim::UmockdevBus& bus, int index, std::string* error);
    long outputReport(hxsim::HidrawDevice& device, const uint8_t* report, size_t size) override;

  private:
    SdpRom* rom_;
};

}  // namespace hxsdp
