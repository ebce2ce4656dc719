// helixport-sim: runs simulated Helixport modules over TCP (and, with --usb, on an emulated USB bus
// for one command).

#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "helixport_version.h"
#include "tools/sim/Simulator.h"
#ifdef HXSIM_HAVE_USB
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "tools/sim/rom/SdpRom.h"
#include "tools/sim/transport/PtyTransport.h"
#include "tools/sim/usb/HidrawDevice.h"
#include "tools/sim/usb/SdpHidRom.h"
#include "tools/sim/usb/UsbTestbed.h"
#endif

namespace {

#ifdef HXSIM_HAVE_USB
/// A module that an i.MX serial download ROM stands before: the module's link passes through, and
/// its presence on the bus is held back until the ROM jumps to the loaded program. When the module
/// restarts from flash that holds no valid image, the processor is back in the ROM: the module
/// stays off the bus and the ROM returns (see onRomReturn()) until its next jump. A restart into
/// the loader keeps the program loaded in RAM running, and a valid image boots as firmware.
class RomGatedModule : public hxsim::LinkEndpoint {
  public:
    explicit RomGatedModule(hxsim::ModuleSimulator* module) : module_(module) {}
    /// Brings the ROM back; called from the module's thread without the gate's lock. Before the
    /// module is put behind a transport (setPresence()).
    void onRomReturn(std::function<void()> returned) { returned_ = std::move(returned); }
    void hostBytes(const uint8_t* data, size_t size) override { module_->hostBytes(data, size); }
    void setOutput(Output output) override { module_->setOutput(std::move(output)); }
    void hostConnected(bool connected) override { module_->hostConnected(connected); }
    bool readsHost() const override { return module_->readsHost(); }
    void setPresence(Presence presence) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            presence_ = presence;
        }
        if (!presence) {
            module_->setPresence({});
            return;
        }
        module_->setPresence([this](bool present) {
            // Asked first: it describes the return being reported now.
            const bool backInRom = present && module_->backWithoutImage();
            Presence forward;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (!jumped_) return;
                if (backInRom) {
                    jumped_ = false;
                } else {
                    forward = presence_;
                }
            }
            if (backInRom) {
                if (returned_) returned_();
                return;
            }
            if (forward) forward(present);
        });
    }
    /// The ROM jumped: the loaded program comes up on the bus.
    void jumped() {
        Presence forward;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (jumped_) return;
            jumped_ = true;
            forward = presence_;
        }
        if (forward) forward(true);
    }

  private:
    hxsim::ModuleSimulator* module_;
    std::function<void()> returned_;
    std::mutex lock_;
    Presence presence_;
    bool jumped_ = false;
};

/// The ROM of one gated module: on its pseudo-terminal (transport) or on USB HID (hid).
struct GateRom {
    std::unique_ptr<RomGatedModule> gate;
    std::unique_ptr<hxsdp::SdpRom> rom;
    std::unique_ptr<hxsim::PtyTransport> transport;
    std::unique_ptr<hxsdp::HidRom> hid;
    int hidIndex = 0;  ///< N of the HID ROM's first /dev/hidrawN
};

/// Puts the HID ROM on the bus as /dev/hidrawINDEX. False with *error.
bool plugHidRom(hxsim::UsbTestbed& testbed, hxsdp::HidRom* hid, int index, std::string* error) {
    return testbed.addNode(
        [hid, index](hxsim::UmockdevBus& bus, std::string* why) -> std::unique_ptr<hxsim::EmulatedNode> {
            return hid->plugIn(bus, index, why);
        },
        error);
}

/// The ROM before module m, or one without gate when m has none. False with *error.
bool makeGateRom(hxsim::ModuleSimulator* m, GateRom* r, std::string* error) {
    const hxsim::ModuleConfig& c = m->config();
    if (c.sdpUart.empty() && !c.sdpHid) return true;
    r->gate = std::make_unique<RomGatedModule>(m);
    hxsdp::SdpRomConfig romConfig;
    romConfig.hid = c.sdpHid;
    romConfig.faults = c.sdpFaults;
    r->rom = std::make_unique<hxsdp::SdpRom>(romConfig);
    RomGatedModule* gate = r->gate.get();
    if (c.sdpHid) {
        r->hid = std::make_unique<hxsdp::HidRom>(r->rom.get());
        r->hid->onJump([gate](uint32_t) { gate->jumped(); });
        return true;
    }
    r->rom->onJump([gate](uint32_t) { gate->jumped(); });
    r->transport = std::make_unique<hxsim::PtyTransport>(
        r->rom.get(), hxsim::PtyTransport::Options{.linkPath = c.sdpUart, .lineRate = 115200});
    return r->transport->start(error);
}
#endif

