/*
 * Models a module's flash as a 0xFF-filled byte array and decides on each boot what identity the
 * module comes up with. The constructor writes an image built from the configuration unless flash
 * should start empty; `boot` parses what sits at the image base and yields the firmware's
 * identity, or a loader identity plus the reason.
 */
#include "tools/sim/model/FlashModel.h"

#include <stdio.h>

#include <algorithm>

#include "tools/sim/FirmwareImage.h"

namespace hxsim {

FlashModel::FlashModel(const ModuleConfig& config) : flash_(hxfw::kFlashSize, 0xFF) {
    if (config.emptyFlash) return;
    hxfw::ImageInfo info;
    info.build = config.build;
    info.version = config.version;
    info.model = config.model;
    info.serial = config.serial;
    Bytes payload(config.name.begin(), config.name.end());
    // The name fills a 64-byte payload: shorter names are zero-padded, longer ones cut.
    payload.resize(64, 0);
    write(hxfw::kImageBase, hxfw::buildImage(info, payload));
}

Identity FlashModel::boot(uint8_t configuredModel, std::string* note) const {
    hxfw::ImageInfo info;
    const uint32_t offset = hxfw::kImageBase - hxfw::kFlashBase;
    const std::string why = hxfw::parseImage(flash_.data() + offset, flash_.size() - offset, &info);
    Identity id;
    // parseImage returns an empty reason when the image is accepted.
    if (why.empty()) {
        id.serial = info.serial;
        id.build = info.build;
        id.version = info.version;
        id.model = uint8_t(info.model);
        id.usbSerial = info.descriptor;
        *note = "firmware serial " + hex8(id.serial) + " build " + std::to_string(id.build) + " flash " +
                digest();
    } else {
        id.loader = true;
        id.serial = hxfw::kUnknownSerial;
        id.version = kLoaderVersion;
        id.model = configuredModel;
        id.usbSerial = hex8(id.serial);
        *note = "loader: " + why;
    }
    return id;
}

bool FlashModel::contains(uint32_t address, uint32_t size) const {
    // Addresses below the base fail first, and the sum is 64-bit so an end past 4 GiB cannot wrap
    // into range.
    return address >= hxfw::kFlashBase && uint64_t(address - hxfw::kFlashBase) + size <= hxfw::kFlashSize;
}

bool FlashModel::write(uint32_t address, const Bytes& data) {
    // All or nothing: data that would spill past flash writes no byte.
    if (!contains(address, uint32_t(data.size()))) return false;
    std::copy(data.begin(), data.end(), flash_.begin() + (address - hxfw::kFlashBase));
    return true;
}

Bytes FlashModel::read(uint32_t address, uint32_t size) const {
    Bytes out(size, 0);
    for (uint32_t i = 0; i < size; ++i) {
        uint64_t a = uint64_t(address) + i;
        if (a >= hxfw::kFlashBase && a - hxfw::kFlashBase < hxfw::kFlashSize)
            out[i] = flash_[a - hxfw::kFlashBase];
    }
    return out;
}

Identity loaderOf(const Identity& firmware) {
    // Keeps the firmware's serial, model and USB serial, unlike a no-image boot, which reports the
    // unknown serial.
    Identity id = firmware;
    id.loader = true;
    id.build = 0;
    id.version = kLoaderVersion;
    return id;
}

std::string FlashModel::digest() const {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t byte : flash_) hash = (hash ^ byte) * 0x100000001B3ull;
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace hxsim
