#pragma once
/// Console printers of the results that commands produce: fingerprints, device lists, build lists
/// and tokens. All lines go to the display at the information level.

#include <stdint.h>

#include <string>

#include "app/Updater.h"
#include "report/UpdaterDisplayInterface.h"
#include "updater/UpdateHistory.h"

/// "[ %08X %08X %08X %08X ]" with the words in index order.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fp);
/// The discovered devices, titled with the transport searched.
void _display_device_list(UpdaterDisplayInterface& display, const DeviceList& list, linkType type);
/// A device's builds, newest version first; control characters in their texts shown as '?'.
void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial);
/// The device's last downloads, updates and recoveries, oldest first; nothing when there are none.
void _display_history(UpdaterDisplayInterface& display, const std::vector<HistoryEntry>& entries,
                      uint32_t serial);
/// The token whole, whatever its length (control characters shown as '?').
void _display_jwt(UpdaterDisplayInterface& display, const std::string& jwt);
