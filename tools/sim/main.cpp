// helixport-sim: runs simulated Helixport modules over TCP (and, with --usb, on an emulated USB bus
// for one command).

#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "helixport_version.h"
#include "tools/sim/Simulator.h"
#ifdef HXSIM_HAVE_USB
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
/// its presence on the bus is held back until the ROM jumps to the loaded program.
class RomGatedModule : public hxsim::LinkEndpoint {
  public:
    explicit RomGatedModule(hxsim::ModuleSimulator* module) : module_(module) {}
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
            Presence forward;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (!jumped_) return;
                forward = presence_;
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
};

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
    std::string error;
    for (hxsim::ModuleSimulator* m : sim.usbModules()) {
        hxsim::UsbModule u;
        u.identity = [m] { return std::make_pair(m->productId(), m->usbSerial()); };  // follows restarts
        u.endpoint = m;
        GateRom r;
        if (!makeGateRom(m, &r, &error)) return failed(error);
        if (r.gate) {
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
    hxsim::UsbTestbed testbed;
    if (!testbed.start(modules, &error)) return failed(error);
    int hidIndex = 0;
    for (GateRom& r : roms) {
        if (!r.hid) continue;
        const int index = hidIndex++;
        hxsdp::HidRom* hid = r.hid.get();
        if (!testbed.addNode(
                [hid, index](hxsim::UmockdevBus& bus, std::string* why)
                    -> std::unique_ptr<hxsim::EmulatedNode> { return hid->plugIn(bus, index, why); },
                &error))
            return failed(error);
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
