// The link library's C API: links created by transport (USB, TCP/IP, serial, a caller's stream; the
// link broker's client and server paths are in vLinkBroker.cpp), their lifecycle, status, packets and
// packet log.

#include "common/vLink.h"

#include <chrono>

#include "common/linkSpec.h"
#include "common/vLinkEngineInternal.h"
#include "common/vStreamserial.h"
#include "common/vStreamsocket.h"
#include "common/vStreamusb.h"
#include "common/vTime.h"

#ifdef HELIXPORT_HAVE_BROKER
#include "common/vStreamclient.h"
#endif

namespace helixport::link {

Mutex sCreateMutex;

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

uint32_t sAbandon(const EntryRef& entry, const char* why) {
    sTrace("vLink %u: creation failed: %s\n", entry->id, why);
    if (sExtractEntry(entry->id)) sTeardown(entry);
    return 0;
}

namespace {

constexpr uint32_t kSyncWaitMS = 2000;  // module answers the probes
constexpr int kResetAttempts = 20;

/// An answer to a sync probe: [A, 0x00], no payload.
uint8_t sIsProbeAnswer(const vPacket* p, void*) {
    return p->dataSize == 0;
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
#ifdef HELIXPORT_HAVE_BROKER
            return vStream_CreateClient(entry.identifier, static_cast<uint16_t>(entry.port), stream);
#else
            sTrace("vLink: the link broker client stream is not available in this build\n");
            return vErrUnimplemented;
#endif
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

// ---- creation by transport ----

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
    if (EntryRef existing = sReuseEntryMatching(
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

uint32_t vLink_Create(vStream* stream) {
    if (stream == nullptr) return 0;
    MutexLock create(sCreateMutex);
    EntryRef entry = sRegister(kStreamIdentifier, 0, 0, 0, stream);
    if (!entry) return 0;
    if (vLink_Start(entry->id) != vErrNone) return sAbandon(entry, "start");
    return entry->id;
}

// ---- lifecycle and status ----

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
    // Let the answers to the remaining probes arrive, then drop them. Only them: what the module sends
    // of its own once it is in sync (a loader's announcement, awaited by the caller) stays queued.
    vTime_MSSleep(100);
    vPacketFifo_DrainPackets(link->inFifo.load(), sIsProbeAnswer, nullptr);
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
    if (!sReleaseUse(entry)) return vErrNone;
    return sTeardown(entry);
}

namespace {
/// Whether a link in this status has lost its peer (the stream failed, or there is none).
bool sIsDown(int status) {
    return status == linkStatusIOError || status == linkStatusError || status == linkStatusInvalid;
}

/// The status a client link made by the server path shows its users: its own, unless the USB link it
/// shares went down. A module restarting (into its loader and back) drops its USB link but not the
/// broker's loopback sockets; its owner must see the drop as on a direct link, to reconnect.
int sShownStatus(const EntryRef& entry, const LinkRecord* link, const LinkRecord* parent) {
    const int own = link->status.load();
    if (own != linkStatusRunning || entry->parentId == 0) return own;
    if (parent == nullptr) return linkStatusInvalid;
    const int shared = parent->status.load();
    return sIsDown(shared) ? shared : own;
}
}  // namespace

linkStatus vLink_GetStatus(uint32_t id) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return linkStatusInvalid;
    EntryRef parentEntry;
    const LinkRecord* parent = entry->parentId != 0 ? sGetLink(entry->parentId, parentEntry) : nullptr;
    return static_cast<linkStatus>(sShownStatus(entry, link, parent));
}

vErr vLink_AwaitStatus(uint32_t id, linkStatus status, uint32_t msTimeout) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    return sAwaitState(link, msTimeout, [link, status] { return link->status.load() == status; })
               ? vErrNone
               : vErrTimeout;
}

vErr vLink_AwaitStatusChange(uint32_t id, linkStatus status, uint32_t msTimeout) {
    EntryRef entry;
    LinkRecord* link = sGetLink(id, entry);
    if (link == nullptr) return vErrParam;
    EntryRef parentEntry;
    LinkRecord* parent = entry->parentId != 0 ? sGetLink(entry->parentId, parentEntry) : nullptr;
    // A client of a shared USB link waits on the USB link, whose drop is the change it awaits (its
    // own loopback stream does not fail with the module; a change of its own is seen at the next
    // wake-up or at the deadline).
    LinkRecord* awaited = parent != nullptr ? parent : link;
    return sAwaitState(awaited, msTimeout,
                       [&] { return sShownStatus(entry, link, parent) != static_cast<int>(status); })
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

// ---- packets ----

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

// ---- packet log ----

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