int runUsb(hxsim::Simulator& sim, const hxsim::SimConfig& config) {
#ifdef HXSIM_HAVE_USB
    auto failed = [](const std::string& error) {
        fprintf(stderr, "helixport-sim: %s\n", error.c_str());
        return 1;
    };
    std::vector<hxsim::UsbModule> modules;
    std::vector<GateRom> roms;  // outlive the testbed
    hxsim::UsbTestbed testbed;
    std::string error;
    // Each appearance of a HID ROM is a new hidraw device with the next number: umockdev cannot
    // make a device node twice.
    std::atomic<int> hidNodes{0};
    for (hxsim::ModuleSimulator* m : sim.usbModules()) {
        hxsim::UsbModule u;
        u.identity = [m] { return std::make_pair(m->productId(), m->usbSerial()); };  // follows restarts
        u.endpoint = m;
        GateRom r;
        if (!makeGateRom(m, &r, &error)) return failed(error);
        if (r.gate) {
            if (r.hid) r.hidIndex = hidNodes++;
            // From the module's thread, without bus locks: the ROM starts afresh, and on USB HID a
            // new device of it comes onto the bus (the old one stays with the testbed until the bus
            // has stopped).
            r.gate->onRomReturn([rom = r.rom.get(), hid = r.hid.get(), &hidNodes, &testbed] {
                rom->reset();
                std::string why;
                if (hid && !plugHidRom(testbed, hid, hidNodes++, &why))
                    fprintf(stderr, "helixport-sim: the serial download ROM could not come back on USB: %s\n",
                            why.c_str());
            });
            u.endpoint = r.gate.get();
            u.absentAtStart = true;
            roms.push_back(std::move(r));
        }
        u.kernelNode = m->config().kernelNode;
        u.busy = m->config().usbBusy;
        modules.push_back(u);
    }
    std::vector<std::string> args = config.command;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!testbed.start(modules, &error)) return failed(error);
    for (GateRom& r : roms) {
        if (r.hid && !plugHidRom(testbed, r.hid.get(), r.hidIndex, &error)) return failed(error);
    }
    const int status = testbed.runChild(argv.data(), &error);
    if (status < 0) return failed(error);
    return status;
#else
    (void)sim;
    (void)config;
    fprintf(stderr, "helixport-sim: this build has no USB testbed\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    hxsim::SimConfig config;
    bool help = false;
    std::string error;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        printf("helixport-sim %s\n", HELIXPORT_VERSION);
        return 0;
    }
    if (!hxsim::parseCommandLine(argc, argv, &config, &help, &error)) {
        fprintf(stderr, "helixport-sim: %s\n", error.c_str());
        return 2;
    }
    if (help) {
        fputs(hxsim::usageText().c_str(), stdout);
        return 0;
    }

#ifdef HXSIM_HAVE_USB
    // The emulated bus announces its devices only from a process under the umockdev preload.
    if (config.usbMode && !hxsim::reexecUnderUmockdevPreload(argv, &error)) {
        fprintf(stderr, "helixport-sim: %s\n", error.c_str());
        return 2;
    }
#endif
    // Signals are taken by sigwait below; threads started from here on inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    if (!config.usbMode) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    hxsim::Simulator sim(config);
    if (!sim.start(&error)) {
        fprintf(stderr, "helixport-sim: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& line : sim.startLines()) printf("%s\n", line.c_str());
    if (config.usbMode) {
        fflush(stdout);
        int status = runUsb(sim, config);
        sim.stop();
        return status;
    }
    printf("helixport-sim: ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    sim.stop();
    return 0;
}
