/*
 * Gives names to the option codes of the system entity. Each accessor reads, writes or calls one
 * option through the typed helpers that SystemClass inherits from EntityClass: getUEI8/setUEI8 for
 * byte options, getUEI32/setUEI32 for 32-bit options, callUEI for actions that carry no value, and
 * getUEIBytes/setUEIBytes for variable-length options. init must pass the module, the system
 * command and the entity index to EntityClass::init. Every accessor returns the helper's vErr
 * unchanged.
 */
#include "common/SystemClass.h"

#include "common/vUEI.h"

namespace Veltrane::Helixport {

namespace {
// Command code of the system entity. It is handed to EntityClass::init together with the index.
constexpr uint8_t kSystemCommand = 3;

}  // namespace

void SystemClass::init(Module* module, uint8_t index) {
    // Binds this object to module under command 3 at index. The accessors below carry no module or
    // command of their own.
    EntityClass::init(module, kSystemCommand, index);
}

vErr SystemClass::getModule(uint8_t* v) {
    return getUEI8(kSystemModule, v);
}
vErr SystemClass::setRouter(uint8_t v) {
    return setUEI8(kSystemRouter, v);
}
vErr SystemClass::getRouter(uint8_t* v) {
    return getUEI8(kSystemRouter, v);
}
vErr SystemClass::setHBInterval(uint8_t v) {
    return setUEI8(kSystemHBInterval, v);
}
vErr SystemClass::getHBInterval(uint8_t* v) {
    return getUEI8(kSystemHBInterval, v);
}
vErr SystemClass::setLED(uint8_t v) {
    // Any non-zero value is narrowed to 1, so setLED(7) sends 1 and setLED(0) sends 0.
    return setUEI8(kSystemLED, v != 0 ? 1 : 0);
}
vErr SystemClass::getLED(uint8_t* v) {
    return getUEI8(kSystemLED, v);
}
vErr SystemClass::setBootSlot(uint8_t v) {
    return setUEI8(kSystemBootSlot, v);
}
vErr SystemClass::getBootSlot(uint8_t* v) {
    return getUEI8(kSystemBootSlot, v);
}
vErr SystemClass::getVersion(uint32_t* v) {
    return getUEI32(kSystemVersion, v);
}
vErr SystemClass::getModel(uint8_t* v) {
    return getUEI8(kSystemModel, v);
}
vErr SystemClass::getSerialNumber(uint32_t* v) {
    return getUEI32(kSystemSerialNumber, v);
}
// Actions go through callUEI with the option code alone and send no value.
vErr SystemClass::save() {
    return callUEI(kSystemSave);
}
vErr SystemClass::reset() {
    return callUEI(kSystemReset);
}
vErr SystemClass::getInputVoltage(uint32_t* v) {
    return getUEI32(kSystemInputVoltage, v);
}
vErr SystemClass::getModuleHardwareOffset(uint8_t* v) {
    return getUEI8(kSystemModuleHardwareOffset, v);
}
vErr SystemClass::getModuleBaseAddress(uint8_t* v) {
    return getUEI8(kSystemModuleBaseAddress, v);
}
vErr SystemClass::setModuleSoftwareOffset(uint8_t v) {
    return setUEI8(kSystemModuleSoftwareOffset, v);
}
vErr SystemClass::getModuleSoftwareOffset(uint8_t* v) {
    return getUEI8(kSystemModuleSoftwareOffset, v);
}
vErr SystemClass::getRouterAddressSetting(uint8_t* v) {
    return getUEI8(kSystemRouterAddressSetting, v);
}
vErr SystemClass::routeToMe(uint8_t v) {
    return setUEI8(kSystemRouteToMe, v);
}
vErr SystemClass::getInputCurrent(uint32_t* v) {
    return getUEI32(kSystemInputCurrent, v);
}
vErr SystemClass::getUptime(uint32_t* v) {
    return getUEI32(kSystemUptime, v);
}
vErr SystemClass::logEvents() {
    return callUEI(kSystemLogEvents);
}
vErr SystemClass::getInputPowerSource(uint8_t* v) {
    return getUEI8(kSystemInputPowerSource, v);
}
vErr SystemClass::setInputPowerBehavior(uint8_t v) {
    return setUEI8(kSystemInputPowerBehavior, v);
}
vErr SystemClass::getInputPowerBehavior(uint8_t* v) {
    return getUEI8(kSystemInputPowerBehavior, v);
}
vErr SystemClass::getPowerLimit(uint32_t* v) {
    return getUEI32(kSystemPowerLimit, v);
}
vErr SystemClass::setPowerLimitMax(uint32_t v) {
    return setUEI32(kSystemPowerLimitMax, v);
}
vErr SystemClass::getPowerLimitMax(uint32_t* v) {
    return getUEI32(kSystemPowerLimitMax, v);
}
vErr SystemClass::getPowerLimitState(uint32_t* v) {
    return getUEI32(kSystemPowerLimitState, v);
}
vErr SystemClass::resetEntityToFactoryDefaults() {
    return callUEI(kSystemResetEntityToFactoryDefaults);
}
vErr SystemClass::resetDeviceToFactoryDefaults() {
    return callUEI(kSystemResetDeviceToFactoryDefaults);
}
vErr SystemClass::setLinkInterface(uint8_t v) {
    return setUEI8(kSystemLinkInterface, v);
}
vErr SystemClass::getLinkInterface(uint8_t* v) {
    return getUEI8(kSystemLinkInterface, v);
}
vErr SystemClass::getHardwareVersion(uint32_t* v) {
    return getUEI32(kSystemHardwareVersion, v);
}
vErr SystemClass::getErrors(uint32_t* v) {
    return getUEI32(kSystemErrors, v);
}
vErr SystemClass::setLEDMaxBrightness(uint8_t v) {
    return setUEI8(kSystemLEDMaxBrightness, v);
}
vErr SystemClass::getLEDMaxBrightness(uint8_t* v) {
    return getUEI8(kSystemLEDMaxBrightness, v);
}

// Signed 32-bit values travel as their unsigned bit pattern (the two types may alias).
#define V_SYSTEM_SIGNED(NAME, OPTION)                            \
    vErr SystemClass::NAME(int32_t* v) {                         \
        return getUEI32(OPTION, reinterpret_cast<uint32_t*>(v)); \
    }
// Each expansion defines a getter that passes the caller's int32_t storage to getUEI32, so a
// negative reading comes back as its two's-complement value.
V_SYSTEM_SIGNED(getMaximumTemperature, kSystemMaximumTemperature)
V_SYSTEM_SIGNED(getUnregulatedVoltage, kSystemUnregulatedVoltage)
V_SYSTEM_SIGNED(getUnregulatedCurrent, kSystemUnregulatedCurrent)
V_SYSTEM_SIGNED(getTemperature, kSystemTemperature)
V_SYSTEM_SIGNED(getMinimumTemperature, kSystemMinimumTemperature)
#undef V_SYSTEM_SIGNED

vErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, uint32_t count) {
    // A null array is accepted only when it is empty, which sends a zero-length option.
    if (words == nullptr && count > 0) return vErrParam;
    // The largest count that fits is vUEI_MAX_BYTES / 4 words, because each word takes four bytes
    // in the staging buffer.
    if (count > vUEI_MAX_BYTES / 4) return vErrSize;
    uint8_t bytes[vUEI_MAX_BYTES];
    // vUEI_StoreInt packs each word into its own 4-byte slot in turn, so words 0, 1 and 2 fill
    // bytes 0-3, 4-7 and 8-11.
    for (uint32_t i = 0; i < count; ++i) vUEI_StoreInt(&bytes[4 * i], words[i]);
    // The byte length is always four times the count, so 3 words send 12 bytes.
    return setUEIBytes(kSystemInputPowerBehaviorConfig, bytes, count * 4);
}

