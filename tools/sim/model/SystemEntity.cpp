/*
 * Serves the system entity's options from a fixed table giving each option's width, access,
 * default and whether the loader may use it. `handle` sorts a request into get or set and checks
 * index, option, mode and length. It answers from the caller's live values, from `config_` or from
 * `values_`. Heartbeat and route changes go back through `Effects` for the caller to apply. Call
 * options are acknowledged and then carried out by `call`. The two byte-array options (name and
 * power config) travel in numbered chunks through `sendArray` and `receiveArray`.
 */
#include "tools/sim/model/SystemEntity.h"

#include <algorithm>

#include "common/vError.h"
#include "tools/sim/model/ModuleContext.h"

namespace hxsim {

namespace {

// Of the option byte's top two bits, 0x40 alone marks a get and 0x80 alone marks a set.
constexpr uint8_t kOptGet = 0x40, kOptSet = 0x80;
constexpr uint8_t kSpecError = 0x80;
constexpr size_t kMaxChunkData = 24;
constexpr size_t kMaxByteArray = 128;

// Entries of width 0 are calls or byte arrays; `factoryDefaults` gives them no entry in `values_`.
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
    {39, 4, kGet, 0, true},             // identifier words, sub-indices 0 to 3
    {40, 4, kGet, 0x00020001, false},   // hardware version
    {41, 4, kGet, 0, false},            // errors
    {42, 1, kGetSet, 255, false},       // LED maximum brightness
};

// Echoes the command, the reply option and the index. Width 1 appends one byte, width 4 appends
// four big-endian bytes, and width 0 makes a bare acknowledgement, as used for set and call.
Bytes valueReply(const Bytes& p, int width, uint32_t v) {
    Bytes r{p[0], replyOption(p[1]), uint8_t(p[2] & 0x1F)};
    if (width == 1) r.push_back(uint8_t(v));
    if (width == 4) putBE32(r, v);
    return r;
}

}  // namespace

// Set requests come back with both top bits set, and get requests with neither. Example: 0x83
// becomes 0xC3, and 0x43 becomes 0x03.
uint8_t replyOption(uint8_t requestOption) {
    uint8_t opt = requestOption & 0x3F;
    return (requestOption & kOptSet) ? uint8_t(opt | kOptGet | kOptSet) : opt;
}

// Bit 0x80 in the index byte marks the reply as an error; the code follows.
Bytes ueiErrorReply(const Bytes& p, uint8_t code) {
    return {p[0], replyOption(p[1]), uint8_t(kSpecError | (p[2] & 0x1F)), code};
}

const OptionInfo* SystemEntity::findOption(uint8_t option) {
    for (const OptionInfo& o : kSystemOptions)
        if (o.option == option) return &o;
    return nullptr;
}

size_t SystemEntity::optionCount() {
    return std::size(kSystemOptions);
}

SystemEntity::SystemEntity(const ModuleConfig& config) : config_(config) {
    factoryDefaults(true);
}

// `withName` false keeps the name (option 36); option 37 restores it as well. Configured
// `systemValues` are applied last and override both the table defaults and the base address.
void SystemEntity::factoryDefaults(bool withName) {
    values_.clear();
    for (const OptionInfo& o : kSystemOptions)
        if (o.width) values_[o.option] = o.defaultValue;
    values_[14] = config_.address;
    for (const auto& [opt, v] : config_.systemValues) values_[opt] = v;
    if (withName) name_.assign(config_.name.begin(), config_.name.end());
    powerConfig_.clear();
    for (int i = 0; i < 2; ++i) putBE32(powerConfig_, i == 0 ? 500 : 2000);
}

