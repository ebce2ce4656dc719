// One simulated module. The thread that hands in the host's bytes parses them into frames (its own
// framing, independent of the client library) and sends the replies that are due at once, so a
// request is answered without a hop to another thread. A worker thread sends heartbeats, replies
// held back by an injected latency, and carries out restarts. Frames go out in schedule order:
// one thread at a time sends (the `draining` turn), and always outside the state lock.

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/vError.h"
#include "common/vProtocol.h"
#include "tools/sim/FirmwareImage.h"
#include "tools/sim/core/Recorder.h"
#include "tools/sim/Simulator.h"

namespace hxsim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCmdHeartbeat = 0;
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kCmdSlot = 4;
constexpr uint8_t kCmdI2C = 8;
constexpr uint8_t kCmdEcho = 23;
constexpr uint8_t kCmdIntrospect = 73;
constexpr uint8_t kCmdUpgrade = 0x5F;

constexpr uint8_t kUpInit = 0, kUpData = 1, kUpLoad = 2, kUpPrepare = 3, kUpSum = 4, kUpWrite = 5,
                  kUpReboot = 6, kUpStatus = 7;

constexpr uint8_t kOptGet = 0x40, kOptSet = 0x80;
constexpr uint8_t kSpecError = 0x80;
constexpr size_t kMaxChunkData = 24;
constexpr size_t kMaxByteArray = 128;
constexpr uint32_t kLoaderVersion = 0x10000003;  // 1.0.3 in the legacy layout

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

enum Access { kGet = 1, kSet = 2, kGetSet = 3, kCall = 4, kBytes = 8 };

struct OptionInfo {
    uint8_t option;
    int width;  // value bytes: 1 or 4; 0 for calls and byte arrays
    int access;
    uint32_t defaultValue;
    bool loader;  // answered by the loader too
};

// The system entity (command 3).
const OptionInfo kSystemOptions[] = {
    {1, 1, kGet, 0, true},              // module address
    {2, 1, kGetSet, 0, true},           // router
    {3, 1, kGetSet, 0, true},           // heartbeat interval, 100 ms units
    {4, 1, kGetSet, 0, false},          // LED
    {6, 1, kGetSet, 0, false},          // boot slot
    {7, 4, kGet, 0, true},              // version
    {8, 1, kGet, 0, true},              // model
    {9, 4, kGet, 0, true},              // serial number
    {10, 0, kCall, 0, false},           // save
    {11, 0, kCall, 0, true},            // reset
    {12, 4, kGet, 5020000, false},      // input voltage, uV
    {13, 1, kGet, 0, false},            // hardware offset
    {14, 1, kGet, 0, false},            // base address
    {15, 1, kGetSet, 0, false},         // software offset
    {16, 1, kGet, 0, false},            // router address setting
    {20, 1, kSet, 0, false},            // route to me
    {21, 4, kGet, 412000, false},       // input current, uA
    {22, 4, kGet, 0, true},             // uptime, s
    {23, 4, kGet, 41500000, false},     // maximum temperature, u°C
    {24, 0, kCall, 0, false},           // log events
    {25, 4, kGet, 12100000, false},     // unregulated voltage
    {26, 4, kGet, 230000, false},       // unregulated current
    {27, 4, kGet, 36250000, false},     // temperature
    {28, 4, kGet, 21000000, false},     // minimum temperature
    {29, 1, kGet, 1, false},            // input power source
    {30, 1, kGetSet, 0, false},         // input power behaviour
    {31, 0, kBytes, 0, false},          // input power behaviour config (32-bit words)
    {32, 0, kBytes, 0, false},          // name
    {33, 4, kGet, 15000000, false},     // power limit
    {34, 4, kGetSet, 15000000, false},  // power limit maximum
    {35, 4, kGet, 0, false},            // power limit state
    {36, 0, kCall, 0, false},           // entity factory defaults
    {37, 0, kCall, 0, false},           // device factory defaults
    {38, 1, kGetSet, 0, false},         // link interface
    {40, 4, kGet, 0x00020001, false},   // hardware version
    {41, 4, kGet, 0, false},            // errors
    {42, 1, kGetSet, 255, false},       // LED maximum brightness
};

const OptionInfo* findOption(uint8_t option) {
    for (const OptionInfo& o : kSystemOptions)
        if (o.option == option) return &o;
    return nullptr;
}

struct Store {
    uint8_t slots;
    uint16_t capacity;
};
const Store kStores[] = {{12, 4096}, {4, 1024}};  // store 0 internal, store 1 RAM

void putBE16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void putBE32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
uint32_t getBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string hex8(uint32_t v) {
    char b[12];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

}  // namespace

