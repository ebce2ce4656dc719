/*
 * Runs the simulated modules of a SimConfig: each module gets a ModuleSimulator and, when it has
 * TCP, a TcpTransport that feeds it, with an optional shared traffic recorder and an optional UDP
 * discovery responder that advertises them. start() validates the config, opens the recorder,
 * checks TCP addresses, then builds modules and transports in config order and finally the
 * responder. stop() undoes this in reverse. The `tcp` vector is kept index-parallel to `modules`,
 * which is what the accessors and the discovery callback rely on.
 */
#include "tools/sim/Simulator.h"

#include <stdio.h>

#include "tools/sim/core/Recorder.h"
#include "tools/sim/transport/Discovery.h"
#include "tools/sim/transport/TcpTransport.h"

namespace hxsim {

struct Simulator::Impl {
    SimConfig config;
    Recorder recorder;
    std::vector<std::unique_ptr<ModuleSimulator>> modules;
    std::vector<std::unique_ptr<TcpTransport>> tcp;  // one per module, null without TCP
    std::unique_ptr<DiscoveryResponder> discovery;
    bool started = false;
};

Simulator::Simulator(const SimConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(std::string* error) {
    Impl& s = *impl_;
    // A second start() while running is a no-op that reports success.
    if (s.started) return true;
    if (!validateConfig(s.config, error)) return false;
    Recorder* recorder = nullptr;
    if (!s.config.recordPath.empty()) {
        if (!s.recorder.open(s.config.recordPath, error)) return false;
        recorder = &s.recorder;
    }
    // Every TCP address is checked before any module is built, so this failure leaves nothing to
    // tear down.
    const bool netns = inNetworkNamespace();
    for (const ModuleConfig& m : s.config.modules) {
        if (m.tcp && !netns && !isLoopbackAddress(m.tcpAddress)) {
            if (error)
                *error = "TCP address " + m.tcpAddress +
                         " is not a loopback address; other addresses only inside a network namespace";
            return false;
        }
    }
    for (const ModuleConfig& m : s.config.modules) {
        s.modules.push_back(std::make_unique<ModuleSimulator>(m, recorder));
        std::unique_ptr<TcpTransport> t;
        if (m.tcp) {
            t = std::make_unique<TcpTransport>(s.modules.back().get(), m.tcpAddress, m.tcpPort, m.tcpNewPort);
            // On failure, stop() also discards the modules and transports already started for
            // earlier entries.
            if (!t->start(error)) {
                stop();
                return false;
            }
        }
        s.tcp.push_back(std::move(t));
    }
    if (s.config.discovery) {
        Impl* impl = impl_.get();
        // The callback holds the raw Impl pointer and reads the module list on each discovery
        // query; stop() shuts the responder down before clearing the modules, which keeps that
        // pointer's vectors valid while the responder runs.
        s.discovery = std::make_unique<DiscoveryResponder>([impl] {
            std::vector<DiscoveryEntry> out;
            for (size_t i = 0; i < impl->modules.size(); ++i) {
                // Only modules that have TCP and are currently present are advertised.
                if (!impl->tcp[i] || !impl->modules[i]->present()) continue;
                ModuleSimulator* m = impl->modules[i].get();
                out.push_back({m->config().address, impl->tcp[i]->port(), m->serial(), m->model(),
                               m->config().tcpAddress});
            }
            return out;
        });
        if (!s.discovery->start(error)) {
            stop();
            return false;
        }
    }
    s.started = true;
    return true;
}

void Simulator::stop() {
    Impl& s = *impl_;
    if (s.discovery) s.discovery->stop();
    s.discovery.reset();
    // Transports stop feeding the modules first; the modules go next; the transports' state last.
    for (auto& t : s.tcp)
        if (t) t->stop();
    s.modules.clear();
    s.tcp.clear();
    s.started = false;
}

std::vector<ModuleSimulator*> Simulator::modules() const {
    std::vector<ModuleSimulator*> out;
    for (auto& m : impl_->modules) out.push_back(m.get());
    return out;
}

std::vector<ModuleSimulator*> Simulator::usbModules() const {
    std::vector<ModuleSimulator*> out;
    for (auto& m : impl_->modules)
        if (m->config().usb) out.push_back(m.get());
    return out;
}

uint16_t Simulator::tcpPort(size_t index) const {
    // Returns 0 both for an out-of-range index and for a module without TCP.
    if (index >= impl_->tcp.size() || !impl_->tcp[index]) return 0;
    return impl_->tcp[index]->port();
}

std::vector<std::string> Simulator::startLines() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < impl_->modules.size(); ++i) {
        if (!impl_->tcp[i]) continue;
        char line[128];
        snprintf(line, sizeof line, "helixport-sim: module %08X tcp %s:%u",
                 impl_->modules[i]->config().serial, impl_->modules[i]->config().tcpAddress.c_str(),
                 unsigned(impl_->tcp[i]->port()));
        out.push_back(line);
    }
    return out;
}

}  // namespace hxsim
