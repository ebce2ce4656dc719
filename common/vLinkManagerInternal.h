#pragma once
/// Internals of the link engine: the process-wide registry of links (vLinkRegistry.cpp) and the link
/// record that the reader and writer threads share (vLinkEngine.cpp runs them; vLinkEngineInternal.h
/// declares what the C API in vLink.cpp calls). Only the link library's own files and the engine's
/// tests include this.
///
/// Lock order (never the reverse): create mutex -> a link's lifecycle mutex -> the registry mutex, a
/// link's state mutex, its user filter mutex (which may take a FIFO mutex inside), its log mutex.
/// A link's stream write mutex -> its log mutex; its write mutex is taken alone or before a FIFO mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/packetfifo.h"
#include "common/vLink.h"
#include "common/vPacketDebug.h"
#include "common/vStream.h"
#include "common/vSync.h"
#include "common/vThreadSafety.h"

namespace helixport::link {

constexpr uint16_t kLinkMarker = 0xCEED;
/// Identifier of a link made around a caller's stream.
constexpr uint32_t kStreamIdentifier = 0xFFFFFFFFu;

/// One link: its stream, FIFOs, threads and the state they share.
struct LinkRecord {
    uint16_t marker = 0;
    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<int> status{linkStatusInvalid};
    std::atomic<uint64_t> inFifo{0};
    std::atomic<uint64_t> outFifo{0};

    /// Serialises start, stop, sync, reset and teardown of this link. Held while threads are joined;
    /// the threads never take it.
    Mutex lifecycle;
    /// Read by the reader thread; written to under streamWriteMutex; replaced only under lifecycle
    /// with the threads stopped and direct writes off.
    vStream* stream = nullptr;
    /// Decides who writes a packet, and is only ever held for that decision, never across a write: a
    /// caller's packet is written at once on its own thread when nothing queued before it is still
    /// unwritten and no other direct write is under way (this saves the hop through the writer thread
    /// on the request path); otherwise it is queued and the writer thread writes it in order. The
    /// reader thread never writes: its heartbeat replies and sync probes are always queued, so that a
    /// peer that stops reading can never stop the reading of replies that have arrived.
    Mutex writeMutex;
    bool directWrites GUARDED_BY(writeMutex) = false;
    bool directBusy GUARDED_BY(writeMutex) = false;     ///< a caller is writing directly
    uint32_t pendingWrites GUARDED_BY(writeMutex) = 0;  ///< queued and not yet written
    /// Held for each write to the stream (a caller's direct write or the writer thread's). Never
    /// taken with writeMutex held.
    Mutex streamWriteMutex;
    vPacket* assembly = nullptr;  ///< reader thread only
    vSync sync{};                 ///< reader thread only
    std::thread reader GUARDED_BY(lifecycle);
    std::thread writer GUARDED_BY(lifecycle);
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> writerStarted{false};

    std::atomic<uint32_t> heartbeatState{0};
    std::atomic<vLinkHeartbeatFunction> heartbeatNotify{nullptr};

    /// Wakes waiters for a status change, a started flag or the running flag being cleared.
    Mutex stateMutex;
    std::condition_variable stateChanged;

    Mutex logMutex;
    vPacketLog* log GUARDED_BY(logMutex) = nullptr;
    uint32_t logSize GUARDED_BY(logMutex) = 0;
    bool logEnabled GUARDED_BY(logMutex) = false;

    Mutex userFilterMutex;
    vPacketFilter userFilter GUARDED_BY(userFilterMutex) = nullptr;
    void* userFilterRef GUARDED_BY(userFilterMutex) = nullptr;
};

/// Guards the registry's list, its next id and every entry's use count.
extern Mutex registryMutex;

/// A registry entry. Lookups hand out shared references, so an entry being torn down by one thread
/// stays valid memory for another that still holds it.
struct LinkEntry {
    uint32_t id = 0;
    uint32_t parentId = 0;   ///< USB link behind a client link made by the server path
    void* server = nullptr;  ///< link server sharing this USB link (broker builds only)
    uint32_t identifier = 0;
    uint32_t port = 0;
    uint32_t clientIndex = 0;
    int type = 0;  ///< linkType; 0 for a link around a caller's stream
    int16_t useCount GUARDED_BY(registryMutex) = 0;
    std::unique_ptr<LinkRecord> record;
};

using EntryRef = std::shared_ptr<LinkEntry>;

/// Registers a new entry with a fresh id and an empty record, at the head of the list.
EntryRef sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, int type);
EntryRef sLookupEntryByID(uint32_t id);
EntryRef sLookupEntryByIdentifier(uint32_t identifier);
EntryRef sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex);
/// Looks up by identifier and, when found, adds one use under the same lock, so that a link that its
/// last user is destroying is never handed out. With `shared`, an entry that a link server holds is
/// not taken: the result is nullptr and *shared is set.
EntryRef sReuseEntryByIdentifier(uint32_t identifier, bool* shared = nullptr);
/// The same by link id.
EntryRef sReuseEntryByID(uint32_t id);
/// The same for the first entry that match accepts (called with the registry mutex held: it must not
/// take it again).
EntryRef sReuseEntryMatching(const std::function<bool(const LinkEntry&)>& match, bool* shared);
/// Unlinks an entry from the registry; false when it was not registered.
bool sExtractEntry(uint32_t id);
/// Adds delta to the use count; returns the new count.
int16_t sChangeUseCount(const EntryRef& entry, int16_t delta);
/// Drops one use. When that was the last, the entry leaves the registry under the same lock (so no
/// creator reuses a link that is going away) and the result is true: the caller tears it down.
bool sReleaseUse(const EntryRef& entry);
/// Number of registered entries (for tests).
size_t sRegisteredCount();

}  // namespace helixport::link
