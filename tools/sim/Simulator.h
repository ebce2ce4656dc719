#pragma once
/// The simulated modules: each `ModuleSimulator` is one module (firmware or loader running, flash,
/// system entity, store slots, upgrade command, faults) behind a `LinkEndpoint`; a `Simulator` makes
/// them from a `SimConfig` and runs their TCP listeners and the discovery responder.
///
/// USB transports take a module's `LinkEndpoint*` from `Simulator::usbModules()`. When a module calls
/// the presence callback with true (it is back after a restart), its identity may have changed (flash
/// decides it after REBOOT): read `productId()` and `usbSerial()` again for the re-enumerated device.

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sim/LinkEndpoint.h"
#include "tools/sim/SimConfig.h"

namespace hxsim {

class Recorder;

class ModuleSimulator : public LinkEndpoint {
  public:
    /// A module from its configuration; `recorder` may be null. Bus modules of a router are made too.
    ModuleSimulator(const ModuleConfig& config, Recorder* recorder);
    ~ModuleSimulator() override;
    ModuleSimulator(const ModuleSimulator&) = delete;
    ModuleSimulator& operator=(const ModuleSimulator&) = delete;

    void hostBytes(const uint8_t* data, size_t size) override;
    void setOutput(Output output) override;
    void setPresence(Presence presence) override;
    void hostConnected(bool connected) override;
    bool readsHost() const override;

    const ModuleConfig& config() const;
    /// Current identity (it follows flash after a reboot).
    uint32_t serial() const;
    uint8_t model() const;
    uint32_t build() const;
    uint32_t version() const;
    bool inLoader() const;
    /// USB product id (the model code) and serial-number string (8 characters, from the image's
    /// serial-number descriptor; "%08X" of the serial when no image is running).
    uint16_t productId() const;
    std::string usbSerial() const;
    /// Whether the module is on its link (false while it restarts).
    bool present() const;
    /// Whether the module's latest return to its link was a start from flash that found no valid
    /// image there (the loader runs in its place). False after a restart into the loader and after a
    /// return where only the link had dropped. A processor with a boot ROM before it would be in that
    /// ROM's serial download mode instead. Asked from the presence callback, it tells that return.
    bool backWithoutImage() const;

    /// Copy of `size` bytes of flash at device address `address` (zero-filled outside flash).
    std::vector<uint8_t> readFlash(uint32_t address, uint32_t size) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// All modules of one configuration, their TCP listeners and the discovery responder.
class Simulator {
  public:
    explicit Simulator(const SimConfig& config);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Opens the record, binds the TCP listeners (and the discovery socket); false with `*error` set
    /// when one fails. Every TCP module's bound port is known afterwards.
    bool start(std::string* error);
    /// Stops listeners and modules; also done by the destructor.
    void stop();

    /// Top-level modules in configuration order (bus modules live inside their router).
    std::vector<ModuleSimulator*> modules() const;
    /// The modules configured with `usb`.
    std::vector<ModuleSimulator*> usbModules() const;
    /// The bound TCP port of top-level module `index` (0 when it has no TCP transport).
    uint16_t tcpPort(size_t index) const;
    /// Lines "module SERIAL tcp ADDRESS:PORT" for every TCP module, as the program prints them.
    std::vector<std::string> startLines() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hxsim
