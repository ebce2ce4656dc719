#include "common/vLink.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <list>

#include "common/linkSpec.h"
#include "common/vLinkManagerInternal.h"
#include "common/vProtocol.h"
#include "common/vStreamserial.h"
#include "common/vStreamsocket.h"
#include "common/vStreamusb.h"
#include "common/vTime.h"

namespace helixport::link {

Mutex registryMutex;

namespace {

// ---- registry ----

std::list<EntryRef> sEntries GUARDED_BY(registryMutex);
uint32_t sNextId GUARDED_BY(registryMutex) = 1;

// Serialises link creation, so that a second creator never finds a half-made link of the same module.
Mutex sCreateMutex;

std::atomic<vLinkTraceFunction> sTraceFunction{nullptr};

void sTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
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

constexpr uint32_t kStartWaitMS = 2000;   // threads up and running
constexpr uint32_t kSyncWaitMS = 2000;    // module answers the probes
constexpr uint32_t kWriterWaitMS = 1000;  // one writer round; a stop also wakes it at once
constexpr uint32_t kIOErrorRetryMS = 100;
constexpr int kResetAttempts = 20;

}  // namespace

EntryRef sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, int type) {
    auto entry = std::make_shared<LinkEntry>();
    entry->identifier = identifier;
    entry->port = port;
    entry->clientIndex = clientIndex;
    entry->type = type;
    entry->record = std::make_unique<LinkRecord>();
    MutexLock lock(registryMutex);
    entry->id = sNextId++;
    entry->record->id = entry->id;
    sEntries.push_front(entry);
    return entry;
}

EntryRef sLookupEntryByID(uint32_t id) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries)
        if (e->id == id) return e;
    return nullptr;
}

EntryRef sLookupEntryByIdentifier(uint32_t identifier) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries)
        if (e->identifier == identifier) return e;
    return nullptr;
}

EntryRef sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries)
        if (e->identifier == identifier && e->port == port && e->clientIndex == clientIndex) return e;
    return nullptr;
}

namespace {
template <typename Match>
EntryRef sReuseEntry(Match match, bool* shared) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries) {
        if (!match(*e)) continue;
        if (shared != nullptr && e->server != nullptr) {
            *shared = true;
            return nullptr;
        }
        e->useCount++;
        return e;
    }
    return nullptr;
}
}  // namespace

EntryRef sReuseEntryByIdentifier(uint32_t identifier, bool* shared) {
    return sReuseEntry([identifier](const LinkEntry& e) { return e.identifier == identifier; }, shared);
}

EntryRef sReuseEntryByID(uint32_t id) {
    return sReuseEntry([id](const LinkEntry& e) { return e.id == id; }, nullptr);
}

bool sExtractEntry(uint32_t id) {
    MutexLock lock(registryMutex);
    for (auto it = sEntries.begin(); it != sEntries.end(); ++it) {
        if ((*it)->id == id) {
            sEntries.erase(it);
            return true;
        }
    }
    return false;
}

int16_t sChangeUseCount(const EntryRef& entry, int16_t delta) {
    MutexLock lock(registryMutex);
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    return entry->useCount;
}

size_t sRegisteredCount() {
    MutexLock lock(registryMutex);
    return sEntries.size();
}

