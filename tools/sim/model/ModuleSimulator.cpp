// One simulated module, composed of its parts: the flash that decides what it boots, the system entity,
// the store slots, the upgrade command and introspection (model/), framed, scheduled and faulted by the
// device-side core (core/). The thread that hands in the host's bytes assembles them into frames and
// sends the replies that are due at once, so a request is answered without a hop to another thread. A
// worker thread sends heartbeats, replies held back by an injected latency, and carries out restarts.
// Frames go out in schedule order (the scheduler's draining turn), and always outside the state lock.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/vError.h"
#include "common/vProtocol.h"
#include "tools/sim/Simulator.h"
#include "tools/sim/core/ActionScheduler.h"
#include "tools/sim/core/FaultSpecs.h"
#include "tools/sim/core/FrameAssembler.h"
#include "tools/sim/core/Recorder.h"
#include "tools/sim/core/TransportCallbacks.h"
#include "tools/sim/model/FlashModel.h"
#include "tools/sim/model/Introspection.h"
#include "tools/sim/model/ModuleContext.h"
#include "tools/sim/model/StoreSlots.h"
#include "tools/sim/model/SystemEntity.h"
#include "tools/sim/model/UpgradeCommand.h"

namespace hxsim {

namespace {

using Clock = std::chrono::steady_clock;

/// Commands that are not UEI payloads.
bool isNonUei(uint8_t cmd) {
    switch (cmd) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
        case 9:
        case 23:
        case 24:
        case 73:
        case 94:
        case 95:
        case 173:
        case 175:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct ModuleSimulator::Impl : ModuleContext {
    const ModuleConfig cfg;
    Recorder* recorder;
    Impl* router = nullptr;  // set on bus modules
    std::vector<std::unique_ptr<ModuleSimulator>> bus;

    // The transport's callbacks, called without `mu` held.
    TransportCallbacks transport;

    // Everything below is guarded by mu.
    mutable std::mutex mu;
    bool stopping = false;
    ActionScheduler schedule;
    FaultSpecs faults;
    FrameAssembler frames;
    bool present = true;
    bool connected = false;
    bool backWithoutImage = false;  // the latest return was a start from flash that found no image
    Identity id;
    Clock::time_point bootTime = Clock::now();
    Clock::time_point nextHeartbeat;
    uint32_t heartbeatMs = 0;
    bool routed = false;
    bool announcedOnLink = false;  // the loader's announcement went out on this link
    FlashModel flash;
    SystemEntity system;
    StoreSlots store;
    UpgradeCommand upgrade;

    std::thread worker;

    Impl(const ModuleConfig& c, Recorder* r)
        : cfg(c),
          recorder(r),
          faults(c.faults),
          frames([this](uint8_t address, const Bytes& payload) { handleFrame(address, payload); },
                 [this](uint8_t byte) { record("stray", hex8(byte).substr(6)); }),
          heartbeatMs(c.heartbeatMs),
          flash(cfg),
          system(cfg),
          upgrade(cfg.blockSize, flash) {
        bootFlash();
    }

    // ---- what the parts ask of the module (under mu) ----
    void reply(const Bytes& payload) override { send(payload); }

    bool countRequest(const std::string& kind) override {
        if (faults.countRequest(kind)) return true;
        record("fault", "drop reply to " + kind + " #" + std::to_string(faults.count(kind)));
        return false;
    }

    const Fault* fault(FaultKind kind) const override { return faults.find(kind); }

    void record(const std::string& event, const std::string& detail) override {
        if (recorder) recorder->event(cfg.serial, event, detail);
    }

    bool inLoader() const override { return id.loader; }

    void restart(bool intoLoader, const char* why, bool forever, uint32_t afterMs) override {
        record("restart", why);
        if (afterMs) {
            Action a;
            a.kind = Action::Kind::Leave;
            a.loaderBoot = intoLoader;
            a.forever = forever;
            schedule.addIn(std::move(a), afterMs);
            return;
        }
        goAway(intoLoader, false, forever);
    }

    void dropLink() override { goAway(true, true, false); }

    // ---- identity ----
    // Flash decides the identity: a valid image runs; otherwise the loader stays, not knowing its serial.
    void bootFlash() {
        std::string note;
        id = flash.boot(cfg.model, &note);
        record("boot", note);
        bootTime = Clock::now();
    }

    void startLoader() {
        id = loaderOf(id);  // the loader keeps the identity of the firmware that started it
        bootTime = Clock::now();
        record("boot", "loader serial " + hex8(id.serial));
    }

    void resetLinkState() {
        announcedOnLink = false;
        frames.reset();
        system.resetLinkState();
        store.closeHandles();
        routed = false;
    }

    // ---- scheduling (under mu) ----
    /// Sends `payload` from this module after `delayMs`; a reply also waits out the latency fault.
    void send(const Bytes& payload, bool isReply = true, uint32_t delayMs = 0) {
        const Fault* lat = faults.find(FaultKind::Latency);
        Action a;
        a.frame = makeFrame(cfg.address, payload);
        schedule.addIn(std::move(a), delayMs + (isReply && lat ? lat->n : 0));
    }

    /// The module leaves its link now; `keepState`: only the link dropped (it comes back as it was).
    void goAway(bool intoLoader, bool keepState, bool forever) {
        present = false;
        resetLinkState();
        schedule.dropSends();  // replies not yet sent are lost with the link
        Action away;
        away.kind = Action::Kind::TellAway;
        schedule.addIn(std::move(away), 0);
        if (!forever) {
            Action back;
            back.kind = Action::Kind::ComeBack;
            back.loaderBoot = intoLoader;
            back.keepState = keepState;
            schedule.addIn(std::move(back), cfg.restartMs);
        } else {
            record("gone", "module does not come back");
        }
        schedule.wake();
    }

    void announce(uint32_t delayMs) {
        if (!countRequest("load")) return;
        record("announce", "loader started");
        send({kCmdUpgrade, kUpLoad, 0}, true, delayMs);
    }

    // ---- requests (under mu) ----
    void handleFrame(uint8_t address, const Bytes& payload) {
        if (recorder) recorder->frame(cfg.serial, true, address, payload.data(), payload.size());
        if (address == HELIXPORT_ADDRESS_QUERY) {
            if (payload.empty() && countRequest("sync")) send({});
            // After the answers to the host's burst of probes, when its link is in sync again.
            if (upgrade.loaderToAnnounce() && !announcedOnLink) {
                announcedOnLink = true;
                announce(100);
            }
            return;
        }
        if (address == HELIXPORT_FORCE_ROUTE) {
            record("force-route", payload.empty() ? "" : std::to_string(payload[0]));
            return;
        }
        if (address == cfg.address) {
            if (!payload.empty()) handlePayload(payload);
            return;
        }
        for (auto& b : bus) {
            if (b->config().address != address) continue;
            if (!routed) {
                record("not-routed", "frame for bus address " + std::to_string(address) + " dropped");
                return;
            }
            const Bytes f = makeFrame(address, payload);
            b->hostBytes(f.data(), f.size());
            return;
        }
    }

    void handlePayload(const Bytes& p) {
        switch (p[0]) {
            case kCmdHeartbeat:
                if (p.size() == 2 && (p[1] == 2 || p[1] == 3))
                    record("heartbeat-reply", std::to_string(p[1]));
                return;
            case kCmdSystem:
                if (p.size() >= 3 && countRequest("uei")) systemRequest(p);
                return;
            case kCmdSlot:
                if (p.size() >= 3 && countRequest("slot")) store.handle(p, *this);
                return;
            case kCmdI2C:
                if (p.size() >= 5 && countRequest("i2c")) i2cWrite(p);
                return;
            case kCmdEcho:
                if (countRequest("echo")) reply(p);
                return;
            case kCmdIntrospect:
                if (p.size() >= 2 && countRequest(p[1] == 0xFF ? "build" : "introspect"))
                    introspect(p, id.build, *this);
                return;
            case kCmdUpgrade:
                if (p.size() >= 2) upgrade.handle(p, *this);
                return;
            default:
                break;
        }
        if (isNonUei(p[0]) || p.size() < 3) return;  // commands this module does not implement
        if (countRequest("uei")) reply(ueiErrorReply(p, uint8_t(vErrInvalidEntity)));
    }

    void systemRequest(const Bytes& p) {
        SystemEntity::Live live;
        live.heartbeatMs = heartbeatMs;
        live.version = id.version;
        live.model = id.model;
        live.serial = id.serial;
        live.uptimeSeconds =
            uint32_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bootTime).count());
        SystemEntity::Effects effects;
        system.handle(p, live, *this, &effects);
        if (effects.heartbeatSet) {
            heartbeatMs = effects.heartbeatMs;
            nextHeartbeat = Clock::now() + std::chrono::milliseconds(heartbeatMs);
        }
        if (effects.routeSet) routed = effects.routed;
    }

