#pragma once
/// What the link broker's server and client stream share (vNetDiscovery.cpp holds it).

#include <czmq.h>

/// A DEALER bound to an ephemeral port on 127.0.0.1 and a DEALER connected to it: a hand-over between
/// two threads, each end with one user. sendTimeoutMS bounds each send on both ends (-1: none). False
/// when a socket, the bind or the connect failed (the caller destroys what exists).
bool vNet_MakeLoopbackPair(zsock_t** bound, zsock_t** connected, int sendTimeoutMS);