namespace {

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

void sNotifyState(LinkRecord* link) {
    { MutexLock lock(link->stateMutex); }
    link->stateChanged.notify_all();
}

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

enum class WriteBy { Caller, Writer };

/// Sends a copy of p. A caller's packet is written at once when nothing queued earlier is still
/// unwritten and no other direct write is under way; everything else is queued for the writer thread.
/// The result is that of queueing (a write error is only traced, as the writer does).
vErr sQueueOutgoing(LinkRecord* link, const vPacket* p, WriteBy by = WriteBy::Caller) {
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

/// Registers and initialises a link around stream (owned from here on); nullptr when that fails.
EntryRef sRegister(uint32_t identifier, uint32_t port, uint32_t clientIndex, int type, vStream* stream) {
    EntryRef entry = sCreate2(identifier, port, clientIndex, type);
    vLink_Init(entry->id, stream);
    if (sRecord(entry) == nullptr || (stream != nullptr && entry->record->inFifo.load() == 0)) {
        sExtractEntry(entry->id);
        sTeardown(entry);
        return nullptr;
    }
    sChangeUseCount(entry, 1);
    return entry;
}

/// Undoes a creation that failed after sRegister.
uint32_t sAbandon(const EntryRef& entry, const char* why) {
    sTrace("vLink %u: creation failed: %s\n", entry->id, why);
    if (sExtractEntry(entry->id)) sTeardown(entry);
    return 0;
}

/// Opens a new stream for a link of this entry's kind; vErrParam for kinds that cannot be reopened.
vErr sOpenStream(const LinkEntry& entry, vStream** stream) {
    *stream = nullptr;
    switch (entry.type) {
        case linkTypeUSB:
            return vStream_CreateUSB(entry.identifier, stream);
        case linkTypeTCPIP:
            return vStream_CreateSocket(entry.identifier, static_cast<uint16_t>(entry.port), stream);
        case linkTypeVEther:
            sTrace("vLink: the link broker client stream is not available in this build\n");
            return vErrUnimplemented;
        default:
            return vErrParam;
    }
}

}  // namespace
}  // namespace helixport::link

using namespace helixport;
using namespace helixport::link;

extern "C" {

void vLink_SetTrace(vLinkTraceFunction trace) {
    sTraceFunction.store(trace);
}

uint32_t vLink_Init(uint32_t id, vStream* stream) {
    EntryRef entry = sLookupEntryByID(id);
    if (!entry || !entry->record) return 0;
    sResetRecord(entry->record.get(), id, stream);
    return id;
}

uint32_t vLink_CreateUSB(uint32_t serialNumber) {
    return vLink_CreateUSBReporting(serialNumber, nullptr);
}

uint32_t vLink_CreateUSBReporting(uint32_t serialNumber, vErr* why) {
    vErr ignored = vErrNone;
    vErr& reason = why != nullptr ? *why : ignored;
    reason = vErrNone;
    MutexLock create(sCreateMutex);
    bool shared = false;
    if (EntryRef existing = sReuseEntryByIdentifier(serialNumber, &shared)) return existing->id;
    if (shared) {
        sTrace("vLink: module %08X is shared by a link server; reach it through a client link\n",
               serialNumber);
        reason = vErrResource;
        return 0;
    }
    vStream* stream = nullptr;
    const vErr opened = vStream_CreateUSB(serialNumber, &stream);
    if (opened != vErrNone || stream == nullptr) {
        sTrace("vLink: cannot open the USB stream of module %08X\n", serialNumber);
        reason = opened != vErrNone ? opened : vErrResource;
        return 0;
    }
    reason = vErrConnection;
    EntryRef entry = sRegister(serialNumber, 0, 0, linkTypeUSB, stream);
    if (!entry) return 0;
    if (vLink_Start(entry->id) != vErrNone) return sAbandon(entry, "start");
    if (vLink_Sync(entry->id) != vErrNone) return sAbandon(entry, "sync");
    if (vLink_ForceRoute(entry->id, 1) != vErrNone) return sAbandon(entry, "route");
    reason = vErrNone;
    return entry->id;
}

uint32_t vLink_CreateTCPIP(uint32_t address, uint16_t port) {
    MutexLock create(sCreateMutex);
    // Several modules may sit behind one address on different ports: only a link to the same address
    // and port is the same module's.
    if (EntryRef existing = sReuseEntry(
            [address, port](const LinkEntry& e) {
                return e.type == linkTypeTCPIP && e.identifier == address && e.port == port;
            },
            nullptr))
        return existing->id;
    vStream* stream = nullptr;
    if (vStream_CreateSocket(address, port, &stream) != vErrNone || stream == nullptr) {
        sTrace("vLink: cannot connect to %08X port %u\n", address, port);
        return 0;
    }
    EntryRef entry = sRegister(address, port, 0, linkTypeTCPIP, stream);
    if (!entry) return 0;
    if (vLink_Start(entry->id) != vErrNone) return sAbandon(entry, "start");
    return entry->id;
}

uint32_t vLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    MutexLock create(sCreateMutex);
    if (EntryRef existing = sReuseEntryByIdentifier(serialNumber)) return existing->id;
    const int baudIndex = vStream_SerialBaudIndex(baudRate);
    if (baudIndex < 0 || portName == nullptr) {
        sTrace("vLink: unsupported baud rate %u\n", baudRate);
        return 0;
    }
    vStream* stream = nullptr;
    if (vStream_CreateSerial(portName, baudIndex, 0, 0, 0, &stream) != vErrNone || stream == nullptr) {
        sTrace("vLink: cannot open serial port %s\n", portName);
        return 0;
    }
    EntryRef entry = sRegister(serialNumber, 0, 0, linkTypeSerial, stream);
    if (!entry) return 0;
    if (vLink_Start(entry->id) != vErrNone) return sAbandon(entry, "start");
    return entry->id;
}

uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t linkId) {
    if (linkId != 0) {
        if (!sReuseEntryByID(linkId)) {
            sTrace("The provided ref is invalid.\n");
            return 0;
        }
        sTrace("Using existing link - ConnectThroughLinkModule\n");
        return linkId;
    }
    sTrace("vLink: no link broker client for %08X port %u: %s\n", address, port,
           vError_GetErrorText(vErrUnimplemented));
    return 0;
}

uint32_t vLink_CreateServer(uint32_t serialNumber, uint32_t* address, uint32_t* port, uint8_t localOnly) {
    (void)localOnly;
    if (address == nullptr || port == nullptr) return 0;
    sTrace("Failed to create server: no link server for module %08X: %s\n", serialNumber,
           vError_GetErrorText(vErrUnimplemented));
    return 0;
}

uint32_t vLink_Create(vStream* stream) {
    if (stream == nullptr) return 0;
    MutexLock create(sCreateMutex);
    EntryRef entry = sRegister(kStreamIdentifier, 0, 0, 0, stream);
    if (!entry) return 0;
    if (vLink_Start(entry->id) != vErrNone) return sAbandon(entry, "start");
    return entry->id;
}

vErr vLink_Start(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->lifecycle);
    return sStartLocked(id, link);
}

vErr vLink_Stop(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->lifecycle);
    return sStopLocked(link);
}

vErr vLink_Sync(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->lifecycle);
    if (link->stream == nullptr) return vErrNotReady;
    // The reader starts the handshake at its next read event.
    sSetStatus(link, linkStatusSyncing);
    const bool synced =
        sAwaitState(link, kSyncWaitMS, [link] { return link->status.load() == linkStatusRunning; });
    vLink_DrainPackets(id, drainAll, nullptr);
    vPacketFifo_DrainPackets(link->outFifo.load(), drainAll, nullptr);
    {
        MutexLock lock(link->writeMutex);
        link->pendingWrites = vPacketFifo_GetLength(link->outFifo.load());
    }
    // Let the answers to the remaining probes arrive, then drop them.
    vTime_MSSleep(100);
    vPacketFifo_DrainPackets(link->inFifo.load(), drainAll, nullptr);
    return synced ? vErrNone : vErrNotReady;
}

vErr vLink_ForceRoute(uint32_t id, uint8_t on) {
    EntryRef entry = sLookupEntryByID(id);
    if (!entry) return vErrNotFound;
    LinkRecord* link = sRecord(entry);
    if (link == nullptr) return vErrParam;
    return sForceRoute(link, on);
}

vErr vLink_Reset(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->lifecycle);
    sStopLocked(link);
    sDestroyFifos(link);
    if (link->stream != nullptr) vStream_Destroy(&link->stream);
    vStream* stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        if (attempt > 0) vTime_MSSleep(100);
        if (sOpenStream(*entry, &stream) == vErrNone && stream != nullptr) break;
        stream = nullptr;
        if (entry->type != linkTypeUSB && entry->type != linkTypeTCPIP) break;  // cannot be reopened
    }
    if (stream == nullptr) sTrace(" ERROR - could not recreate stream: %u\n", id);
    // Without a stream the link keeps neither stream nor FIFOs; its threads idle until it is destroyed.
    sResetRecord(link, id, stream);
    return sStartLocked(id, link);
}

