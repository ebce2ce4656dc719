// The link engine: the reader and writer threads, status and waiting, the packet log, writing, and
// each link's lifecycle (start, stop, teardown).

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "common/vLinkEngineInternal.h"
#include "common/vProtocol.h"

#ifdef HELIXPORT_HAVE_BROKER
#include "common/vServer.h"
#endif

namespace helixport::link {

std::atomic<vLinkTraceFunction> sTraceFunction{nullptr};

void sTrace(const char* format, ...) {
    vLinkTraceFunction trace = sTraceFunction.load();
    if (trace == nullptr) return;
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    trace(line);
}

namespace {

constexpr uint32_t kStartWaitMS = 2000;   // threads up and running
constexpr uint32_t kWriterWaitMS = 1000;  // one writer round; a stop also wakes it at once
constexpr uint32_t kIOErrorRetryMS = 100;

}  // namespace

LinkRecord* sRecord(const EntryRef& entry) {
    return entry && entry->record && entry->record->marker == kLinkMarker ? entry->record.get() : nullptr;
}

LinkRecord* sGetLink(uint32_t id, EntryRef& holder) {
    holder = sLookupEntryByID(id);
    return sRecord(holder);
}

// ---- status and waiting ----

void sSetStatus(LinkRecord* link, int status) {
    {
        MutexLock lock(link->stateMutex);
        link->status.store(status);
    }
    link->stateChanged.notify_all();
}

namespace {

void sNotifyState(LinkRecord* link) {
    { MutexLock lock(link->stateMutex); }
    link->stateChanged.notify_all();
}

/// Idles a link thread that has nothing to work on until the link is stopped.
void sIdleUntilStopped(LinkRecord* link) {
    MutexLock lock(link->stateMutex);
    while (link->running.load()) {
        lock.waitUntil(link->stateChanged, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
}

// ---- packet log ----

/// The frame of p on the wire: [address, data size, data...]; returns its length.
uint32_t sFrame(const vPacket* p, uint8_t* frame) {
    frame[0] = p->address;
    frame[1] = p->dataSize;
    memcpy(frame + 2, p->data, p->dataSize);
    return 2u + p->dataSize;
}

void sLogFrame(LinkRecord* link, uint8_t direction, const uint8_t* frame, uint32_t length) {
    MutexLock lock(link->logMutex);
    if (link->log != nullptr) vPacketLog_Put(link->log, direction, length, frame);
}

void sLogPacket(LinkRecord* link, uint8_t direction, const vPacket* p) {
    MutexLock lock(link->logMutex);
    if (link->log == nullptr) return;
    uint8_t frame[2 + vPACKET_MAX_DATA];
    const uint32_t length = sFrame(p, frame);
    vPacketLog_Put(link->log, direction, length, frame);
}

// ---- writing ----

/// Writes one frame to the stream; false when the write failed (only traced, as the protocol has no
/// answer to a lost packet other than the peer's time-out).
bool sWriteFrame(LinkRecord* link, const vPacket* p) EXCLUDES(link->writeMutex) {
    uint8_t frame[2 + vPACKET_MAX_DATA];
    const uint32_t length = sFrame(p, frame);
    MutexLock lock(link->streamWriteMutex);
    // Logged before the write, so that a reply is never logged ahead of its request.
    sLogFrame(link, vLINK_LOG_OUTGOING, frame, length);
    const vErr err = vStream_Write(link->stream, frame, length);
    if (err != vErrNone) sTrace("vLink %u: write failed: %s\n", link->id, vError_GetErrorText(err));
    return err == vErrNone;
}

}  // namespace

vErr sQueueOutgoing(LinkRecord* link, const vPacket* p, WriteBy by) {
    if (!vVALIDPACKET(p)) return vErrParam;
    {
        MutexLock lock(link->writeMutex);
        if (by == WriteBy::Writer || !link->directWrites || link->pendingWrites != 0 || link->directBusy) {
            const vErr err = vPacketFifo_Put(link->outFifo.load(), p);
            if (err == vErrNone) link->pendingWrites++;
            return err;
        }
        link->directBusy = true;
    }
    sWriteFrame(link, p);
    MutexLock lock(link->writeMutex);
    link->directBusy = false;
    return vErrNone;
}

vErr sForceRoute(LinkRecord* link, uint8_t on) {
    const uint8_t data[1] = {on};
    vPacket* p = vPacket_CreateWithData(HELIXPORT_FORCE_ROUTE, 1, data);
    if (p == nullptr) return vErrMemory;
    const vErr result = sQueueOutgoing(link, p);
    vPacket_Destroy(&p);
    return result;
}

namespace {

// The reader thread's packets always go through the writer.
vErr sSyncProbe(void* ref, const vPacket* probe) {
    return sQueueOutgoing(static_cast<LinkRecord*>(ref), probe, WriteBy::Writer);
}

void sSyncStarted(void* ref) {
    auto* link = static_cast<LinkRecord*>(ref);
    sSetStatus(link, linkStatusSyncing);
    vPacket_Reset(link->assembly);
}

/// Answers a heartbeat; true when the packet was one (it is then not queued for readers).
bool sHandleHBBackChannel(LinkRecord* link, const vPacket* p) {
    if (p->dataSize != 2 || p->data[0] != 0) return false;
    const uint8_t reply[2] = {0, static_cast<uint8_t>(p->data[1] + 2)};
    vPacket* answer = vPacket_CreateWithData(p->address, 2, reply);
    if (answer != nullptr) {
        sQueueOutgoing(link, answer, WriteBy::Writer);
        vPacket_Destroy(&answer);
    }
    link->heartbeatState.store(0);
    if (vLinkHeartbeatFunction notify = link->heartbeatNotify.load()) notify(reply[1] & 1);
    return true;
}

vErr sHandlePacket(LinkRecord* link) {
    vPacket* p = link->assembly;
    if (!vPacket_IsComplete(p)) return vErrNone;
    sLogPacket(link, vLINK_LOG_INCOMING, p);
    vErr result = vErrNone;
    bool consumed = false;
    {
        MutexLock lock(link->userFilterMutex);
        if (link->userFilter != nullptr) consumed = link->userFilter(p, link->userFilterRef) == 1;
    }
    if (!consumed && !sHandleHBBackChannel(link, p)) result = vPacketFifo_Put(link->inFifo.load(), p);
    vPacket_Reset(p);
    return result;
}

void sInPipeProcess(LinkRecord* link) {
    link->heartbeatState.store(0);
    vSync_Init(&link->sync, sSyncProbe, sSyncStarted, link);
    link->sync.address = 1;
    link->readerStarted.store(true);
    if (link->stream == nullptr) {
        // A reset that found no new stream: nothing to read until the link is destroyed.
        sSetStatus(link, linkStatusInvalid);
        sIdleUntilStopped(link);
        return;
    }
    sSetStatus(link, linkStatusRunning);
    while (link->running.load()) {
        uint8_t byte = 0;
        const vErr err = vStream_Read(link->stream, &byte, 1);
        if (err == vErrNotReady) {
            if (link->status.load() == linkStatusSyncing) vSync_Start(&link->sync);
        } else if (err != vErrNone) {
            if (link->status.load() != linkStatusIOError) {
                sTrace("vLink %u: stream read failed: %s\n", link->id, vError_GetErrorText(err));
                sSetStatus(link, linkStatusIOError);
            }
            // Wait before the next try; a stop ends the wait at once.
            sAwaitState(link, kIOErrorRetryMS, [link] { return !link->running.load(); });
        } else if (link->status.load() == linkStatusSyncing) {
            if (vSync_Feed(&link->sync, byte)) {
                sTrace("vLink %u: synced with address %u\n", link->id, vSync_Address(&link->sync));
                sSetStatus(link, linkStatusRunning);
            }
        } else if (vPacket_AddByte(link->assembly, byte) != vErrNone) {
            sTrace("vLink %u: Out of sync\n", link->id);
            vSync_Start(&link->sync);
        } else if (sHandlePacket(link) != vErrNone) {
            sSetStatus(link, linkStatusError);
        }
    }
}

// ---- writer thread ----

/// Writes a packet the writer took from the outgoing FIFO, and frees it; false when the write failed.
bool sWritePacket(LinkRecord* link, uint64_t out, vPacket* p) {
    const bool written = sWriteFrame(link, p);
    {
        MutexLock lock(link->writeMutex);
        // Everything dequeued is written now: what is still unwritten is what the FIFO holds. (This
        // also recovers the count after the FIFO bound discarded a backlog.)
        link->pendingWrites = vPacketFifo_GetLength(out);
    }
    vPacket_Destroy(&p);
    return written;
}

void sOutPipeProcess(LinkRecord* link) {
    link->writerStarted.store(true);
    sNotifyState(link);
    const uint64_t out = link->outFifo.load();
    if (link->stream == nullptr || out == 0) {
        // A reset that found no new stream: no FIFO to wait on, nothing to write to.
        sIdleUntilStopped(link);
        return;
    }
    while (link->running.load()) {
        if (vPacket* p = vPacketFifo_Await(out, kWriterWaitMS)) sWritePacket(link, out, p);
    }
    // What is still queued goes out in order, unless the stream has stopped taking writes: a stop
    // then never waits for a backlog of writes that would each run into the transport's time-out.
    bool writing = true;
    while (vPacket* p = vPacketFifo_Get(out)) {
        if (writing)
            writing = sWritePacket(link, out, p);
        else
            vPacket_Destroy(&p);
    }
}

}  // namespace

// ---- lifecycle ----

void sResetRecord(LinkRecord* link, uint32_t id, vStream* stream) {
    link->marker = kLinkMarker;
    link->id = id;
    link->running.store(false);
    link->stream = stream;
    link->status.store(stream != nullptr ? linkStatusStopped : linkStatusInvalid);
    link->readerStarted.store(false);
    link->writerStarted.store(false);
    link->heartbeatState.store(0);
    link->heartbeatNotify.store(nullptr);
    {
        MutexLock lock(link->writeMutex);
        link->directWrites = false;
        link->directBusy = false;
        link->pendingWrites = 0;
    }
    if (stream != nullptr) {
        link->inFifo.store(vPacketFifo_Create());
        link->outFifo.store(vPacketFifo_Create());
    }
    if (link->assembly == nullptr) link->assembly = vPacket_Create();
    vPacket_Reset(link->assembly);
}

vErr sStartLocked(uint32_t id, LinkRecord* link) REQUIRES(link->lifecycle) {
    if (link->running.load()) return vErrNone;
    link->running.store(true);
    sSetStatus(link, linkStatusStarting);
    link->heartbeatState.store(0);
    link->readerStarted.store(false);
    link->writerStarted.store(false);
    try {
        link->reader = std::thread(sInPipeProcess, link);
        link->writer = std::thread(sOutPipeProcess, link);
    } catch (...) {
        // Let whichever thread did start end again.
        link->running.store(false);
        sNotifyState(link);
        if (link->reader.joinable()) link->reader.join();
        sSetStatus(link, linkStatusStopped);
        return vErrResource;
    }
    if (link->stream == nullptr) {
        sAwaitState(link, kStartWaitMS,
                    [link] { return link->readerStarted.load() && link->writerStarted.load(); });
        return vErrConnection;
    }
    if (!sAwaitState(link, kStartWaitMS, [link] {
            return link->readerStarted.load() && link->writerStarted.load() &&
                   link->status.load() == linkStatusRunning;
        })) {
        return vErrIndexRange;
    }
    {
        MutexLock lock(link->writeMutex);
        link->directWrites = true;
    }
    (void)id;
    return sForceRoute(link, 1);
}

vErr sStopLocked(LinkRecord* link) REQUIRES(link->lifecycle) {
    const int status = link->status.load();
    if (!link->reader.joinable() && !link->writer.joinable()) {
        if (status != linkStatusInvalid) sSetStatus(link, linkStatusStopped);
        return vErrNone;
    }
    if (status == linkStatusStopping || status == linkStatusStopped) {
        if (!link->running.load()) return vErrNone;
    }
    sSetStatus(link, linkStatusStopping);
    {
        // From here on every packet goes through the writer, which drains its FIFO before it ends.
        MutexLock lock(link->writeMutex);
        link->directWrites = false;
    }
    // Clear the running flag first: the route-off packet then wakes the writer, which writes it and
    // everything queued before it and ends without another round of waiting.
    link->running.store(false);
    vErr result = sForceRoute(link, 0);
    sNotifyState(link);
    try {
        if (link->reader.joinable()) link->reader.join();
        if (link->writer.joinable()) link->writer.join();
    } catch (...) {
        result = vErrUnknown;
    }
    link->readerStarted.store(false);
    link->writerStarted.store(false);
    vPacket_Reset(link->assembly);
    sSetStatus(link, linkStatusStopped);
    link->heartbeatState.store(0);
    return result;
}

/// Destroys both FIFOs; the result is that of destroying the outgoing one (vErrNone without one).
vErr sDestroyFifos(LinkRecord* link) {
    uint64_t in = link->inFifo.exchange(0);
    uint64_t out = link->outFifo.exchange(0);
    if (in != 0) vPacketFifo_Destroy(&in);
    return out != 0 ? vPacketFifo_Destroy(&out) : vErrNone;
}

/// Tears down a link that has no users left. The entry is already out of the registry.
vErr sTeardown(const EntryRef& entry) {
    LinkRecord* link = entry->record.get();
    if (link == nullptr) return vErrUnknown;
    {
        MutexLock lock(link->userFilterMutex);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    vErr result = vErrNone;
    {
        MutexLock lock(link->lifecycle);
        sStopLocked(link);
#ifdef HELIXPORT_HAVE_BROKER
        if (entry->server != nullptr) {
            auto* server = static_cast<vServer*>(entry->server);
            vServer_Destroy(&server);
            entry->server = nullptr;
        }
#endif
        if (entry->parentId != 0) {
            uint32_t parent = entry->parentId;
            vLink_Destroy(&parent);
        }
        result = sDestroyFifos(link);
        vPacket_Destroy(&link->assembly);
        {
            MutexLock logLock(link->logMutex);
            if (link->log != nullptr) vPacketLog_Destroy(&link->log);
        }
        if (link->stream != nullptr) vStream_Destroy(&link->stream);
        link->marker = 0;
    }
    return result;
}

}  // namespace helixport::link
