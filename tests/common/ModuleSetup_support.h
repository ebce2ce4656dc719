#pragma once
// Module settings that several end-to-end tests share.

#include "common/Module.h"

namespace linktest {

/// Opens `m` without the link-server path and its fallback (as the updater opens every module).
inline vErr disableEther(Veltrane::Helixport::Module& m) {
    Veltrane::Helixport::vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return m.setConfig(config);
}

}  // namespace linktest