    void i2cWrite(const Bytes& p) {
        const uint8_t index = p[1], address = p[2], length = p[3];
        uint8_t status = 0;
        if (id.loader) {
            status = uint8_t(0x80 | vErrMode);
        } else if (index != 0) {
            status = uint8_t(0x80 | vErrIndexRange);
        } else if (length > 23 || p.size() != size_t(5 + length)) {
            status = uint8_t(0x80 | vErrParam);
        } else {
            bool found = false;
            for (auto& b : bus) found = found || (b->config().address == address && b->present());
            status = found ? 0 : uint8_t(0x80 | vErrNotFound);
        }
        if (const Fault* f = faults.find(FaultKind::I2CStatus)) status = uint8_t(f->n);
        reply({kCmdI2C, index, address, 0, status});
    }

    // ---- sending ----
    void performSend(const Bytes& f) {
        std::vector<std::string> notes;
        const Bytes out = faults.onSend(f, &notes);
        for (const std::string& note : notes) record("fault", note);
        if (recorder) recorder->frame(cfg.serial, false, f[0], f.data() + 2, f.size() - 2);
        emit(out);
    }

    void emit(const Bytes& bytes) {
        if (router) return router->busEmit(bytes);
        transport.output(bytes.data(), bytes.size());
    }

    // Frames of a bus module reach the host only while the router is routed and on its link.
    void busEmit(const Bytes& bytes) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!routed || !present) return;
        }
        transport.output(bytes.data(), bytes.size());
    }

    /// Carries out one scheduled action (under `lock` on mu; released around calls to the transport).
    void perform(Action& a, std::unique_lock<std::mutex>& lock) {
        switch (a.kind) {
            case Action::Kind::Send:
                if (!present) break;
                lock.unlock();
                performSend(a.frame);
                lock.lock();
                break;
            case Action::Kind::Leave:
                goAway(a.loaderBoot, false, a.forever);
                break;
            case Action::Kind::TellAway:
                lock.unlock();
                transport.presence(false);
                lock.lock();
                break;
            case Action::Kind::ComeBack:
                backWithoutImage = false;
                if (!a.keepState) {
                    if (a.loaderBoot) {
                        startLoader();
                        upgrade.setLoaderToAnnounce(true);
                    } else {
                        bootFlash();
                        backWithoutImage = id.loader;
                    }
                    upgrade.resetTransfer();
                }
                present = true;
                connected = router != nullptr;  // a bus module stays on its router's bus
                record("back", id.loader ? "loader" : "firmware");
                if (router && upgrade.loaderToAnnounce()) {
                    // A bus module's host stays on the router's link: it announces at once.
                    announcedOnLink = true;
                    announce(100);
                }
                lock.unlock();
                transport.presence(true);
                lock.lock();
                break;
        }
    }

    void drainDue(std::unique_lock<std::mutex>& lock, bool sendsOnly) {
        schedule.drainDue(
            sendsOnly, [this] { return stopping; }, [&](Action& a) { perform(a, lock); });
    }

    /// The host's bytes, on the transport's thread: frames are handled and due replies sent here.
    void receive(const uint8_t* data, size_t size) {
        std::unique_lock<std::mutex> lock(mu);
        if (!present) return;
        // A bus module is fed under its router's lock, and its frames go out through the router:
        // its worker sends them.
        schedule.setInline(router == nullptr);
        for (size_t i = 0; i < size && present; ++i) frames.feed(data[i]);
        schedule.setInline(false);
        if (router) return;
        drainDue(lock, true);
        // The worker times what is left (latency, restart steps) or takes over a due restart step.
        if (!schedule.empty()) schedule.wake();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mu);
        while (!stopping) {
            auto now = Clock::now();
            if (present && connected && heartbeatMs && now >= nextHeartbeat) {
                if (countRequest("heartbeat")) send({kCmdHeartbeat, 0}, false);
                nextHeartbeat = now + std::chrono::milliseconds(heartbeatMs);
            }
            const bool flooding = present && connected && faults.find(FaultKind::Flood);
            if (flooding) {
                // Heartbeats as fast as the link takes them, sent outside the lock as a transport may
                // block while the host's side is full.
                Bytes burst;
                for (int i = 0; i < 256; ++i) burst.insert(burst.end(), {cfg.address, 2, kCmdHeartbeat, 0});
                lock.unlock();
                emit(burst);
                lock.lock();
            }
            drainDue(lock, false);
            auto deadline = Clock::now() + (flooding ? std::chrono::milliseconds(1) : std::chrono::hours(1));
            if (present && connected && heartbeatMs) deadline = std::min(deadline, nextHeartbeat);
            schedule.wait(lock, deadline, stopping);
        }
    }
};

