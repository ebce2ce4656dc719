#pragma once
/// The TCP socket stream: a link to a module reached over TCP/IP.

#include <stdint.h>

#include "common/vStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/// How long connecting to a module may take before it reports vErrConnection.
#define vSTREAM_SOCKET_CONNECT_TIMEOUT_MS 3000

/// Connects to `address` (IPv4, network byte order) at TCP `port` and wraps the socket in a stream.
/// The stream's get waits up to 100 ms for a byte (vErrNotReady after that) and answers
/// vErrConnection once the peer has closed the connection; its write reports vErrWrite when the
/// bytes could not all be sent. Sets *stream to null first; vErrResource on any failure.
vErr vStream_CreateSocket(uint32_t address, uint16_t port, vStream** stream);

#ifdef __cplusplus
}
#endif
