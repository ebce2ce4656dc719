// The link server's front end and its CURVE authentication: the ZAP handler that lets in the allowed
// clients' keys (see vServerInternal.h).

#include <string.h>

#include "common/vNetInternal.h"
#include "common/vServerInternal.h"

namespace helixport::server {
namespace {

/// The ZAP handler of a CURVE front end: a client is let in when its public key is one of the allowed
/// clients' or the server's own (the sharing process's own client link uses the server's key pair).
/// ZeroMQ asks it over inproc, so there is one per process.
void sZapActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<vServer*>(args);
    zsock_t* handler = zsock_new_rep("inproc://zeromq.zap.01");
    zpoller_t* poller = handler != nullptr ? zpoller_new(pipe, handler, nullptr) : nullptr;
    server->authReady.store(poller != nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMS);
        if (which == pipe) break;
        if (which != handler) {
            if (zpoller_terminated(poller)) break;
            continue;
        }
        zmsg_t* request = zmsg_recv(handler);
        if (request == nullptr) continue;
        char* version = zmsg_popstr(request);
        char* id = zmsg_popstr(request);
        char* domain = zmsg_popstr(request);
        char* address = zmsg_popstr(request);
        char* identity = zmsg_popstr(request);
        char* mechanism = zmsg_popstr(request);
        zframe_t* key = zmsg_pop(request);
        bool allowed = false;
        if (mechanism != nullptr && strcmp(mechanism, "CURVE") == 0 && key != nullptr &&
            zframe_size(key) == 32) {
            char text[41] = {};
            zmq_z85_encode(text, zframe_data(key), 32);
            allowed = strcmp(text, zcert_public_txt(server->curveCert)) == 0 ||
                      zcertstore_lookup(server->curveClients, text) != nullptr;
        }
        zstr_sendx(handler, "1.0", id != nullptr ? id : "", allowed ? "200" : "400",
                   allowed ? "OK" : "No access", "", "", nullptr);
        zframe_destroy(&key);
        for (char* text : {version, id, domain, address, identity, mechanism}) zstr_free(&text);
        zmsg_destroy(&request);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&handler);
}

}  // namespace

bool sBindFrontend(vServer* server) {
    if (server->curveCert != nullptr) {
        // (Another CURVE server of this process holds the ZAP endpoint: this one cannot start.)
        server->auth = zactor_new(sZapActor, server);
        if (server->auth == nullptr || !server->authReady.load()) return false;
        zcert_apply(server->curveCert, server->router);
        zsock_set_curve_server(server->router, 1);
        zsock_set_zap_domain(server->router, "helixport");
    }
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!server->localOnly) vDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
    const int port = zsock_bind(server->router, "tcp://%s:*", text);
    if (port <= 0) return false;
    server->frontPort = static_cast<uint16_t>(port);
    return true;
}

}  // namespace helixport::server

using namespace helixport::server;

extern "C" {

vErr vServer_SetCurve(vServer* server, const char* serverCertFile, const char* allowedClientsDir) {
    if (server == nullptr || serverCertFile == nullptr || allowedClientsDir == nullptr || server->started)
        return vErrParam;
    vNet_InitCzmq();
    zcert_t* cert = zcert_load(serverCertFile);
    zcertstore_t* clients = zsys_file_exists(allowedClientsDir) ? zcertstore_new(allowedClientsDir) : nullptr;
    // A key pair needs its secret half: a public certificate alone cannot serve.
    if (cert == nullptr || clients == nullptr ||
        strcmp(zcert_secret_txt(cert), "0000000000000000000000000000000000000000") == 0) {
        zcert_destroy(&cert);
        zcertstore_destroy(&clients);
        return vErrNotFound;
    }
    zcert_destroy(&server->curveCert);
    zcertstore_destroy(&server->curveClients);
    server->curveCert = cert;
    server->curveClients = clients;
    return vErrNone;
}

}  // extern "C"