struct ModuleSimulator::Impl {
    // What the worker does at a scheduled time.
    enum class Action { Send, Leave, TellAway, ComeBack };
    struct Pending {
        Clock::time_point due;
        uint64_t seq = 0;
        Action action = Action::Send;
        Bytes frame;              // Send: the whole frame
        bool loaderBoot = false;  // Leave, ComeBack: start the loader; else boot flash
        bool keepState = false;   // ComeBack: only the link dropped, the module did not restart
        bool forever = false;     // Leave: the module does not come back
    };
    /// A pending action of kind `a`, due in `delayMs`.
    static Pending at(Action a, uint32_t delayMs) {
        Pending p;
        p.due = Clock::now() + std::chrono::milliseconds(delayMs);
        p.action = a;
        return p;
    }

    const ModuleConfig cfg;
    Recorder* recorder;
    Impl* router = nullptr;  // set on bus modules
    std::vector<std::unique_ptr<ModuleSimulator>> bus;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool rethink = false;          // the worker's deadline changed (a host connected)
    bool draining = false;         // a thread is sending due frames; others leave them to it
    bool inlineDrain = false;      // hostBytes sends what it schedules: the worker needs no wake
    std::vector<Pending> pending;  // in (due, seq) order
    uint64_t seq = 0;

    // The transport's callbacks. They are called without any lock held (a transport may call into
    // the module under its own lock); `outCalls` counts calls in flight, so that clearing a callback
    // waits until no call can reach the transport any more.
    std::mutex outMu;
    std::condition_variable outIdle;
    int outCalls = 0;   // guarded by outMu
    Output output;      // guarded by outMu
    Presence presence;  // guarded by outMu

    // State, guarded by mu.
    bool present = true;
    bool connected = false;
    bool loader = false;
    uint32_t serial = 0, build = 0, version = 0;
    uint8_t model = 0;
    std::string usbSerial;
    Bytes flash;
    Bytes ram;
    Clock::time_point bootTime = Clock::now();
    Clock::time_point nextHeartbeat;
    uint32_t heartbeatMs = 0;
    bool routed = false;
    Bytes frame;  // frame being assembled

    // System entity values.
    std::map<uint8_t, uint32_t> values;
    Bytes name;
    Bytes powerConfig;
    struct ArrayIn {
        uint8_t expected = 0;
        Bytes data;
    };
    std::map<uint8_t, ArrayIn> arraysIn;

    // Store slots.
    std::map<std::pair<uint8_t, uint8_t>, Bytes> slots;
    struct Handle {
        uint8_t store, slot, mode;
        size_t pos = 0;
        Bytes data;
    };
    std::map<uint8_t, Handle> handles;
    uint8_t nextHandle = 1;

    // Upgrade state.
    bool prepared = false;
    uint32_t writeAddress = 0;
    Bytes staged;
    uint32_t ramPointer = 0;
    uint32_t runningSum = 0;
    // A loader started by LOAD announces itself with [5F 02 00] once the host is back on the link.
    bool announceLoad = false;
    bool announcedOnLink = false;

    // Fault counters.
    std::map<std::string, uint32_t> requestCount;
    uint32_t dataCount = 0, sumCount = 0, prepareCount = 0, loaderDataCount = 0, sentFrames = 0;

    std::thread worker;

    Impl(const ModuleConfig& c, Recorder* r) : cfg(c), recorder(r) {
        heartbeatMs = cfg.heartbeatMs;
        flash.assign(hxfw::kFlashSize, 0xFF);
        if (!cfg.emptyFlash) {
            hxfw::ImageInfo info;
            info.build = cfg.build;
            info.version = cfg.version;
            info.model = cfg.model;
            info.serial = cfg.serial;
            Bytes payload(cfg.name.begin(), cfg.name.end());
            payload.resize(64, 0);
            Bytes image = hxfw::buildImage(info, payload);
            std::copy(image.begin(), image.end(), flash.begin() + (hxfw::kImageBase - hxfw::kFlashBase));
        }
        factoryDefaults(true);
        bootFlash();
    }

    const Fault* fault(FaultKind kind) const {
        for (const Fault& f : cfg.faults)
            if (f.kind == kind) return &f;
        return nullptr;
    }

    void record(const std::string& event, const std::string& detail) {
        if (recorder) recorder->event(cfg.serial, event, detail);
    }

    void factoryDefaults(bool withName) {
        values.clear();
        for (const OptionInfo& o : kSystemOptions)
            if (o.width) values[o.option] = o.defaultValue;
        values[14] = cfg.address;
        for (const auto& [opt, v] : cfg.systemValues) values[opt] = v;
        if (withName) name.assign(cfg.name.begin(), cfg.name.end());
        powerConfig.clear();
        for (int i = 0; i < 2; ++i) putBE32(powerConfig, i == 0 ? 500 : 2000);
    }

    // Flash decides the identity: a valid image runs; otherwise the loader stays, not knowing its serial.
    void bootFlash() {
        hxfw::ImageInfo info;
        uint32_t offset = hxfw::kImageBase - hxfw::kFlashBase;
        std::string why = hxfw::parseImage(flash.data() + offset, flash.size() - offset, &info);
        if (why.empty()) {
            loader = false;
            serial = info.serial;
            build = info.build;
            version = info.version;
            model = uint8_t(info.model);
            usbSerial = info.descriptor;
            record("boot", "firmware serial " + hex8(serial) + " build " + std::to_string(build));
        } else {
            loader = true;
            serial = hxfw::kUnknownSerial;
            build = 0;
            version = kLoaderVersion;
            model = cfg.model;
            usbSerial = hex8(serial);
            record("boot", "loader: " + why);
        }
        bootTime = Clock::now();
    }

