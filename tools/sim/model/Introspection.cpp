/*
 * Answers introspection requests by their second byte: FF returns the running build, 1 checks
 * whether a system-entity option exists and allows the access named in the flags, and 4, 5 and 6
 * report class, instance and option counts for a command class. Each answer goes back through
 * `ctx`. The loader reports fewer classes and options than the firmware. Any other byte or length
 * is answered with the op byte plus 0x80 and an invalid-option code.
 */
#include "tools/sim/model/Introspection.h"

#include "common/vError.h"
#include "tools/sim/model/ModuleContext.h"
#include "tools/sim/model/SystemEntity.h"

namespace hxsim {

void introspect(const Bytes& p, uint32_t build, ModuleContext& ctx) {
    const uint8_t op = p[1];
    const bool loader = ctx.inLoader();
    // System and upgrade each have one instance in both modes, while I2C and slot exist only in
    // the firmware; every other class reports zero.
    auto classCount = [&](uint8_t cmd) -> uint8_t {
        if (cmd == kCmdSystem || cmd == kCmdUpgrade) return 1;
        if (!loader && (cmd == kCmdI2C || cmd == kCmdSlot)) return 1;
        return 0;
    };
    if (op == 0xFF && p.size() == 2) {
        Bytes r{kCmdIntrospect, 0xFF};
        putBE32(r, build);
        // The ShortBuild fault removes the two high bytes of the big-endian build. Example: build
        // 0x00010203 gives the reply 73 FF 02 03.
        if (ctx.fault(FaultKind::ShortBuild)) r.erase(r.begin() + 2, r.begin() + 4);
        return ctx.reply(r);
    }
    if (op == 1 && p.size() == 6) {
        const uint8_t cmd = p[2], option = p[3], index = p[4], flags = p[5];
        vErr code = vErrNone;
        if (cmd != kCmdSystem) {
            code = vErrInvalidEntity;
        } else if (index != 0) {
            code = vErrIndexRange;
        } else if (const OptionInfo* o = SystemEntity::findOption(option & 0x3F);
                   !o || (loader && !o->loader)) {
            code = vErrInvalidOption;
        } else if (!(o->access & kBytes) && (((flags & 0x40) && !(o->access & kGet)) ||
                                             ((flags & 0x80) && !(o->access & (kSet | kCall))))) {
            code = vErrPermission;
        }
        return ctx.reply({kCmdIntrospect, 1, cmd, option, index, uint8_t(code)});
    }
    if (op == 4 && p.size() == 3) return ctx.reply({kCmdIntrospect, 4, p[2], classCount(p[2])});
    if (op == 5 && p.size() == 4) {
        uint8_t n = 0;
        // Only instance 0 of an existing class has options. The system entity reports its table
        // size; other classes report 1.
        if (classCount(p[2]) && p[3] == 0) n = p[2] == kCmdSystem ? uint8_t(SystemEntity::optionCount()) : 1;
        // The upgrade command's instance 0 reports 7 options, which overrides the 1 set just
        // above.
        if (p[2] == kCmdUpgrade && p[3] == 0) n = 7;
        return ctx.reply({kCmdIntrospect, 5, p[2], p[3], n});
    }
    if (op == 6 && p.size() == 4)
        return ctx.reply({kCmdIntrospect, 6, p[2], p[3], uint8_t(classCount(p[2]) ? 1 : 0)});
    ctx.reply({kCmdIntrospect, uint8_t(op | 0x80), uint8_t(vErrInvalidOption)});
}

}  // namespace hxsim
