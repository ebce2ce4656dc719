#pragma once
/// The link broker's client stream: a byte stream to a module that a link server shares. Each write
/// is one packet sent to the server's front end; reads deliver the server's answer and stream frames
/// byte by byte.

#include <stdint.h>

#include "common/vStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Connects to the server at address (IPv4, network order) and port. The stream's get waits up to
/// 100 ms for a byte (vErrNotReady after that); put is vErrUnimplemented. vErrParam (null
/// out-pointer), vErrMemory, vErrConnection (a connect failed), vErrResource (no stream record or
/// worker); *stream is null on failure.
vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream);

/// The same as a CURVE client: clientCertFile is the client's zcert secret file (its key pair),
/// serverPublicCertFile the server's public zcert file. A server that does not allow the client's key
/// lets nothing through. vErrNotFound when a file cannot be loaded, else as vStream_CreateClient.
vErr vStream_CreateClientCurve(uint32_t address, uint16_t port, const char* clientCertFile,
                               const char* serverPublicCertFile, vStream** stream);

/// CURVE for the client streams made from now on in this process: the client's zcert secret file (its
/// key pair) and the server's public zcert file. Null for either turns CURVE off. vErrNotFound when a
/// file cannot be loaded (the setting is then unchanged). Keys are never logged.
vErr vStream_SetClientCurve(const char* clientCertFile, const char* serverPublicCertFile);

#ifdef __cplusplus
}
#endif
