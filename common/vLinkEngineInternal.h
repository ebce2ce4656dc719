#pragma once
/// The link engine's side that the C API (vLink.cpp) and the transports' link code build on: the
/// reader and writer threads' lifecycle, status waits, sending and the trace. The engine itself is
/// vLinkEngine.cpp; the registry and the link record are in vLinkManagerInternal.h, whose lock order
/// holds here too. Only the link library's own files and its tests include this.

#include <atomic>
#include <chrono>

#include "common/vLinkManagerInternal.h"

namespace helixport::link {

/// Where trace lines go; none by default.
extern std::atomic<vLinkTraceFunction> sTraceFunction;
/// Formats one trace line (at most 255 characters) and hands it to the trace function, when there is one.
void sTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The record of a registered entry; nullptr when it has none or it holds no initialised link.
LinkRecord* sRecord(const EntryRef& entry);
/// The link of id, its entry held in holder while the caller uses the link; nullptr for an unknown id.
LinkRecord* sGetLink(uint32_t id, EntryRef& holder);

/// Sets the status and wakes every waiter.
void sSetStatus(LinkRecord* link, int status) EXCLUDES(link->stateMutex);

/// Waits until done() holds or msTimeout passes; true when it holds. Woken by every state change
/// (status, started flags, the running flag being cleared); done() runs with stateMutex held.
template <typename Done>
bool sAwaitState(LinkRecord* link, uint32_t msTimeout, Done done) EXCLUDES(link->stateMutex) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
    MutexLock lock(link->stateMutex);
    while (!done()) {
        if (lock.waitUntil(link->stateChanged, deadline) == std::cv_status::timeout) return done();
    }
    return true;
}

/// Who sends a packet: a caller of the C API, or the reader thread (whose packets always go through
/// the writer thread).
enum class WriteBy { Caller, Writer };

/// Sends a copy of p. A caller's packet is written at once when nothing queued earlier is still
/// unwritten and no other direct write is under way; everything else is queued for the writer thread.
/// vErrParam for an invalid packet, else the result of queueing (vErrNone after a direct write: a
/// write error is only traced, as the writer does).
vErr sQueueOutgoing(LinkRecord* link, const vPacket* p, WriteBy by = WriteBy::Caller)
    EXCLUDES(link->writeMutex, link->streamWriteMutex);
/// Sends the route-switch packet [0xAF, 0x01, on]. vErrMemory, or sQueueOutgoing's result.
vErr sForceRoute(LinkRecord* link, uint8_t on) EXCLUDES(link->writeMutex, link->streamWriteMutex);

/// Gives the record a fresh state around stream (owned from here on; null makes a link with status
/// invalid, no FIFOs and threads that idle until stopped).
void sResetRecord(LinkRecord* link, uint32_t id, vStream* stream);
/// Starts the reader and writer threads, waits 2 s for them and the first sync, and turns the route
/// on. vErrNone when already running; vErrResource (no thread), vErrConnection (no stream),
/// vErrIndexRange (not up in time), or the route packet's result.
vErr sStartLocked(uint32_t id, LinkRecord* link) REQUIRES(link->lifecycle);
/// Turns the route off and stops and joins both threads (the writer sends what is queued first).
/// vErrUnknown when a thread cannot be joined, else the route packet's result.
vErr sStopLocked(LinkRecord* link) REQUIRES(link->lifecycle);
/// Destroys both FIFOs; the result is that of destroying the outgoing one (vErrNone without one).
vErr sDestroyFifos(LinkRecord* link);
/// Tears down a link that has no users left (its parent link loses one use). The entry is already out
/// of the registry. vErrUnknown without a record, else sDestroyFifos's result.
vErr sTeardown(const EntryRef& entry);

// ---- creation (vLink.cpp; the broker's client and server paths in vLinkBroker.cpp use them too) ----

/// Serialises link creation, so that a second creator never finds a half-made link of the same module.
extern Mutex sCreateMutex;
/// Registers and initialises a link around stream (owned from here on); nullptr when that fails.
EntryRef sRegister(uint32_t identifier, uint32_t port, uint32_t clientIndex, int type, vStream* stream);
/// Undoes a creation that failed after sRegister; 0.
uint32_t sAbandon(const EntryRef& entry, const char* why);

}  // namespace helixport::link
