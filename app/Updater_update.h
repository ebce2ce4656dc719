#pragma once
/// The firmware step of an update, shared by the update flow and the i.MX recovery.

#include <string>

#include "common/Module.h"
#include "common/vError.h"
#include "report/UpdaterDisplayInterface.h"
#include "updater/BirdFile.h"

/// Sends the bird file's firmware blocks to the module's running loader (prepare, chunks, checksum,
/// write; each block up to 5 attempts) and reboots it. Its error, with *trail saying where it failed.
vErr _transfer_firmware(UpdaterDisplayInterface& display, Veltrane::Helixport::Module& module, BirdFile& bird,
                        bool routed, std::string& trail);