void SystemEntity::handle(const Bytes& p, const Live& live, ModuleContext& ctx, Effects* effects) {
    auto error = [&](vErr code) { ctx.reply(ueiErrorReply(p, uint8_t(code))); };
    const uint8_t option = p[1] & 0x3F;
    const bool get = (p[1] & 0xC0) == kOptGet;
    const bool set = (p[1] & 0xC0) == kOptSet;
    // A byte with both bits or neither bit set gets no reply at all.
    if (!get && !set) return;  // not a request
    if ((p[2] & 0x1F) != 0) return error(vErrIndexRange);
    // Option 39 is read with a sub-index byte after the specifier (0 to 3).
    const bool withSubIndex = option == 39 && get && p.size() == 4;
    const unsigned subIndex = withSubIndex ? p[3] : 0;
    if (subIndex > 3) return error(vErrIndexRange);
    const OptionInfo* o = findOption(option);
    if (!o) return error(vErrInvalidOption);
    if (ctx.inLoader() && !o->loader) return error(vErrMode);
    // Byte arrays skip the width and permission checks. A get returns the name for option 32 and
    // the power config for option 31.
    if (o->access & kBytes)
        return get ? sendArray(p, option == 32 ? name_ : powerConfig_, ctx) : receiveArray(p, ctx);
    if (get) {
        if (!(o->access & kGet)) return error(vErrPermission);
        if (p.size() != (withSubIndex ? 4u : 3u)) return error(vErrParam);
        // With the VersionWidth fault, option 7 answers with `f->n` filler bytes in place of the
        // 4-byte version.
        if (const Fault* f = ctx.fault(FaultKind::VersionWidth); f && option == 7) {
            Bytes r{p[0], replyOption(p[1]), uint8_t(p[2] & 0x1F)};
            for (uint32_t i = 0; i < f->n; ++i) r.push_back(uint8_t(0x2F + i));
            return ctx.reply(r);
        }
        uint32_t v;
        switch (option) {
            case 1:
                v = config_.address;
                break;
            case 3:
                // The value is in 100 ms units, capped at 255. Example: 1500 ms gives 15, and
                // 30000 ms gives 255.
                v = std::min<uint32_t>(live.heartbeatMs / 100, 255);
                break;
            case 7:
                v = live.version;
                break;
            case 8:
                v = live.model;
                break;
            case 9:
                v = live.serial;
                break;
            case 22:
                v = live.uptimeSeconds;
                break;
            case 39:
                v = config_.identifiers[subIndex];
                break;
            default:
                // An option with no stored value reads as 0, because `operator[]` inserts it.
                v = values_[option];
                break;
        }
        return ctx.reply(valueReply(p, o->width, v));
    }
    // The acknowledgement is queued before `call` runs, so it goes out ahead of any restart the
    // call schedules.
    if (o->access & kCall) {
        if (p.size() != 3) return error(vErrParam);
        ctx.reply(valueReply(p, 0, 0));
        return call(option, ctx);
    }
    if (!(o->access & kSet)) return error(vErrPermission);
    // Example: a width-4 option sent with 5 bytes gets short-command, and one sent with 8 bytes
    // gets a parameter error.
    if (p.size() != size_t(3 + o->width))
        return error(p.size() < size_t(3 + o->width) ? vErrShortCommand : vErrParam);
    uint32_t v = o->width == 1 ? p[3] : getBE32(&p[3]);
    switch (option) {
        case 3:
            effects->heartbeatSet = true;
            // Example: a value of 5 sets a 500 ms heartbeat.
            effects->heartbeatMs = v * 100;
            break;
        case 4:
            // Any nonzero LED value is stored as 1.
            v = v ? 1 : 0;
            break;
        case 20:
            // Only 0 and 1 are accepted. The value is recorded, passed back through `Effects` and
            // also stored.
            if (v > 1) return error(vErrParam);
            effects->routeSet = true;
            effects->routed = v == 1;
            ctx.record("route-to-me", std::to_string(v));
            break;
        default:
            break;
    }
    values_[option] = v;
    ctx.reply(valueReply(p, 0, 0));
}

void SystemEntity::call(uint8_t option, ModuleContext& ctx) {
    switch (option) {
        case 11:
            // The acknowledgement goes out first; then the module restarts into what flash holds.
            ctx.restart(false, "reset", false, 50);
            break;
        case 36:
            factoryDefaults(false);
            break;
        case 37:
            factoryDefaults(true);
            break;
        default:
            // Other call options are only recorded.
            ctx.record("call", std::to_string(option));
            break;
    }
}

// The request must be exactly 3 bytes. Each reply carries up to 24 data bytes and a sequence byte,
// whose 0x80 bit means more chunks follow. Example: a 30-byte name goes out as 24 bytes with 0x80,
// then 6 bytes with sequence 1. Empty data still sends one chunk.
void SystemEntity::sendArray(const Bytes& p, const Bytes& data, ModuleContext& ctx) {
    if (p.size() != 3) return ctx.reply(ueiErrorReply(p, uint8_t(vErrParam)));
    size_t pos = 0;
    uint8_t seqNo = 0;
    do {
        size_t k = std::min(kMaxChunkData, data.size() - pos);
        Bytes r{p[0], uint8_t(p[1] & 0x3F), uint8_t(p[2] & 0x1F)};
        r.insert(r.end(), data.begin() + pos, data.begin() + pos + k);
        pos += k;
        r.push_back(uint8_t(seqNo++ | (pos < data.size() ? 0x80 : 0)));
        ctx.reply(r);
    } while (pos < data.size());
}

void SystemEntity::receiveArray(const Bytes& p, ModuleContext& ctx) {
    auto error = [&](vErr code) { ctx.reply(ueiErrorReply(p, uint8_t(code))); };
    const uint8_t option = p[1] & 0x3F;
    // Byte arrays are written only with set requests.
    if (!(p[1] & kOptSet)) return error(vErrParam);
    if (p.size() < 4) return error(vErrShortCommand);
    const uint8_t seqByte = p.back();
    ArrayIn& in = arraysIn_[option];
    // A sequence number of 0 starts a new transfer. Any other number out of order drops the
    // partial data with a packet error.
    if ((seqByte & 0x7F) == 0) in = ArrayIn();
    if ((seqByte & 0x7F) != in.expected) {
        arraysIn_.erase(option);
        return error(vErrPacket);
    }
    in.data.insert(in.data.end(), p.begin() + 3, p.end() - 1);
    in.expected++;
    // The whole transfer is limited to 128 bytes; going over aborts it.
    if (in.data.size() > kMaxByteArray) {
        arraysIn_.erase(option);
        return error(vErrSize);
    }
    // Intermediate chunks get no reply; only the last one is acknowledged.
    if (seqByte & 0x80) return;  // more chunks follow
    Bytes data = std::move(in.data);
    arraysIn_.erase(option);
    // The power config must hold whole 4-byte words. On a size error the previous value is kept.
    if (option == 31 && data.size() % 4 != 0) return error(vErrSize);
    (option == 32 ? name_ : powerConfig_) = std::move(data);
    ctx.reply(valueReply(p, 0, 0));
}

}  // namespace hxsim
