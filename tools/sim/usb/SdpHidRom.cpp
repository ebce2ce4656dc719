#include "tools/sim/usb/SdpHidRom.h"

namespace hxsdp {

const Bytes kSdpReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                    0x75, 0x08, 0x85, 0x01, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02, 0x85, 0x02,
                                    0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0x85, 0x03, 0x95, 0x04, 0x09,
                                    0x01, 0x81, 0x02, 0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};

std::unique_ptr<hxsim::HidrawDevice> HidRom::plugIn(hxsim::UmockdevBus& bus, int index, std::string* error) {
    hxsim::HidrawConfig c;
    c.vendorId = 0x1FC9;
    c.productId = 0x0130;
    c.manufacturer = "Simulated";
    c.product = "SE Blank ROM";
    c.reportDescriptor = kSdpReportDescriptor;
    c.index = index;
    c.port = 64 + index;  // apart from the modules at 1-1, 1-2, ...
    auto device = std::make_unique<hxsim::HidrawDevice>(bus, c, this);
    // Replies are made while the ROM handles a report, with the bus lock held.
    hxsim::HidrawDevice* node = device.get();
    rom_->setOutput(
        [node](const uint8_t* data, size_t size) { node->sendInputLocked(Bytes(data, data + size)); });
    // The ROM jumps while it handles a report, with the bus lock held.
    rom_->onJump([this, node, &bus](uint32_t address) {
        node->unplug();
        if (jumped_) bus.defer([this, address] { jumped_(address); });
    });
    if (!device->plugIn(error)) return nullptr;
    return device;
}

long HidRom::outputReport(hxsim::HidrawDevice&, const uint8_t* report, size_t size) {
    rom_->hostBytes(report, size);
    return long(size);
}

}  // namespace hxsdp
