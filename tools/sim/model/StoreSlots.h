#pragma once
/// The module's store slots (command 4): two stores of slots (internal flash, RAM), read and written
/// through up to four open handles. The firmware serves them; the loader answers with a mode error.

#include <stdint.h>

#include <map>
#include <utility>

#include "tools/sim/core/Bytes.h"

namespace hxsim {

class ModuleContext;

class StoreSlots {
  public:
    /// Answers the slot request `p` (at least 3 bytes) through `ctx`.
    void handle(const Bytes& p, ModuleContext& ctx);
    /// Closes every handle without keeping what was written (the link dropped).
    void closeHandles() { handles_.clear(); }

  private:
    struct Handle {
        uint8_t store, slot, mode;
        size_t pos = 0;
        Bytes data;
    };
    std::map<std::pair<uint8_t, uint8_t>, Bytes> slots_;
    std::map<uint8_t, Handle> handles_;
    uint8_t nextHandle_ = 1;
};

}  // namespace hxsim