    void startLoader() {
        // The loader keeps the identity of the firmware that started it.
        loader = true;
        build = 0;
        version = kLoaderVersion;
        bootTime = Clock::now();
        record("boot", "loader serial " + hex8(serial));
    }

    void resetLinkState() {
        announcedOnLink = false;
        frame.clear();
        arraysIn.clear();
        handles.clear();
        routed = false;
    }

    // ---- scheduling (under mu) ----
    /// Sends `frameBytes` (a whole frame) after `delayMs`.
    void scheduleSend(uint32_t delayMs, Bytes frameBytes) {
        Pending p = at(Action::Send, delayMs);
        p.frame = std::move(frameBytes);
        enqueue(std::move(p));
        if (!inlineDrain) wakeWorker();
    }

    /// Has the worker look at its schedule again (its deadline may have moved).
    void wakeWorker() {
        rethink = true;
        cv.notify_all();
    }

    void enqueue(Pending p) {
        p.seq = seq++;
        auto where =
            std::upper_bound(pending.begin(), pending.end(), p, [](const Pending& a, const Pending& b) {
                return a.due < b.due || (a.due == b.due && a.seq < b.seq);
            });
        pending.insert(where, std::move(p));
    }

    /// Sends `payload` from this module after `delayMs`; a reply also waits out the latency fault.
    void send(const Bytes& payload, bool reply = true, uint32_t delayMs = 0) {
        Bytes f;
        f.push_back(cfg.address);
        f.push_back(uint8_t(payload.size()));
        f.insert(f.end(), payload.begin(), payload.end());
        const Fault* lat = fault(FaultKind::Latency);
        scheduleSend(delayMs + (reply && lat ? lat->n : 0), std::move(f));
    }
    void reply(const Bytes& payload) { send(payload); }

    /// Counts a request of `kind`; false when its reply is to be dropped.
    bool countRequest(const std::string& kind) {
        uint32_t n = ++requestCount[kind];
        for (const Fault& f : cfg.faults) {
            if (f.kind == FaultKind::DropReply && f.requestKind == kind && f.n == n) {
                record("fault", "drop reply to " + kind + " #" + std::to_string(n));
                return false;
            }
        }
        return true;
    }

    /// The module leaves its link (after `afterMs`) and comes back after its restart time, into its
    /// loader or into what flash holds; `forever`: never back.
    void restart(bool intoLoader, const char* why, bool forever, uint32_t afterMs = 0) {
        record("restart", why);
        if (afterMs) {
            Pending p = at(Action::Leave, afterMs);
            p.loaderBoot = intoLoader;
            p.forever = forever;
            enqueue(std::move(p));
            wakeWorker();
            return;
        }
        goAway(intoLoader, false, forever);
    }

