// The link broker's client stream. The link engine reads on its reader thread and writes on its writer
// thread (or a caller's, one write at a time), while a ZeroMQ socket belongs to one thread: so the
// front DEALER belongs to a bridge actor, and reads and writes reach it through two loopback DEALER
// pairs, each end of which has one user.

#include "common/vStreamclient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <mutex>
#include <new>
#include <string>

#include "common/vNetDiscovery.h"
#include "common/vNetInternal.h"

namespace {

// sValid checks this value, and sDelete zeroes it before freeing the record.
constexpr uint32_t kClientMarker = 0xC11E;
// How long get waits on inBound before answering vErrNotReady.
constexpr int kGetWaitMS = 100;
// The send time-out for the front socket and both loopback pairs.
constexpr int kSendWaitMS = 100;
// Only bounds how often the bridge checks whether it has been interrupted.
constexpr int kBridgePollMS = 1000;

// The two loopback ends are split so that each socket has one thread. Writers send on outBound,
// and the bridge receives on outConnected. The bridge sends on inConnected, and the reader
// receives on inBound.
struct ClientStream {
    uint32_t marker = kClientMarker;
    zsock_t* front = nullptr;
    zsock_t* outBound = nullptr;      ///< writers
    zsock_t* outConnected = nullptr;  ///< bridge
    zsock_t* inBound = nullptr;       ///< reader
    zsock_t* inConnected = nullptr;   ///< bridge
    zactor_t* bridge = nullptr;
    zpoller_t* poller = nullptr;
    // The frame being handed out byte by byte across get calls, with position as the index of its
    // next byte.
    zframe_t* frame = nullptr;
    size_t position = 0;
};

// Guards sClientCert and sServerPublicKey, which vStream_SetClientCurve replaces and
// vStream_CreateClient reads.
std::mutex sCurveMutex;
zcert_t* sClientCert = nullptr;
std::string sServerPublicKey;

bool sValid(const ClientStream* s) {
    return s != nullptr && s->marker == kClientMarker;
}

// The only thread that touches front. Frames from front go to inConnected for the reader, and
// frames from outConnected go to front. Any message on pipe ends it, and the signal lets
// zactor_new return.
void sBridgeActor(zsock_t* pipe, void* args) {
    auto* s = static_cast<ClientStream*>(args);
    zpoller_t* poller = zpoller_new(pipe, s->front, s->outConnected, nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kBridgePollMS);
        if (which == pipe) break;
        // Null means a time-out or an interruption; the loop ends only on interruption.
        zsock_t* from = which == s->front ? s->front : which == s->outConnected ? s->outConnected : nullptr;
        if (from == nullptr) {
            if (zpoller_terminated(poller)) break;
            continue;
        }
        zframe_t* frame = zframe_recv(from);
        if (frame == nullptr) continue;
        zsock_t* to = from == s->front ? s->inConnected : s->front;
        // A bounded send (the send time-out): a peer that stops reading costs only this frame.
        if (zframe_send(&frame, to, 0) != 0) zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
}

// The bridge is destroyed first, so it has stopped using the sockets before they go. Failed
// creations also call this on a partly built record whose unset pointers are still null.
void sDelete(ClientStream* s) {
    zactor_destroy(&s->bridge);
    zpoller_destroy(&s->poller);
    zsock_destroy(&s->front);
    zsock_destroy(&s->outBound);
    zsock_destroy(&s->outConnected);
    zsock_destroy(&s->inBound);
    zsock_destroy(&s->inConnected);
    zframe_destroy(&s->frame);
    s->marker = 0;
    delete s;
}

// Polls only when no frame is held. Example: a 3-byte frame gives bytes 0, 1 and 2 over three
// calls, and the third call destroys it, so the next call polls again. An empty frame is dropped
// with vErrIndexRange.
vErr sGet(uint8_t* byte, void* state) {
    auto* s = static_cast<ClientStream*>(state);
    if (!sValid(s) || byte == nullptr) return vErrParam;
    if (s->frame == nullptr) {
        void* which = zpoller_wait(s->poller, kGetWaitMS);
        // An interrupted poll gives vErrUnknown. A plain time-out gives vErrNotReady, which
        // vStream_Read turns into an all-or-nothing push-back.
        if (which == nullptr) return zpoller_terminated(s->poller) ? vErrUnknown : vErrNotReady;
        s->frame = zframe_recv(s->inBound);
        if (s->frame == nullptr) return vErrIO;
        s->position = 0;
    }
    if (s->position >= zframe_size(s->frame)) {
        zframe_destroy(&s->frame);
        return vErrIndexRange;
    }
    *byte = zframe_data(s->frame)[s->position++];
    if (s->position == zframe_size(s->frame)) zframe_destroy(&s->frame);
    return vErrNone;
}

vErr sPut(uint8_t, void*) {
    return vErrUnimplemented;
}

// Each call becomes one frame on outBound, which the bridge forwards to front. A timed-out send
// returns vErrWrite, and the frame is destroyed here.
vErr sWrite(const uint8_t* buffer, uint32_t length, void* state) {
    auto* s = static_cast<ClientStream*>(state);
    if (!sValid(s) || buffer == nullptr) return vErrParam;
    zframe_t* frame = zframe_new(buffer, length);
    if (frame == nullptr) return vErrMemory;
    if (zframe_send(&frame, s->outBound, 0) != 0) {
        zframe_destroy(&frame);
        return vErrWrite;
    }
    return vErrNone;
}

// The stream's delete operation; a record that fails the marker check gives vErrIO.
vErr sDeleteState(void* state) {
    auto* s = static_cast<ClientStream*>(state);
    if (!sValid(s)) return vErrIO;
    sDelete(s);
    return vErrNone;
}

/// Makes the stream; with clientCert (borrowed), the front socket is a CURVE client of serverKey.
vErr sCreate(uint32_t address, uint16_t port, zcert_t* clientCert, const char* serverKey, vStream** stream) {
    *stream = nullptr;
    // The loopback pairs and front are built first, then the poller, and the bridge last, because
    // the bridge uses front and outConnected as soon as it starts. Every failure goes through
    // sDelete.
    auto* s = new (std::nothrow) ClientStream;
    if (s == nullptr) return vErrMemory;
    char text[INET_ADDRSTRLEN];
    if (vDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0 ||
        !vNet_MakeLoopbackPair(&s->outBound, &s->outConnected, kSendWaitMS) ||
        !vNet_MakeLoopbackPair(&s->inBound, &s->inConnected, kSendWaitMS)) {
        sDelete(s);
        return vErrConnection;
    }
    s->front = zsock_new(ZMQ_DEALER);
    if (s->front == nullptr) {
        sDelete(s);
        return vErrConnection;
    }
    zsock_set_sndtimeo(s->front, kSendWaitMS);
    // CURVE keys are set before zsock_connect, so they apply to the connection it makes.
    if (clientCert != nullptr) {
        zcert_apply(clientCert, s->front);
        zsock_set_curve_serverkey(s->front, serverKey);
    }
    if (zsock_connect(s->front, "tcp://%s:%u", text, port) != 0) {
        sDelete(s);
        return vErrConnection;
    }
    // Watches inBound only; sGet uses it on the reader thread.
    s->poller = zpoller_new(s->inBound, nullptr);
    s->bridge = s->poller != nullptr ? zactor_new(sBridgeActor, s) : nullptr;
    vStream* created = s->bridge != nullptr ? vStream_Create(sGet, sPut, sWrite, sDeleteState, s) : nullptr;
    if (created == nullptr) {
        sDelete(s);
        return vErrResource;
    }
    *stream = created;
    return vErrNone;
}

}  // namespace