vErr vLink_Destroy(uint32_t* id) {
    if (id == nullptr) return vErrParam;
    EntryRef entry = sLookupEntryByID(*id);
    *id = 0;
    if (!entry) return vErrParam;
    {
        // Count and unlink under one lock, so that no creator reuses a link that is going away.
        MutexLock lock(registryMutex);
        if (--entry->useCount >= 1) return vErrNone;
        sEntries.remove(entry);
    }
    return sTeardown(entry);
}

linkStatus vLink_GetStatus(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    return link == nullptr ? linkStatusInvalid : static_cast<linkStatus>(link->status.load());
}

vErr vLink_AwaitStatus(uint32_t id, linkStatus status, uint32_t msTimeout) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    return sAwaitState(link, msTimeout, [link, status] { return link->status.load() == status; })
               ? vErrNone
               : vErrTimeout;
}

vErr vLink_SetHeartbeatNotification(uint32_t id, vLinkHeartbeatFunction notify) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    link->heartbeatNotify.store(notify);
    return vErrNone;
}

vErr vLink_PutPacket(uint32_t id, const vPacket* packet) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    return sQueueOutgoing(link, packet);
}

vPacket* vLink_GetPacket(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    return link == nullptr ? nullptr : vPacketFifo_Get(link->inFifo.load());
}

vPacket* vLink_AwaitPacket(uint32_t id, uint32_t msTimeout) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    return link == nullptr ? nullptr : vPacketFifo_Await(link->inFifo.load(), msTimeout);
}

vPacket* vLink_GetFirst(uint32_t id, vPacketFilter filter, void* ref) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    return link == nullptr ? nullptr : vPacketFifo_GetFirst(link->inFifo.load(), filter, ref);
}

vPacket* vLink_AwaitFirst(uint32_t id, vPacketFilter filter, void* ref, uint32_t msTimeout) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return nullptr;
    const auto start = std::chrono::steady_clock::now();
    // A link that is resynchronising after a framing error is waited for within the time-out: the
    // answer usually arrives once the boundaries are found again. A failed or stopped link ends the
    // wait at once.
    const bool running = sAwaitState(link, msTimeout, [link] {
        const int status = link->status.load();
        return !link->running.load() || (status != linkStatusSyncing && status != linkStatusStarting);
    });
    if (!running || !link->running.load() || link->status.load() != linkStatusRunning) return nullptr;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    const uint32_t left = spent >= msTimeout ? 0 : msTimeout - static_cast<uint32_t>(spent);
    // The FIFO's wait runs to the deadline; it ends early only with a packet or when the FIFO is
    // destroyed by a stop or reset.
    return vPacketFifo_AwaitFirst(link->inFifo.load(), filter, ref, left);
}

uint32_t vLink_DrainPackets(uint32_t id, vPacketFilter filter, void* ref) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    return link == nullptr ? 0 : vPacketFifo_DrainPackets(link->inFifo.load(), filter, ref);
}

vErr vLink_InstallUserPacketFilter(uint32_t id, vPacketFilter filter, void* ref) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->userFilterMutex);
    link->userFilter = filter;
    link->userFilterRef = filter != nullptr ? ref : nullptr;
    return vErrNone;
}

vErr vLink_PacketDebug_SetLogSize(uint32_t id, int32_t size) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr || size > vLINK_LOG_MAX_SIZE) return vErrParam;
    MutexLock lock(link->logMutex);
    if (link->log != nullptr) return vErrBusy;
    link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return vErrNone;
}

vErr vLink_PacketDebug_Enable(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->logMutex);
    if (link->log == nullptr) {
        link->log = vPacketLog_Create(link->logSize != 0 ? link->logSize : vLINK_LOG_DEFAULT_SIZE);
        if (link->log == nullptr) return vErrResource;
    }
    link->logEnabled = true;
    return vErrNone;
}

vErr vLink_PacketDebug_Disable(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->logMutex);
    if (link->log == nullptr) return vErrNotReady;
    link->logEnabled = false;
    return vErrNone;
}

vErr vLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->logMutex);
    if (link->log == nullptr) return vErrNotReady;
    return vPacketLog_Get(link->log, direction, length, buffer);
}

vErr vLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    MutexLock lock(link->logMutex);
    if (link->log == nullptr) return vErrNotReady;
    return vPacketLog_Put(link->log, direction, length, bytes);
}

}  // extern "C"
