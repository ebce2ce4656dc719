/*
 * Declares the accessors of the system entity on top of EntityClass and the option codes they use.
 * Each getter or setter names one option from the enum below and fixes its width: byte, 32-bit,
 * signed 32-bit or a byte string.
 */
#pragma once
/// The system entity (command 3) of a module: identity, addressing, power and housekeeping options.

#include <stdint.h>

#include "common/Entity.h"

namespace Veltrane::Helixport {

// Adds no fields. All of its state comes from EntityClass, set up through init.
class SystemClass : public EntityClass {
  public:
    /// Binds the system entity (command 3) of module at index.
    void init(Module* module, uint8_t index);

    // Reads option 1 as a single byte.
    vErr getModule(uint8_t* address);
    vErr setRouter(uint8_t address);
    vErr getRouter(uint8_t* address);
    // The interval is one byte, so it ranges from 0 to 255.
    vErr setHBInterval(uint8_t interval);
    vErr getHBInterval(uint8_t* interval);
    /// Sends 1 for any non-zero value.
    vErr setLED(uint8_t on);
    vErr getLED(uint8_t* on);
    vErr setBootSlot(uint8_t slot);
    vErr getBootSlot(uint8_t* slot);
    /// Packed firmware version.
    vErr getVersion(uint32_t* version);
    vErr getModel(uint8_t* model);
    vErr getSerialNumber(uint32_t* serialNumber);
    // save, reset, logEvents and the two factory resets are value-less calls through callUEI.
    vErr save();
    vErr reset();
    vErr getInputVoltage(uint32_t* microvolts);
    vErr getModuleHardwareOffset(uint8_t* offset);
    vErr getModuleBaseAddress(uint8_t* address);
    vErr setModuleSoftwareOffset(uint8_t offset);
    vErr getModuleSoftwareOffset(uint8_t* offset);
    vErr getRouterAddressSetting(uint8_t* address);
    // Write-only: option 20 has no getter in this class.
    vErr routeToMe(uint8_t on);
    vErr getInputCurrent(uint32_t* current);
    vErr getUptime(uint32_t* minutes);
    // The five temperature, unregulated voltage and unregulated current readings are declared
    // signed and come back as int32_t.
    vErr getMaximumTemperature(int32_t* temperature);
    vErr logEvents();
    vErr getUnregulatedVoltage(int32_t* voltage);
    vErr getUnregulatedCurrent(int32_t* current);
    vErr getTemperature(int32_t* temperature);
    vErr getMinimumTemperature(int32_t* temperature);
    vErr getInputPowerSource(uint8_t* source);
    vErr setInputPowerBehavior(uint8_t behavior);
    vErr getInputPowerBehavior(uint8_t* behavior);
    /// count 32-bit words, sent big-endian.
    vErr setInputPowerBehaviorConfig(const uint32_t* words, uint32_t count);
    /// Up to capacity words; *count is the number received (bytes / 4 when a multiple of 4, else bytes).
    vErr getInputPowerBehaviorConfig(uint32_t* words, uint32_t capacity, uint32_t* count);
    // Raw bytes with an explicit length; the class adds no terminator.
    vErr setName(const uint8_t* name, uint32_t length);
    // *received reports the number of bytes placed in buffer, at most capacity.
    vErr getName(uint8_t* buffer, uint32_t capacity, uint32_t* received);
    vErr getPowerLimit(uint32_t* limit);
    // Only the maximum limit is writable; the current limit and its state are read-only here.
    vErr setPowerLimitMax(uint32_t limit);
    vErr getPowerLimitMax(uint32_t* limit);
    vErr getPowerLimitState(uint32_t* state);
    vErr resetEntityToFactoryDefaults();
    vErr resetDeviceToFactoryDefaults();
    vErr setLinkInterface(uint8_t linkInterface);
    vErr getLinkInterface(uint8_t* linkInterface);
    vErr getHardwareVersion(uint32_t* version);
    vErr getErrors(uint32_t* errors);
    vErr setLEDMaxBrightness(uint8_t brightness);
    vErr getLEDMaxBrightness(uint8_t* brightness);
};

/// Option codes of the system entity.
enum SystemOption : uint8_t {
    // The values are the option numbers put on the wire, so renumbering one changes which option
    // every call above addresses.
    kSystemModule = 1,
    kSystemRouter = 2,
    kSystemHBInterval = 3,
    kSystemLED = 4,
    kSystemBootSlot = 6,
    kSystemVersion = 7,
    kSystemModel = 8,
    kSystemSerialNumber = 9,
    // Option codes 10, 11, 24, 36 and 37 are used only as actions through callUEI.
    kSystemSave = 10,
    kSystemReset = 11,
    kSystemInputVoltage = 12,
    kSystemModuleHardwareOffset = 13,
    kSystemModuleBaseAddress = 14,
    kSystemModuleSoftwareOffset = 15,
    kSystemRouterAddressSetting = 16,
    kSystemRouteToMe = 20,
    kSystemInputCurrent = 21,
    kSystemUptime = 22,
    kSystemMaximumTemperature = 23,
    kSystemLogEvents = 24,
    kSystemUnregulatedVoltage = 25,
    kSystemUnregulatedCurrent = 26,
    kSystemTemperature = 27,
    kSystemMinimumTemperature = 28,
    kSystemInputPowerSource = 29,
    kSystemInputPowerBehavior = 30,
    // Options 31 and 32 are the only ones moved as byte strings rather than fixed-width values.
    kSystemInputPowerBehaviorConfig = 31,
    kSystemName = 32,
    kSystemPowerLimit = 33,
    kSystemPowerLimitMax = 34,
    kSystemPowerLimitState = 35,
    kSystemResetEntityToFactoryDefaults = 36,
    kSystemResetDeviceToFactoryDefaults = 37,
    kSystemLinkInterface = 38,
    kSystemHardwareVersion = 40,
    kSystemErrors = 41,
    kSystemLEDMaxBrightness = 42,
};

}  // namespace Veltrane::Helixport
