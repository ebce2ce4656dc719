#pragma once
/// The module's system entity (command 3): its options with their widths, access and defaults, the
/// values set on it, and the two byte arrays (name, input power configuration) that travel in chunks.

#include <stddef.h>
#include <stdint.h>

#include <map>

#include "tools/sim/SimConfig.h"
#include "tools/sim/core/Bytes.h"

namespace hxsim {

class ModuleContext;

enum OptionAccess { kGet = 1, kSet = 2, kGetSet = 3, kCall = 4, kBytes = 8 };

struct OptionInfo {
    uint8_t option;
    int width;  ///< value bytes: 1 or 4; 0 for calls and byte arrays
    int access;
    uint32_t defaultValue;
    bool loader;  ///< answered by the loader too
};

class SystemEntity {
  public:
    /// Values the module keeps itself; read at each request.
    struct Live {
        uint32_t heartbeatMs = 0;
        uint32_t version = 0;
        uint8_t model = 0;
        uint32_t serial = 0;
        uint32_t uptimeSeconds = 0;
    };
    /// What a set request changed in the module itself.
    struct Effects {
        bool heartbeatSet = false;
        uint32_t heartbeatMs = 0;
        bool routeSet = false;
        bool routed = false;
    };

    /// Factory defaults with the configured values and name.
    explicit SystemEntity(const ModuleConfig& config);

    /// Answers the request `p` (command, option, index, value...; at least 3 bytes) through `ctx`.
    void handle(const Bytes& p, const Live& live, ModuleContext& ctx, Effects* effects);
    /// Forgets byte arrays half received (the link dropped).
    void resetLinkState() { arraysIn_.clear(); }

    /// The option's entry, or null.
    static const OptionInfo* findOption(uint8_t option);
    static size_t optionCount();

  private:
    struct ArrayIn {
        uint8_t expected = 0;
        Bytes data;
    };
    void factoryDefaults(bool withName);
    void call(uint8_t option, ModuleContext& ctx);
    void sendArray(const Bytes& p, const Bytes& data, ModuleContext& ctx);
    void receiveArray(const Bytes& p, ModuleContext& ctx);

    const ModuleConfig& config_;
    std::map<uint8_t, uint32_t> values_;
    Bytes name_;
    Bytes powerConfig_;
    std::map<uint8_t, ArrayIn> arraysIn_;
};

/// The option byte of a reply to a request with option byte `requestOption`.
uint8_t replyOption(uint8_t requestOption);
/// The error reply [cmd, option, 0x80 | index, code] to UEI request `p`.
Bytes ueiErrorReply(const Bytes& p, uint8_t code);

}  // namespace hxsim