// The caller's word array doubles as the receive buffer: up to capacity * 4 raw bytes land in it.
vErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, uint32_t capacity, uint32_t* count) {
    // A zero capacity is refused, because it would leave no room for even one word.
    if (words == nullptr || count == nullptr || capacity == 0) return vErrParam;
    *count = 0;
    // *count was cleared just above, so a caller that ignores the error still sees no words.
    uint32_t received = 0;
    const vErr err = getUEIBytes(kSystemInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                                 capacity * 4, &received);
    // When the transfer fails, its error is returned and *count stays 0.
    if (err != vErrNone) return err;
    // When the byte count is a whole number of words, for example 8 bytes, it becomes 2 words.
    if (received % 4 == 0) {
        // The received bytes are reworked in place over the first received / 4 words.
        vUEI_ModifyIntBuffer(words, received / 4);
        *count = received / 4;
    } else {
        *count = received;
    }
    return vErrNone;
}

vErr SystemClass::setName(const uint8_t* name, uint32_t length) {
    // The name goes out as raw bytes with the caller's length; no terminator is added or required.
    return setUEIBytes(kSystemName, name, length);
}

vErr SystemClass::getName(uint8_t* buffer, uint32_t capacity, uint32_t* received) {
    // This is a thin pass-through: capacity limits the bytes taken and *received reports how many
    // arrived.
    return getUEIBytes(kSystemName, buffer, capacity, received);
}

}  // namespace Veltrane::Helixport