extern "C" {

// Both files load before the old certificate is replaced, so a failed load leaves the setting
// unchanged. Only the server's public key text is kept.
vErr vStream_SetClientCurve(const char* clientCertFile, const char* serverPublicCertFile) {
    vNet_InitCzmq();
    std::lock_guard<std::mutex> lock(sCurveMutex);
    if (clientCertFile == nullptr || serverPublicCertFile == nullptr) {
        zcert_destroy(&sClientCert);
        sServerPublicKey.clear();
        return vErrNone;
    }
    zcert_t* client = zcert_load(clientCertFile);
    zcert_t* server = zcert_load(serverPublicCertFile);
    if (client == nullptr || server == nullptr) {
        zcert_destroy(&client);
        zcert_destroy(&server);
        return vErrNotFound;
    }
    zcert_destroy(&sClientCert);
    sClientCert = client;
    sServerPublicKey = zcert_public_txt(server);
    zcert_destroy(&server);
    return vErrNone;
}

// The lock is held through sCreate, so a concurrent vStream_SetClientCurve cannot destroy the
// certificate sCreate borrows.
vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream) {
    if (stream == nullptr) return vErrParam;
    vNet_InitCzmq();
    std::lock_guard<std::mutex> lock(sCurveMutex);
    return sCreate(address, port, sClientCert, sServerPublicKey.c_str(), stream);
}

// The certificates serve this stream only and are destroyed once sCreate has applied their keys to
// the socket.
vErr vStream_CreateClientCurve(uint32_t address, uint16_t port, const char* clientCertFile,
                               const char* serverPublicCertFile, vStream** stream) {
    if (stream == nullptr || clientCertFile == nullptr || serverPublicCertFile == nullptr) return vErrParam;
    *stream = nullptr;
    vNet_InitCzmq();
    zcert_t* client = zcert_load(clientCertFile);
    zcert_t* server = zcert_load(serverPublicCertFile);
    const vErr err = client != nullptr && server != nullptr
                         ? sCreate(address, port, client, zcert_public_txt(server), stream)
                         : vErrNotFound;
    zcert_destroy(&client);
    zcert_destroy(&server);
    return err;
}

}  // extern "C"
