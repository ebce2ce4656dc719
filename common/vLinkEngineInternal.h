#pragma once
/// Internals of the link engine shared by its C API (vLink.cpp) and the engine itself
/// (vLinkEngine.cpp): the reader and writer threads' lifecycle, status waits and the trace.
/// The lock order is that of vLinkManagerInternal.h.

#include <atomic>
#include <chrono>

#include "common/vLinkManagerInternal.h"

namespace helixport::link {

constexpr uint32_t kStartWaitMS = 2000;   // threads up and running
constexpr uint32_t kSyncWaitMS = 2000;    // module answers the probes
constexpr uint32_t kWriterWaitMS = 1000;  // one writer round; a stop also wakes it at once
constexpr uint32_t kIOErrorRetryMS = 100;
constexpr int kResetAttempts = 20;

/// Serialises link creation, so that a second creator never finds a half-made link of the same module.
extern Mutex sCreateMutex;
/// Where trace lines go; none by default.
extern std::atomic<vLinkTraceFunction> sTraceFunction;
/// Formats one trace line and hands it to the trace function, when there is one.
void sTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The record of a registered entry, or nullptr when it has none or it is not a link record.
LinkRecord* sRecord(const EntryRef& entry);
/// The link of id, holding its entry in holder; nullptr for an unknown id.
LinkRecord* sGetLink(uint32_t id, EntryRef& holder);

/// Sets the status and wakes every waiter.
void sSetStatus(LinkRecord* link, int status);

/// Waits until done() holds or msTimeout passes; true when it holds. Woken by every state change.
template <typename Done>
bool sAwaitState(LinkRecord* link, uint32_t msTimeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
    MutexLock lock(link->stateMutex);
    while (!done()) {
        if (lock.waitUntil(link->stateChanged, deadline) == std::cv_status::timeout) return done();
    }
    return true;
}

/// Sends a copy of p: written at once when nothing queued earlier is still unwritten, else queued for
/// the writer thread. The result is that of queueing (a write error is only traced, as the writer does).
vErr sQueueOutgoing(LinkRecord* link, const vPacket* p);
/// Sends the route-switch packet (on or off).
vErr sForceRoute(LinkRecord* link, uint8_t on);

/// Gives the record a fresh state around stream (owned from here on; may be null).
void sResetRecord(LinkRecord* link, uint32_t id, vStream* stream);
/// Starts the reader and writer threads and waits for them and for the sync.
vErr sStartLocked(uint32_t id, LinkRecord* link) REQUIRES(link->lifecycle);
/// Stops and joins both threads.
vErr sStopLocked(LinkRecord* link) REQUIRES(link->lifecycle);
/// Destroys both FIFOs; the result is that of destroying the outgoing one (vErrNone without one).
vErr sDestroyFifos(LinkRecord* link);
/// Tears down a link that has no users left. The entry is already out of the registry.
vErr sTeardown(const EntryRef& entry);
/// Registers and initialises a link around stream (owned from here on); nullptr when that fails.
EntryRef sRegister(uint32_t identifier, uint32_t port, uint32_t clientIndex, int type, vStream* stream);
/// Undoes a creation that failed after sRegister.
uint32_t sAbandon(const EntryRef& entry, const char* why);
/// Opens a new stream for a link of this entry's kind; vErrParam for kinds that cannot be reopened.
vErr sOpenStream(const LinkEntry& entry, vStream** stream);

}  // namespace helixport::link
