/*
 * Keeps slot contents in `slots_`, keyed by (store, slot), and open handles in `handles_`, keyed
 * by a handle byte. Opening for read copies the slot into the handle, and opening for write starts
 * an empty buffer. Reads and writes then move at most 25 bytes per request. Closing a write handle
 * replaces the slot with its buffer. Error replies carry the op with 0x80 set, and the loader gets
 * a mode error for every request.
 */
#include "tools/sim/model/StoreSlots.h"

#include <algorithm>
#include <iterator>

#include "common/vError.h"
#include "tools/sim/model/ModuleContext.h"

namespace hxsim {

namespace {

struct Store {
    uint8_t slots;
    uint16_t capacity;
};
// The request's store byte indexes this table. Each entry gives the number of slots and the
// per-slot byte capacity.
const Store kStores[] = {{12, 4096}, {4, 1024}};  // store 0 internal, store 1 RAM

constexpr uint8_t kSlotCapacity = 1, kSlotSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7,
                  kClose = 8;
constexpr size_t kMaxChunk = 25;
constexpr size_t kMaxHandles = 4;

}  // namespace

void StoreSlots::handle(const Bytes& p, ModuleContext& ctx) {
    const uint8_t op = p[1];
    // Handle-based ops (read, write, close) echo only the handle byte. Slot-based ops echo store
    // and slot, using 0 when the request is too short to carry a slot byte.
    auto slotError = [&](vErr code) {
        if (op == kRead || op == kWrite || op == kClose)
            return ctx.reply({kCmdSlot, uint8_t(op | 0x80), p[2], uint8_t(code)});
        ctx.reply({kCmdSlot, uint8_t(op | 0x80), p[2], p.size() > 3 ? p[3] : uint8_t(0), uint8_t(code)});
    };
    if (ctx.inLoader()) return slotError(vErrMode);
    if (op == kSlotCapacity || op == kSlotSize || op == kOpenRead || op == kOpenWrite) {
        if (p.size() != 4) return slotError(vErrParam);
        const uint8_t store = p[2], slot = p[3];
        if (store >= std::size(kStores) || slot >= kStores[store].slots) return slotError(vErrIndexRange);
        // `operator[]` creates an empty slot on first use, so the size of a slot that was never
        // written is 0.
        Bytes& content = slots_[{store, slot}];
        if (op == kSlotCapacity || op == kSlotSize) {
            Bytes r{kCmdSlot, op, store, slot};
            putBE16(r, op == kSlotCapacity ? kStores[store].capacity : uint32_t(content.size()));
            return ctx.reply(r);
        }
        // A slot may have only one open handle at a time, whatever its mode.
        for (const auto& [h, open] : handles_)
            if (open.store == store && open.slot == slot) return slotError(vErrBusy);
        if (handles_.size() >= kMaxHandles) return slotError(vErrResource);
        while (handles_.count(nextHandle_) || nextHandle_ == 0 || nextHandle_ == 255) nextHandle_++;
        // A read handle takes a copy of the slot, so a later close of a write handle does not
        // change what it reads.
        handles_[nextHandle_] = Handle{store, slot, op, 0, op == kOpenRead ? content : Bytes()};
        ctx.reply({kCmdSlot, op, store, slot, nextHandle_});
        nextHandle_++;
        return;
    }
    if (op != kRead && op != kWrite && op != kClose) return slotError(vErrInvalidOption);
    auto it = handles_.find(p[2]);
    if (it == handles_.end()) return slotError(vErrParam);
    Handle& h = it->second;
    if (op == kRead) {
        if (h.mode != kOpenRead) return slotError(vErrMode);
        // A read returns the remainder, up to 25 bytes. Example: 60 stored bytes come back as 25,
        // 25 and 10, and after that every read returns no data.
        size_t k = std::min(kMaxChunk, h.data.size() - h.pos);
        Bytes r{kCmdSlot, kRead, p[2]};
        r.reserve(r.size() + k);  // (also keeps GCC 12's bounds warning quiet about the insert)
        r.insert(r.end(), h.data.begin() + h.pos, h.data.begin() + h.pos + k);
        h.pos += k;
        return ctx.reply(r);
    }
    if (op == kWrite) {
        if (h.mode != kOpenWrite) return slotError(vErrMode);
        size_t k = p.size() - 3;
        if (k > kMaxChunk) return slotError(vErrParam);
        // The limit covers everything written through this handle, including this chunk. Example:
        // in the RAM store, 1020 written bytes plus a 5-byte chunk is rejected.
        if (h.data.size() + k > kStores[h.store].capacity) return slotError(vErrSize);
        uint8_t sum = 0;
        // The reply carries the modulo-256 sum of the chunk's bytes.
        for (size_t i = 3; i < p.size(); ++i) sum = uint8_t(sum + p[i]);
        h.data.insert(h.data.end(), p.begin() + 3, p.end());
        return ctx.reply({kCmdSlot, kWrite, p[2], sum});
    }
    // Closing a read handle only frees it.
    if (h.mode == kOpenWrite) slots_[{h.store, h.slot}] = h.data;  // written data becomes the slot on close
    handles_.erase(it);
    ctx.reply({kCmdSlot, kClose, p[2], 0});
}

}  // namespace hxsim