    /// The module leaves its link now; `keepState`: only the link dropped (it comes back as it was).
    void goAway(bool intoLoader, bool keepState, bool forever) {
        present = false;
        resetLinkState();
        // Replies not yet sent are lost with the link.
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [](const Pending& p) { return p.action == Action::Send; }),
                      pending.end());
        enqueue(at(Action::TellAway, 0));
        if (!forever) {
            Pending p = at(Action::ComeBack, cfg.restartMs);
            p.loaderBoot = intoLoader;
            p.keepState = keepState;
            enqueue(std::move(p));
        } else {
            record("gone", "module does not come back");
        }
        wakeWorker();
    }

    // ---- framing (under mu) ----
    void feed(uint8_t byte) {
        if (frame.empty()) {
            bool start =
                byte == HELIXPORT_ADDRESS_QUERY || byte == HELIXPORT_FORCE_ROUTE || (byte && !(byte & 1));
            if (!start) {
                record("stray", hex8(byte).substr(6));
                return;
            }
            frame.push_back(byte);
            return;
        }
        if (frame.size() == 1 && byte > HELIXPORT_MAX_PAYLOAD) {
            // Not a length: the start byte was noise. Look at this byte afresh.
            record("stray", hex8(frame[0]).substr(6));
            frame.clear();
            feed(byte);
            return;
        }
        frame.push_back(byte);
        if (frame.size() >= 2 && frame.size() == size_t(frame[1]) + 2) {
            Bytes f;
            f.swap(frame);
            handleFrame(f[0], Bytes(f.begin() + 2, f.end()));
        }
    }

    void handleFrame(uint8_t address, const Bytes& payload) {
        if (recorder) recorder->frame(cfg.serial, true, address, payload.data(), payload.size());
        if (address == HELIXPORT_ADDRESS_QUERY) {
            if (payload.empty() && countRequest("sync")) send({});
            // After the answers to the host's burst of probes, when its link is in sync again.
            if (announceLoad && !announcedOnLink) {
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
            Bytes f{address, uint8_t(payload.size())};
            f.insert(f.end(), payload.begin(), payload.end());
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
                if (p.size() >= 3 && countRequest("uei")) systemEntity(p);
                return;
            case kCmdSlot:
                if (p.size() >= 3 && countRequest("slot")) storeSlot(p);
                return;
            case kCmdI2C:
                if (p.size() >= 5 && countRequest("i2c")) i2cWrite(p);
                return;
            case kCmdEcho:
                if (countRequest("echo")) reply(p);
                return;
            case kCmdIntrospect:
                if (p.size() >= 2 && countRequest(p[1] == 0xFF ? "build" : "introspect")) introspect(p);
                return;
            case kCmdUpgrade:
                if (p.size() >= 2) upgrade(p);
                return;
            default:
                break;
        }
        if (isNonUei(p[0]) || p.size() < 3) return;  // commands this module does not implement
        if (countRequest("uei")) ueiError(p, vErrInvalidEntity);
    }

    // ---- UEI ----
    static uint8_t replyOption(uint8_t requestOption) {
        uint8_t opt = requestOption & 0x3F;
        return (requestOption & kOptSet) ? uint8_t(opt | kOptGet | kOptSet) : opt;
    }

    void ueiError(const Bytes& p, vErr code) {
        reply({p[0], replyOption(p[1]), uint8_t(kSpecError | (p[2] & 0x1F)), uint8_t(code)});
    }

    void ueiValue(const Bytes& p, int width, uint32_t v) {
        Bytes r{p[0], replyOption(p[1]), uint8_t(p[2] & 0x1F)};
        if (width == 1) r.push_back(uint8_t(v));
        if (width == 4) putBE32(r, v);
        reply(r);
    }

    uint32_t currentValue(uint8_t option) {
        switch (option) {
            case 1:
                return cfg.address;
            case 3:
                return std::min<uint32_t>(heartbeatMs / 100, 255);
            case 7:
                return version;
            case 8:
                return model;
            case 9:
                return serial;
            case 22:
                return uint32_t(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bootTime).count());
            default:
                return values[option];
        }
    }

    void systemEntity(const Bytes& p) {
        const uint8_t option = p[1] & 0x3F;
        const bool get = (p[1] & 0xC0) == kOptGet;
        const bool set = (p[1] & 0xC0) == kOptSet;
        if (!get && !set) return;  // not a request
        if ((p[2] & 0x1F) != 0) return ueiError(p, vErrIndexRange);
        const OptionInfo* o = findOption(option);
        if (!o) return ueiError(p, vErrInvalidOption);
        if (loader && !o->loader) return ueiError(p, vErrMode);
        if (o->access & kBytes)
            return get ? sendArray(p, option == 32 ? name : powerConfig) : receiveArray(p);
        if (get) {
            if (!(o->access & kGet)) return ueiError(p, vErrPermission);
            if (p.size() != 3) return ueiError(p, vErrParam);
            if (const Fault* f = fault(FaultKind::VersionWidth); f && option == 7) {
                Bytes r{p[0], replyOption(p[1]), uint8_t(p[2] & 0x1F)};
                for (uint32_t i = 0; i < f->n; ++i) r.push_back(uint8_t(0x2F + i));
                return reply(r);
            }
            return ueiValue(p, o->width, currentValue(option));
        }
        if (o->access & kCall) {
            if (p.size() != 3) return ueiError(p, vErrParam);
            ueiValue(p, 0, 0);
            return call(option);
        }
        if (!(o->access & kSet)) return ueiError(p, vErrPermission);
        if (p.size() != size_t(3 + o->width))
            return ueiError(p, p.size() < size_t(3 + o->width) ? vErrShortCommand : vErrParam);
        uint32_t v = o->width == 1 ? p[3] : getBE32(&p[3]);
        switch (option) {
            case 3:
                heartbeatMs = v * 100;
                nextHeartbeat = Clock::now() + std::chrono::milliseconds(heartbeatMs);
                break;
            case 4:
                v = v ? 1 : 0;
                break;
            case 20:
                if (v > 1) return ueiError(p, vErrParam);
                routed = v == 1;
                record("route-to-me", std::to_string(v));
                break;
            default:
                break;
        }
        values[option] = v;
        ueiValue(p, 0, 0);
    }

    void call(uint8_t option) {
        switch (option) {
            case 11:
                // The acknowledgement goes out first; then the module restarts into what flash holds.
                restart(false, "reset", false, 50);
                break;
            case 36:
                factoryDefaults(false);
                break;
            case 37:
                factoryDefaults(true);
                break;
            default:
                record("call", std::to_string(option));
                break;
        }
    }

    void sendArray(const Bytes& p, const Bytes& data) {
        if (p.size() != 3) return ueiError(p, vErrParam);
        size_t pos = 0;
        uint8_t seqNo = 0;
        do {
            size_t k = std::min(kMaxChunkData, data.size() - pos);
            Bytes r{p[0], uint8_t(p[1] & 0x3F), uint8_t(p[2] & 0x1F)};
            r.insert(r.end(), data.begin() + pos, data.begin() + pos + k);
            pos += k;
            r.push_back(uint8_t(seqNo++ | (pos < data.size() ? 0x80 : 0)));
            reply(r);
        } while (pos < data.size());
    }

    void receiveArray(const Bytes& p) {
        const uint8_t option = p[1] & 0x3F;
        if (!(p[1] & kOptSet)) return ueiError(p, vErrParam);
        if (p.size() < 4) return ueiError(p, vErrShortCommand);
        const uint8_t seqByte = p.back();
        ArrayIn& in = arraysIn[option];
        if ((seqByte & 0x7F) == 0) in = ArrayIn();
        if ((seqByte & 0x7F) != in.expected) {
            arraysIn.erase(option);
            return ueiError(p, vErrPacket);
        }
        in.data.insert(in.data.end(), p.begin() + 3, p.end() - 1);
        in.expected++;
        if (in.data.size() > kMaxByteArray) {
            arraysIn.erase(option);
            return ueiError(p, vErrSize);
        }
        if (seqByte & 0x80) return;  // more chunks follow
        Bytes data = std::move(in.data);
        arraysIn.erase(option);
        if (option == 31 && data.size() % 4 != 0) return ueiError(p, vErrSize);
        (option == 32 ? name : powerConfig) = std::move(data);
        ueiValue(p, 0, 0);
    }

    // ---- store slots ----
    void storeSlot(const Bytes& p) {
        const uint8_t op = p[1];
        auto slotError = [&](vErr code) {
            if (op == 6 || op == 7 || op == 8)
                return reply({kCmdSlot, uint8_t(op | 0x80), p[2], uint8_t(code)});
            reply({kCmdSlot, uint8_t(op | 0x80), p[2], p.size() > 3 ? p[3] : uint8_t(0), uint8_t(code)});
        };
        if (loader) return slotError(vErrMode);
        if (op == 1 || op == 2 || op == 3 || op == 4) {
            if (p.size() != 4) return slotError(vErrParam);
            const uint8_t store = p[2], slot = p[3];
            if (store >= std::size(kStores) || slot >= kStores[store].slots) return slotError(vErrIndexRange);
            Bytes& content = slots[{store, slot}];
            if (op == 1 || op == 2) {
                Bytes r{kCmdSlot, op, store, slot};
                putBE16(r, op == 1 ? kStores[store].capacity : uint32_t(content.size()));
                return reply(r);
            }
            for (const auto& [h, open] : handles)
                if (open.store == store && open.slot == slot) return slotError(vErrBusy);
            if (handles.size() >= 4) return slotError(vErrResource);
            while (handles.count(nextHandle) || nextHandle == 0 || nextHandle == 255) nextHandle++;
            Handle h{store, slot, op, 0, op == 3 ? content : Bytes()};
            handles[nextHandle] = h;
            reply({kCmdSlot, op, store, slot, nextHandle});
            nextHandle++;
            return;
        }
        if (op != 6 && op != 7 && op != 8) return slotError(vErrInvalidOption);
        auto it = handles.find(p[2]);
        if (it == handles.end()) return slotError(vErrParam);
        Handle& h = it->second;
        if (op == 6) {
            if (h.mode != 3) return slotError(vErrMode);
            size_t k = std::min<size_t>(25, h.data.size() - h.pos);
            Bytes r{kCmdSlot, 6, p[2]};
            r.insert(r.end(), h.data.begin() + h.pos, h.data.begin() + h.pos + k);
            h.pos += k;
            return reply(r);
        }
        if (op == 7) {
            if (h.mode != 4) return slotError(vErrMode);
            size_t k = p.size() - 3;
            if (k > 25) return slotError(vErrParam);
            if (h.data.size() + k > kStores[h.store].capacity) return slotError(vErrSize);
            uint8_t sum = 0;
            for (size_t i = 3; i < p.size(); ++i) sum = uint8_t(sum + p[i]);
            h.data.insert(h.data.end(), p.begin() + 3, p.end());
            return reply({kCmdSlot, 7, p[2], sum});
        }
        if (h.mode == 4) slots[{h.store, h.slot}] = h.data;  // written data becomes the slot on close
        handles.erase(it);
        reply({kCmdSlot, 8, p[2], 0});
    }

    // ---- I2C ----
    void i2cWrite(const Bytes& p) {
        const uint8_t index = p[1], address = p[2], length = p[3];
        uint8_t status = 0;
        if (loader) {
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
        if (const Fault* f = fault(FaultKind::I2CStatus)) status = uint8_t(f->n);
        reply({kCmdI2C, index, address, 0, status});
    }

    // ---- introspection and build query ----
    void introspect(const Bytes& p) {
        const uint8_t op = p[1];
        auto classCount = [&](uint8_t cmd) -> uint8_t {
            if (cmd == kCmdSystem || cmd == kCmdUpgrade) return 1;
            if (!loader && (cmd == kCmdI2C || cmd == kCmdSlot)) return 1;
            return 0;
        };
        if (op == 0xFF && p.size() == 2) {
            Bytes r{kCmdIntrospect, 0xFF};
            putBE32(r, build);
            if (fault(FaultKind::ShortBuild)) r.erase(r.begin() + 2, r.begin() + 4);
            return reply(r);
        }
        if (op == 1 && p.size() == 6) {
            const uint8_t cmd = p[2], option = p[3], index = p[4], flags = p[5];
            vErr code = vErrNone;
            if (cmd != kCmdSystem) {
                code = vErrInvalidEntity;
            } else if (index != 0) {
                code = vErrIndexRange;
            } else if (const OptionInfo* o = findOption(option & 0x3F); !o || (loader && !o->loader)) {
                code = vErrInvalidOption;
            } else if (!(o->access & kBytes) && (((flags & 0x40) && !(o->access & kGet)) ||
                                                 ((flags & 0x80) && !(o->access & (kSet | kCall))))) {
                code = vErrPermission;
            }
            return reply({kCmdIntrospect, 1, cmd, option, index, uint8_t(code)});
        }
        if (op == 4 && p.size() == 3) return reply({kCmdIntrospect, 4, p[2], classCount(p[2])});
        if (op == 5 && p.size() == 4) {
            uint8_t n = 0;
            if (classCount(p[2]) && p[3] == 0)
                n = p[2] == kCmdSystem ? uint8_t(std::size(kSystemOptions)) : 1;
            if (p[2] == kCmdUpgrade && p[3] == 0) n = 7;
            return reply({kCmdIntrospect, 5, p[2], p[3], n});
        }
        if (op == 6 && p.size() == 4)
            return reply({kCmdIntrospect, 6, p[2], p[3], uint8_t(classCount(p[2]) ? 1 : 0)});
        reply({kCmdIntrospect, uint8_t(op | 0x80), uint8_t(vErrInvalidOption)});
    }

    void announce(uint32_t delayMs) {
        if (!countRequest("load")) return;
        record("announce", "loader started");
        send({kCmdUpgrade, kUpLoad, 0}, true, delayMs);
    }

    // ---- upgrade command ----
    /// Forgets a transfer under way (a new INIT or PREPARE, or a restart).
    void resetTransfer() {
        prepared = false;
        staged.clear();
        runningSum = 0;
    }

    void status(uint8_t code, bool withSum = false, uint32_t sum = 0, bool withBlock = false) {
        Bytes r{kCmdUpgrade, kUpStatus, code};
        if (withSum) putBE32(r, sum);
        if (withBlock) putBE16(r, cfg.blockSize);
        reply(r);
    }

    void upgrade(const Bytes& p) {
        if (p[1] != kUpLoad) announceLoad = false;  // the host has seen the loader
        switch (p[1]) {
            case kUpInit: {
                if (!countRequest("init")) return;
                resetTransfer();
                Bytes r{kCmdUpgrade, kUpInit};
                putBE32(r, hxfw::kLoaderLoadAddress);
                return reply(r);
            }
            case kUpPrepare: {
                if (!countRequest("prepare")) return;
                ++prepareCount;
                if (const Fault* f = fault(FaultKind::RefusePrepare);
                    f && (f->n == 0 || f->n == prepareCount)) {
                    record("fault", "refuse prepare #" + std::to_string(prepareCount));
                    return status(uint8_t(vErrMode));
                }
                if (p.size() != 7) return status(uint8_t(vErrParam));
                const uint32_t address = getBE32(&p[3]);
                resetTransfer();
                if (loader) {
                    if (address < hxfw::kFlashBase || address - hxfw::kFlashBase >= hxfw::kFlashSize)
                        return status(uint8_t(vErrRange));
                    writeAddress = address;
                } else {
                    if (address < hxfw::kLoaderLoadAddress ||
                        address - hxfw::kLoaderLoadAddress >= hxfw::kLoaderRamSize)
                        return status(uint8_t(vErrRange));
                    ramPointer = address - hxfw::kLoaderLoadAddress;
                    if (ram.size() < hxfw::kLoaderRamSize) ram.assign(hxfw::kLoaderRamSize, 0);
                }
                prepared = true;
                record("prepare", "flags " + std::to_string(p[2]) + " address " + hex8(address));
                return status(0, false, 0, true);
            }
            case kUpData: {
                if (!countRequest("data")) return;
                ++dataCount;
                size_t n = p.size() - 2;
                if (loader) {
                    ++loaderDataCount;
                    if (const Fault* f = fault(FaultKind::DropLink); f && f->n == loaderDataCount) {
                        record("fault", "drop link at firmware DATA #" + std::to_string(loaderDataCount));
                        return goAway(true, true, false);
                    }
                }
                if (const Fault* f = fault(FaultKind::ShortData); f && f->n == dataCount && n > 0) {
                    record("fault", "short DATA count #" + std::to_string(dataCount));
                    return reply({kCmdUpgrade, kUpData, uint8_t(n - 1)});
                }
                bool fits = prepared && n >= 1 && n <= 26;
                if (fits && loader) fits = staged.size() + n <= cfg.blockSize;
                if (fits && !loader) fits = ramPointer + n <= hxfw::kLoaderRamSize;
                if (!fits) return reply({kCmdUpgrade, kUpData, 0});
                for (size_t i = 2; i < p.size(); ++i) {
                    runningSum += p[i];
                    if (loader) {
                        staged.push_back(p[i]);
                    } else {
                        ram[ramPointer++] = p[i];
                    }
                }
                return reply({kCmdUpgrade, kUpData, uint8_t(n)});
            }
            case kUpSum: {
                if (!countRequest("sum")) return;
                ++sumCount;
                uint32_t sum = runningSum;
                runningSum = 0;
                if (const Fault* f = fault(FaultKind::BadSum); f && f->n == sumCount) {
                    record("fault", "bad sum #" + std::to_string(sumCount));
                    sum += 1;
                }
                return status(0, true, sum);
            }
            case kUpWrite: {
                if (!countRequest("write")) return;
                if (!loader) return status(uint8_t(vErrMode));
                if (!prepared) return status(uint8_t(vErrNotReady));
                if (p.size() != 4) return status(uint8_t(vErrParam));
                const uint32_t length = uint32_t(p[2]) << 8 | p[3];
                if (length != staged.size()) return status(uint8_t(vErrSize));
                if (writeAddress - hxfw::kFlashBase + length > hxfw::kFlashSize)
                    return status(uint8_t(vErrRange));
                std::copy(staged.begin(), staged.end(), flash.begin() + (writeAddress - hxfw::kFlashBase));
                record("write", hex8(writeAddress) + " " + std::to_string(length));
                writeAddress += length;
                staged.clear();
                return status(0);
            }
            case kUpLoad: {
                const Fault* never = fault(FaultKind::NoReturnLoad);
                if (const Fault* f = fault(FaultKind::LoadReply)) {
                    reply({kCmdUpgrade, kUpLoad, 0});
                    return restart(true, "load", never != nullptr, std::max<uint32_t>(f->n, 1));
                }
                return restart(true, "load", never != nullptr);
            }
            case kUpReboot:
                return restart(false, "reboot", fault(FaultKind::NoReturnReboot) != nullptr);
            default:
                return;
        }
    }

    // ---- worker ----
    void performSend(const Bytes& f) {
        ++sentFrames;
        Bytes out = f;
        if (const Fault* c = fault(FaultKind::InsertByte); c && c->n == sentFrames) {
            out.insert(out.begin(), 0xFF);
            record("fault", "stray byte before frame #" + std::to_string(sentFrames));
        }
        if (const Fault* c = fault(FaultKind::CorruptByte); c && c->n == sentFrames) {
            out[out.size() == f.size() ? 0 : 1] |= 1;
            record("fault", "odd address byte in frame #" + std::to_string(sentFrames));
        }
        if (recorder) recorder->frame(cfg.serial, false, f[0], f.data() + 2, f.size() - 2);
        emit(out);
    }

    void emit(const Bytes& bytes) {
        if (router) return router->busEmit(bytes);
        deliver(bytes);
    }

    // Frames of a bus module reach the host only while the router is routed and on its link.
    void busEmit(const Bytes& bytes) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!routed || !present) return;
        }
        deliver(bytes);
    }

    void deliver(const Bytes& bytes) {
        Output fn;
        {
            std::lock_guard<std::mutex> lock(outMu);
            if (!output) return;
            fn = output;
            ++outCalls;
        }
        fn(bytes.data(), bytes.size());
        callDone();
    }

    void setPresent(bool on) {
        Presence fn;
        {
            std::lock_guard<std::mutex> lock(outMu);
            if (!presence) return;
            fn = presence;
            ++outCalls;
        }
        fn(on);
        callDone();
    }

    void callDone() {
        std::lock_guard<std::mutex> lock(outMu);
        if (--outCalls == 0) outIdle.notify_all();
    }

    /// Waits (under `lock` on outMu) until no callback is in flight; callbacks return promptly
    /// (transport writes are bounded), so this is bounded too.
    void awaitIdle(std::unique_lock<std::mutex>& lock) {
        outIdle.wait(lock, [&] { return outCalls == 0; });
    }

    /// Carries out one scheduled action (under `lock` on mu; released around calls to the transport).
    void perform(Pending& p, std::unique_lock<std::mutex>& lock) {
        switch (p.action) {
            case Action::Send:
                if (!present) break;
                lock.unlock();
                performSend(p.frame);
                lock.lock();
                break;
            case Action::Leave:
                goAway(p.loaderBoot, false, p.forever);
                break;
            case Action::TellAway:
                lock.unlock();
                setPresent(false);
                lock.lock();
                break;
            case Action::ComeBack:
                if (!p.keepState) {
                    if (p.loaderBoot) {
                        startLoader();
                        announceLoad = true;
                    } else {
                        bootFlash();
                    }
                    resetTransfer();
                }
                present = true;
                connected = router != nullptr;  // a bus module stays on its router's bus
                record("back", loader ? "loader" : "firmware");
                if (router && announceLoad) {
                    // A bus module's host stays on the router's link: it announces at once.
                    announcedOnLink = true;
                    announce(100);
                }
                lock.unlock();
                setPresent(true);
                lock.lock();
                break;
        }
    }

    /// Carries out the due actions in order on this thread (under `lock` on mu). `sendsOnly` (a
    /// transport's thread): stops at a due restart step and leaves it to the worker, as a transport
    /// may not be told of its module leaving from inside its own call. When another thread is
    /// already at it, that thread takes what is due now as well.
    void drainDue(std::unique_lock<std::mutex>& lock, bool sendsOnly) {
        if (draining) return;
        draining = true;
        while (!stopping && !pending.empty() && pending.front().due <= Clock::now()) {
            if (sendsOnly && pending.front().action != Action::Send) break;
            Pending p = std::move(pending.front());
            pending.erase(pending.begin());
            perform(p, lock);
        }
        draining = false;
    }

    /// The host's bytes, on the transport's thread: frames are handled and due replies sent here.
    void receive(const uint8_t* data, size_t size) {
        std::unique_lock<std::mutex> lock(mu);
        if (!present) return;
        // A bus module is fed under its router's lock, and its frames go out through the router:
        // its worker sends them.
        inlineDrain = router == nullptr;
        for (size_t i = 0; i < size && present; ++i) feed(data[i]);
        inlineDrain = false;
        if (router) return;
        drainDue(lock, true);
        // The worker times what is left (latency, restart steps) or takes over a due restart step.
        if (!pending.empty()) wakeWorker();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mu);
        while (!stopping) {
            auto now = Clock::now();
            if (present && connected && heartbeatMs && now >= nextHeartbeat) {
                if (countRequest("heartbeat")) send({kCmdHeartbeat, 0}, false);
                nextHeartbeat = now + std::chrono::milliseconds(heartbeatMs);
            }
            const bool flooding = present && connected && fault(FaultKind::Flood);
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
            // While a transport's thread sends, it wakes this worker when it is done.
            if (!pending.empty() && !draining) deadline = std::min(deadline, pending.front().due);
            if (present && connected && heartbeatMs) deadline = std::min(deadline, nextHeartbeat);
            cv.wait_until(lock, deadline, [&] {
                return stopping || std::exchange(rethink, false) ||
                       (!draining && !pending.empty() && pending.front().due <= Clock::now());
            });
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
    }
    impl_->cv.notify_all();
    impl_->worker.join();
    impl_->bus.clear();
}

