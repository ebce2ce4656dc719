// The link library's C API for the link broker: a client link to a link server, and the sharing of a
// USB module through a server of its own (vLink_CreateServer), with the device query that tells the
// server the module's address and model. Without the broker in the build they report failure.

#include <atomic>
#include <string>

#include "common/linkSpec.h"
#include "common/vLink.h"
#include "common/vLinkEngineInternal.h"
#include "common/vProtocol.h"
#include "common/vTime.h"

#ifdef HELIXPORT_HAVE_BROKER
#include "common/vServer.h"
#include "common/vStreamclient.h"
#endif

namespace helixport::link {
namespace {

#ifdef HELIXPORT_HAVE_BROKER
// Numbers the broker client links of this process.
std::atomic<uint32_t> sClientIndex{0};
constexpr int kDeviceQueryAttempts = 5;
constexpr uint32_t kDeviceQueryMS = 1000;

// CURVE for the servers vLink_CreateServer makes to listen beyond loopback (vLink_SetServerCurve).
Mutex sServerCurveMutex;
std::string sServerCert GUARDED_BY(sServerCurveMutex);
std::string sServerClients GUARDED_BY(sServerCurveMutex);

/// A new broker client link to address:port (the create mutex held); nullptr when it fails. With
/// ownCert, the client presents that key pair (the server's own) to a CURVE server.
EntryRef sCreateClientLink(uint32_t address, uint16_t port, const std::string& ownCert = "") {
    vStream* stream = nullptr;
    const vErr opened =
        ownCert.empty() ? vStream_CreateClient(address, port, &stream)
                        : vStream_CreateClientCurve(address, port, ownCert.c_str(), ownCert.c_str(), &stream);
    if (opened != vErrNone || stream == nullptr) {
        sTrace("vLink: cannot reach the link server at %08X port %u\n", address, port);
        return nullptr;
    }
    EntryRef entry = sRegister(address, port, sClientIndex.fetch_add(1), linkTypeVEther, stream);
    if (!entry) return nullptr;
    if (vLink_Start(entry->id) != vErrNone) {
        sAbandon(entry, "start");
        return nullptr;
    }
    return entry;
}

/// The address query's answer: [A, 0x00] from a non-zero address.
uint8_t sIsAddressAnswer(const vPacket* p, void*) {
    return p->dataSize == 0 && p->address != 0;
}

/// The model get's answer: [A, 4, 3, 8, 0, model] from the module address in ref.
uint8_t sIsModelAnswer(const vPacket* p, void* ref) {
    return p->address == *static_cast<uint8_t*>(ref) && p->dataSize == 4 && p->data[0] == 3 &&
           p->data[1] == 8;
}

/// Sends a packet on the client link and waits for the answer that filter accepts; nullptr when none
/// came. (Late answers to the client link's own sync probes may still be arriving: they are passed
/// over, not taken for the answer.)
vPacket* sAsk(uint32_t clientId, uint8_t address, uint32_t length, const uint8_t* payload,
              vPacketFilter filter, void* ref) {
    static const uint8_t kNone = 0;  // a packet without payload still needs a data pointer
    vPacket* request = vPacket_CreateWithData(address, length, payload != nullptr ? payload : &kNone);
    if (request == nullptr) return nullptr;
    const vErr queued = vLink_PutPacket(clientId, request);
    vPacket_Destroy(&request);
    return queued == vErrNone ? vLink_AwaitFirst(clientId, filter, ref, kDeviceQueryMS) : nullptr;
}

/// What the device query leaves behind on the client link: everything but the loader's announcement,
/// which the server hands to this (its owner's) link for the caller that awaits it.
uint8_t sIsQueryLeftover(const vPacket* p, void*) {
    return !vServer_IsLoaderAnnouncement(p);
}

/// Asks the shared module, through the client link, for its address and model and tells the server.
/// vErrTimeout when an answer did not come.
vErr sGetDeviceInfo(uint32_t clientId, vServer* server) {
    vPacket* answer = sAsk(clientId, HELIXPORT_ADDRESS_QUERY, 0, nullptr, sIsAddressAnswer, nullptr);
    uint8_t address = answer != nullptr ? answer->address : 0;
    vPacket_Destroy(&answer);
    if (address != 0) {
        vServer_SetModuleAddress(server, address);
        const uint8_t getModel[3] = {3, 0x08 | 0x40, 0x20};
        answer = sAsk(clientId, address, sizeof getModel, getModel, sIsModelAnswer, &address);
        if (answer != nullptr) vServer_SetModel(server, answer->data[3]);
    }
    const vErr err = answer != nullptr ? vErrNone : vErrTimeout;
    vPacket_Destroy(&answer);
    if (err != vErrNone) vServer_FlushFIFO(server);
    vLink_DrainPackets(clientId, sIsQueryLeftover, nullptr);
    return err;
}
#endif

}  // namespace
}  // namespace helixport::link

using namespace helixport;
using namespace helixport::link;