ModuleSimulator::ModuleSimulator(const ModuleConfig& config, Recorder* recorder)
    : impl_(std::make_unique<Impl>(config, recorder)) {
    for (const ModuleConfig& b : config.busModules) {
        ModuleConfig bc = b;
        bc.heartbeatMs = 0;
        bc.systemValues.emplace(2, config.address);  // its router
        auto m = std::make_unique<ModuleSimulator>(bc, recorder);
        m->impl_->router = impl_.get();
        m->hostConnected(true);
        impl_->bus.push_back(std::move(m));
    }
    impl_->worker = std::thread([this] { impl_->run(); });
}

ModuleSimulator::~ModuleSimulator() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
        impl_->schedule.wake();
    }
    impl_->worker.join();
    impl_->bus.clear();
}

void ModuleSimulator::hostBytes(const uint8_t* data, size_t size) {
    impl_->receive(data, size);
}

void ModuleSimulator::setOutput(Output output) {
    impl_->transport.setOutput(std::move(output));
}

void ModuleSimulator::setPresence(Presence presence) {
    impl_->transport.setPresence(std::move(presence));
}

void ModuleSimulator::hostConnected(bool connected) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->connected == connected) return;
    impl_->connected = connected;
    impl_->resetLinkState();
    impl_->nextHeartbeat = Clock::now() + std::chrono::milliseconds(impl_->heartbeatMs);
    impl_->record(connected ? "connect" : "disconnect", "");
    impl_->schedule.wake();
}

bool ModuleSimulator::readsHost() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return !(impl_->connected && impl_->faults.find(FaultKind::Flood));
}

const ModuleConfig& ModuleSimulator::config() const {
    return impl_->cfg;
}

uint32_t ModuleSimulator::serial() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->id.serial;
}
uint8_t ModuleSimulator::model() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->id.model;
}
uint32_t ModuleSimulator::build() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->id.build;
}
uint32_t ModuleSimulator::version() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->id.version;
}
bool ModuleSimulator::inLoader() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->id.loader;
}
uint16_t ModuleSimulator::productId() const {
    return model();
}
std::string ModuleSimulator::usbSerial() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->id.usbSerial;
}
bool ModuleSimulator::backWithoutImage() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->backWithoutImage;
}
bool ModuleSimulator::present() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->present;
}

std::vector<uint8_t> ModuleSimulator::readFlash(uint32_t address, uint32_t size) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->flash.read(address, size);
}

}  // namespace hxsim
