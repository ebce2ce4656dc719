/*
 * Serves the upgrade command. `handle` picks the operation from `p[1]`, and `ctx.countRequest` can
 * swallow a request before it is served. In the firmware, PREPARE points into a RAM window for the
 * loader and DATA copies bytes there. In the loader, PREPARE sets a flash address, DATA stages up
 * to `blockSize_` bytes, and WRITE commits that block to `flash_` and moves the address on. Every
 * accepted data byte goes into `runningSum_`, which SUM reports and clears. Faults from `ctx` act
 * on the n-th request, counted by counters that `resetTransfer` leaves alone.
 */
#include "tools/sim/model/UpgradeCommand.h"

#include <algorithm>

#include "common/vError.h"
#include "tools/sim/FirmwareImage.h"
#include "tools/sim/model/FlashModel.h"
#include "tools/sim/model/ModuleContext.h"

namespace hxsim {

// Only the transfer flags, staged block and sum are cleared. `writeAddress_`, `ramPointer_` and
// the contents of `ram_` are kept, so data is taken again only after a new PREPARE sets them.
void UpgradeCommand::resetTransfer() {
    prepared_ = false;
    staged_.clear();
    runningSum_ = 0;
}

// Reply layout: [cmd, STATUS, code], then the sum as 4 big-endian bytes if asked, then
// `blockSize_` as 2 big-endian bytes. Example: a successful PREPARE with block size 256 replies
// [cmd, 7, 0, 01, 00].
void UpgradeCommand::status(ModuleContext& ctx, uint8_t code, bool withSum, uint32_t sum, bool withBlock) {
    Bytes r{kCmdUpgrade, kUpStatus, code};
    if (withSum) putBE32(r, sum);
    if (withBlock) putBE16(r, blockSize_);
    ctx.reply(r);
}

void UpgradeCommand::handle(const Bytes& p, ModuleContext& ctx) {
    // Every operation except LOAD clears the flag, so a started loader keeps announcing itself
    // until the host sends something else.
    if (p[1] != kUpLoad) announceLoad_ = false;  // the host has seen the loader
    switch (p[1]) {
        case kUpInit: {
            if (!ctx.countRequest("init")) return;
            resetTransfer();
            Bytes r{kCmdUpgrade, kUpInit};
            // INIT's reply carries the loader load address as 4 big-endian bytes.
            putBE32(r, hxfw::kLoaderLoadAddress);
            return ctx.reply(r);
        }
        case kUpPrepare:
            if (ctx.countRequest("prepare")) prepare(p, ctx);
            return;
        case kUpData:
            if (ctx.countRequest("data")) data(p, ctx);
            return;
        case kUpSum: {
            if (!ctx.countRequest("sum")) return;
            // `sumCount_` counts every SUM since construction. A BadSum fault with n = 2 adds 1 to
            // the second SUM reply only.
            ++sumCount_;
            uint32_t sum = runningSum_;
            // Clearing here makes each SUM cover only the bytes accepted since the previous SUM,
            // INIT or PREPARE.
            runningSum_ = 0;
            if (const Fault* f = ctx.fault(FaultKind::BadSum); f && f->n == sumCount_) {
                ctx.record("fault", "bad sum #" + std::to_string(sumCount_));
                sum += 1;
            }
            return status(ctx, 0, true, sum);
        }
        case kUpWrite:
            if (ctx.countRequest("write")) write(p, ctx);
            return;
        case kUpLoad: {
            const bool never = ctx.fault(FaultKind::NoReturnLoad) != nullptr;
            // With LoadReply the module answers [cmd, LOAD, 0] before restarting, and passes
            // `f->n` to the restart, raised to 1 when it is 0. Without this fault LOAD gets no
            // reply here and the restart gets 0.
            if (const Fault* f = ctx.fault(FaultKind::LoadReply)) {
                ctx.reply({kCmdUpgrade, kUpLoad, 0});
                return ctx.restart(true, "load", never, std::max<uint32_t>(f->n, 1));
            }
            return ctx.restart(true, "load", never, 0);
        }
        case kUpReboot:
            return ctx.restart(false, "reboot", ctx.fault(FaultKind::NoReturnReboot) != nullptr, 0);
        default:
            return;
    }
}

void UpgradeCommand::prepare(const Bytes& p, ModuleContext& ctx) {
    ++prepareCount_;
    // A RefusePrepare fault with n = 0 refuses every PREPARE; otherwise it refuses only the n-th
    // one.
    if (const Fault* f = ctx.fault(FaultKind::RefusePrepare); f && (f->n == 0 || f->n == prepareCount_)) {
        ctx.record("fault", "refuse prepare #" + std::to_string(prepareCount_));
        return status(ctx, uint8_t(vErrMode));
    }
    // A PREPARE is 7 bytes: cmd, op, a flags byte (`p[2]`), and a big-endian address in `p[3..6]`.
    if (p.size() != 7) return status(ctx, uint8_t(vErrParam));
    const uint32_t address = getBE32(&p[3]);
    // The reset comes before the range checks, so a PREPARE rejected for range still ends the
    // previous transfer.
    resetTransfer();
    if (ctx.inLoader()) {
        if (!flash_.contains(address, 1)) return status(ctx, uint8_t(vErrRange));
        writeAddress_ = address;
    } else {
        // The lower bound is checked first so the subtraction cannot wrap. The RAM is zero-filled
        // only the first time; later PREPAREs keep what was loaded.
        if (address < hxfw::kLoaderLoadAddress || address - hxfw::kLoaderLoadAddress >= hxfw::kLoaderRamSize)
            return status(ctx, uint8_t(vErrRange));
        ramPointer_ = address - hxfw::kLoaderLoadAddress;
        if (ram_.size() < hxfw::kLoaderRamSize) ram_.assign(hxfw::kLoaderRamSize, 0);
    }
    prepared_ = true;
    ctx.record("prepare", "flags " + std::to_string(p[2]) + " address " + hex8(address));
    status(ctx, 0, false, 0, true);
}

void UpgradeCommand::data(const Bytes& p, ModuleContext& ctx) {
    ++dataCount_;
    const size_t n = p.size() - 2;
    const bool loader = ctx.inLoader();
    if (loader) {
        ++loaderDataCount_;
        if (const Fault* f = ctx.fault(FaultKind::DropLink); f && f->n == loaderDataCount_) {
            ctx.record("fault", "drop link at firmware DATA #" + std::to_string(loaderDataCount_));
            return ctx.dropLink();
        }
    }
    if (const Fault* f = ctx.fault(FaultKind::ShortData); f && f->n == dataCount_ && n > 0) {
        ctx.record("fault", "short DATA count #" + std::to_string(dataCount_));
        return ctx.reply({kCmdUpgrade, kUpData, uint8_t(n - 1)});
    }
    // DATA takes 1 to 26 bytes, and only after a PREPARE. In the loader the block may not grow
    // past `blockSize_`: with 256 and 250 already staged, at most 6 more bytes fit. A rejected
    // DATA stores nothing and replies with a count of 0.
    bool fits = prepared_ && n >= 1 && n <= 26;
    if (fits && loader) fits = staged_.size() + n <= blockSize_;
    if (fits && !loader) fits = ramPointer_ + n <= hxfw::kLoaderRamSize;
    if (!fits) return ctx.reply({kCmdUpgrade, kUpData, 0});
    for (size_t i = 2; i < p.size(); ++i) {
        runningSum_ += p[i];
        if (loader) {
            staged_.push_back(p[i]);
        } else {
            ram_[ramPointer_++] = p[i];
        }
    }
    ctx.reply({kCmdUpgrade, kUpData, uint8_t(n)});
}

void UpgradeCommand::write(const Bytes& p, ModuleContext& ctx) {
    if (!ctx.inLoader()) return status(ctx, uint8_t(vErrMode));
    if (!prepared_) return status(ctx, uint8_t(vErrNotReady));
    if (p.size() != 4) return status(ctx, uint8_t(vErrParam));
    // The length is big-endian in `p[2..3]` and must equal the staged size exactly. For example,
    // 20 staged bytes need 00 14.
    const uint32_t length = uint32_t(p[2]) << 8 | p[3];
    if (length != staged_.size()) return status(ctx, uint8_t(vErrSize));
    if (!flash_.write(writeAddress_, staged_)) return status(ctx, uint8_t(vErrRange));
    ctx.record("write", hex8(writeAddress_) + " " + std::to_string(length));
    // `prepared_` stays set and the address moves on, so the next block lands right after this one
    // without a new PREPARE.
    writeAddress_ += length;
    staged_.clear();
    status(ctx, 0);
}

}  // namespace hxsim