extern "C" {

uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t linkId) {
    if (linkId != 0) {
        if (!sReuseEntryByID(linkId)) {
            sTrace("The provided ref is invalid.\n");
            return 0;
        }
        sTrace("Using existing link - ConnectThroughLinkModule\n");
        return linkId;
    }
#ifdef HELIXPORT_HAVE_BROKER
    MutexLock create(sCreateMutex);
    EntryRef entry = sCreateClientLink(address, port);
    return entry ? entry->id : 0;
#else
    sTrace("vLink: no link broker client for %08X port %u: %s\n", address, port,
           vError_GetErrorText(vErrUnimplemented));
    return 0;
#endif
}

uint32_t vLink_CreateServer(uint32_t serialNumber, uint32_t* address, uint32_t* port, uint8_t localOnly) {
    if (address == nullptr || port == nullptr) return 0;
#ifdef HELIXPORT_HAVE_BROKER
    uint32_t usbId = 0;
    vServer* server = nullptr;
    uint32_t interfaceAddress = 0;
    uint16_t serverPort = 0;
    {
        MutexLock create(sCreateMutex);
        // A module this process shares already: one more client of its server.
        EntryRef shared = sLookupEntryByIdentifier(serialNumber);
        if (shared && shared->type == linkTypeUSB && shared->server != nullptr &&
            sReuseEntryByID(shared->id)) {
            usbId = shared->id;
            server = static_cast<vServer*>(shared->server);
            vServer_GetPort(server, &serverPort);
            vServer_GetInterface(server, &interfaceAddress);
            EntryRef client = sCreateClientLink(interfaceAddress, serverPort);
            if (!client) {
                vLink_Destroy(&usbId);
                return 0;
            }
            client->parentId = usbId;
            *address = interfaceAddress;
            *port = serverPort;
            return client->id;
        }
    }
    usbId = vLink_CreateUSB(serialNumber);
    if (usbId == 0) {
        sTrace("Failed to create server\n");
        return 0;
    }
    EntryRef usb = sLookupEntryByID(usbId);
    server = usb ? vServer_Create(usbId, *address, localOnly) : nullptr;
    std::string curveCert, curveClients;
    {
        MutexLock lock(sServerCurveMutex);
        if (!localOnly) {
            curveCert = sServerCert;
            curveClients = sServerClients;
        }
    }
    const bool curveFailed = server != nullptr && !curveCert.empty() &&
                             vServer_SetCurve(server, curveCert.c_str(), curveClients.c_str()) != vErrNone;
    if (server != nullptr) {
        MutexLock lock(registryMutex);
        usb->server = server;
    }
    uint32_t clientId = 0;
    const vErr started = server == nullptr ? vErrMemory : curveFailed ? vErrNotFound : vServer_Start(server);
    bool ok = started == vErrNone && vServer_GetPort(server, &serverPort) == vErrNone &&
              vServer_GetInterface(server, &interfaceAddress) == vErrNone;
    if (!ok)
        sTrace("vLink: the link server of module %08X did not start: %s\n", serialNumber,
               vError_GetErrorText(started));
    if (ok) {
        MutexLock create(sCreateMutex);
        EntryRef client = sCreateClientLink(interfaceAddress, serverPort, curveCert);
        if (client) {
            client->parentId = usbId;
            clientId = client->id;
        }
        ok = clientId != 0;
        if (!ok)
            sTrace("vLink: no client link to the server of module %08X (port %u)\n", serialNumber,
                   serverPort);
    }
    vErr query = vErrNotReady;
    for (int attempt = 0; ok && query != vErrNone && attempt < kDeviceQueryAttempts; ++attempt) {
        if (attempt > 0) vTime_MSSleep(10);
        query = sGetDeviceInfo(clientId, server);
    }
    if (!ok || query != vErrNone) {
        sTrace("Failed to create server\n");
        // The client link takes the USB link and its server with it; without one, the USB link goes.
        if (clientId != 0)
            vLink_Destroy(&clientId);
        else
            vLink_Destroy(&usbId);
        return 0;
    }
    *address = interfaceAddress;
    *port = serverPort;
    return clientId;
#else
    (void)localOnly;
    sTrace("Failed to create server: no link server for module %08X: %s\n", serialNumber,
           vError_GetErrorText(vErrUnimplemented));
    return 0;
#endif
}

vErr vLink_SetServerCurve(const char* serverCertFile, const char* allowedClientsDir) {
#ifdef HELIXPORT_HAVE_BROKER
    if ((serverCertFile == nullptr) != (allowedClientsDir == nullptr)) return vErrParam;
    MutexLock lock(sServerCurveMutex);
    sServerCert = serverCertFile != nullptr ? serverCertFile : "";
    sServerClients = allowedClientsDir != nullptr ? allowedClientsDir : "";
    return vErrNone;
#else
    (void)serverCertFile;
    (void)allowedClientsDir;
    return vErrUnimplemented;
#endif
}

}  // extern "C"