void ModuleSimulator::hostBytes(const uint8_t* data, size_t size) {
    impl_->receive(data, size);
}

void ModuleSimulator::setOutput(Output output) {
    std::unique_lock<std::mutex> lock(impl_->outMu);
    if (!output) impl_->awaitIdle(lock);  // after a detach no call reaches the old transport
    impl_->output = std::move(output);
}

void ModuleSimulator::setPresence(Presence presence) {
    std::unique_lock<std::mutex> lock(impl_->outMu);
    if (!presence) impl_->awaitIdle(lock);
    impl_->presence = std::move(presence);
}

void ModuleSimulator::hostConnected(bool connected) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->connected == connected) return;
    impl_->connected = connected;
    impl_->resetLinkState();
    impl_->nextHeartbeat = Clock::now() + std::chrono::milliseconds(impl_->heartbeatMs);
    impl_->record(connected ? "connect" : "disconnect", "");
    impl_->rethink = true;
    impl_->cv.notify_all();
}

bool ModuleSimulator::readsHost() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return !(impl_->connected && impl_->fault(FaultKind::Flood));
}

const ModuleConfig& ModuleSimulator::config() const {
    return impl_->cfg;
}

uint32_t ModuleSimulator::serial() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->serial;
}
uint8_t ModuleSimulator::model() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->model;
}
uint32_t ModuleSimulator::build() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->build;
}
uint32_t ModuleSimulator::version() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->version;
}
bool ModuleSimulator::inLoader() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->loader;
}
uint16_t ModuleSimulator::productId() const {
    return model();
}
std::string ModuleSimulator::usbSerial() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->usbSerial;
}
bool ModuleSimulator::present() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->present;
}

std::vector<uint8_t> ModuleSimulator::readFlash(uint32_t address, uint32_t size) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<uint8_t> out(size, 0);
    for (uint32_t i = 0; i < size; ++i) {
        uint64_t a = uint64_t(address) + i;
        if (a >= hxfw::kFlashBase && a - hxfw::kFlashBase < hxfw::kFlashSize)
            out[i] = impl_->flash[a - hxfw::kFlashBase];
    }
    return out;
}

}  // namespace hxsim
