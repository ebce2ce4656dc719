// The link server's sync-commands worker: the only thread that sends on and waits for the shared link;
// one request at a time, each answer passed back to the broker (see vServerInternal.h).

#include <vector>

#include "common/vLink.h"
#include "common/vServerInternal.h"
#include "common/vTime.h"
#include "common/vUEI.h"

namespace helixport::server {
namespace {

void sSendCommand(zsock_t* socket, uint8_t command, uint16_t count) {
    const uint8_t bytes[3] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    zframe_t* frame = zframe_new(bytes, sizeof bytes);
    zframe_send(&frame, socket, 0);
}

/// What an answer to a UEI request must repeat: its entity (command) and its option number.
struct AnswerKey {
    bool uei = false;
    uint8_t command = 0;
    uint8_t option = 0;
};

AnswerKey sAnswerKey(const vPacket* p) {
    AnswerKey key;
    key.uei = vUEI_isUEIPayload(p) && p->dataSize >= 2;
    if (key.uei) {
        key.command = p->data[0];
        key.option = p->data[1] & vUEI_OPTION_MASK;
    }
    return key;
}

bool sAnswers(const AnswerKey& key, const vPacket* answer) {
    if (!key.uei) return true;
    return vUEI_isUEIPayload(answer) && answer->dataSize >= 2 && answer->data[0] == key.command &&
           (answer->data[1] & vUEI_OPTION_MASK) == key.option;
}

/// Sends one packet to the module and, when it needs an answer, passes the answer back.
void sSyncBackend(vServer* server) {
    zframe_t* frame = zframe_recv(server->syncConnected);
    if (frame == nullptr) return;
    vPacket* p = sFrameToPacket(frame);
    zframe_destroy(&frame);
    if (p == nullptr) return;
    const bool needsAnswer = sNeedsAnswer(p);
    // Requests go to the module one at a time, so nothing queued before this one is its answer: a
    // late answer to a dropped request (or a stray packet) would otherwise reach the wrong client.
    if (needsAnswer) vLink_DrainPackets(server->linkId, drainAll, nullptr);
    // A LOAD's answer looks like the loader's announcement: while it is awaited, the streaming filter
    // leaves it on the link for this worker.
    const bool load = needsAnswer && vServer_IsLoaderAnnouncement(p);
    if (load) server->loadPending.store(true);
    if (vLink_PutPacket(server->linkId, p) != vErrNone) {
        vPacket_Destroy(&p);
        server->loadPending.store(false);
        if (needsAnswer) sSendCommand(server->syncConnected, vSERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    const AnswerKey key = sAnswerKey(p);
    vPacket_Destroy(&p);
    if (!needsAnswer) return;
    std::vector<vPacket*> answers;
    const uint32_t start = vTime_GetMSTicks();
    while (true) {
        const uint32_t elapsed = vTime_ElapsedMS(start);
        if (elapsed >= vSERVER_ANSWER_TIMEOUT_MS) break;
        vPacket* answer = vLink_AwaitPacket(server->linkId, vSERVER_ANSWER_TIMEOUT_MS - elapsed);
        if (answer == nullptr) break;
        // A packet of the module's own that arrives after the drain (a late answer, an
        // announcement) is not this request's answer: it is dropped, and the wait goes on.
        if (answers.empty() && !sAnswers(key, answer)) {
            vPacket_Destroy(&answer);
            continue;
        }
        answers.push_back(answer);
        if (!sIsIntermediateChunk(answer)) break;
    }
    if (load) server->loadPending.store(false);
    if (answers.empty()) {
        sSendCommand(server->syncConnected, vSERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sSendCommand(server->syncConnected, vSERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(answers.size()));
    for (vPacket*& answer : answers) {
        zframe_t* out = sPacketToFrame(answer);
        zframe_send(&out, server->syncConnected, 0);
        vPacket_Destroy(&answer);
    }
}

}  // namespace

void sSyncCommandsActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncConnected, nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMS);
        if (which == pipe) break;  // any message from the owner ends the worker
        if (which == server->syncConnected) {
            sSyncBackend(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

}  // namespace helixport::server
