#pragma once
/// The store's history: one JSON line per download, update and recovery, appended atomically to
/// "history.jsonl" in the store root and rotated to "history.jsonl.1" before it outgrows its bound.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/// One download, update or recovery.
struct HistoryEntry {
    std::string time;        ///< UTC, "2026-12-13T08:00:00Z"
    std::string action;      ///< "download", "update" or "recovery"
    uint32_t serial = 0;     ///< the module (0: not known)
    uint32_t fromBuild = 0;  ///< the build it ran before (0: not known or not applicable)
    uint32_t toBuild = 0;    ///< the build fetched or written (0: not known)
    std::string transport;   ///< "http", "USB", "TCP", "router D272031D", "serial /dev/ttyUSB0"
    bool ok = false;
    double seconds = 0;
    std::string error;  ///< what went wrong; empty on success
};

namespace UpdateHistory {

inline constexpr const char* kFileName = "history.jsonl";
/// The history file is rotated before a line would take it past this many bytes.
inline constexpr size_t kMaxBytes = 256u << 10;

/// The current UTC time as HistoryEntry::time.
std::string Now();
/// entry as one line of JSON, without the newline.
std::string Line(const HistoryEntry& entry);
/// Appends entry to the history in storeRoot with one write under an exclusive lock, rotating
/// first when the file would pass maxBytes. False (with *problem) when it could not be written.
bool Append(const std::string& storeRoot, const HistoryEntry& entry, std::string* problem = nullptr,
            size_t maxBytes = kMaxBytes);
/// The last (at most) count entries for serial, oldest first, from the rotated file and the current
/// one. Lines that do not parse are passed over.
std::vector<HistoryEntry> Read(const std::string& storeRoot, uint32_t serial, size_t count);

}  // namespace UpdateHistory
