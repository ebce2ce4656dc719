#pragma once
/// The module's introspection command (73): the build query [49 FF], and what the module says about
/// its command classes, their instances and the system entity's options.

#include <stdint.h>

#include "tools/sim/core/Bytes.h"

namespace hxsim {

class ModuleContext;

/// Answers the introspection request `p` (at least 2 bytes) of a module running `build`.
void introspect(const Bytes& p, uint32_t build, ModuleContext& ctx);

}  // namespace hxsim
