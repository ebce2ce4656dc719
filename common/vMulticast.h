#pragma once
/// A UDP multicast socket on one interface: a receiver bound to the group's port, or a sender to it.
/// The link broker's loopback discovery uses it (group 224.0.0.7 on 127.0.0.1, TTL 1).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vMulticast vMulticast;

#define vMULTICAST_RECEIVER 0
#define vMULTICAST_SENDER 1
/// A receiver that shares its port with other shared receivers (address reuse on): each of them gets
/// every datagram sent to the group and port.
#define vMULTICAST_SHARED_RECEIVER 2

/// A multicast socket of `group` on `interfaceAddress` (both IPv4, network byte order; interface 0 is
/// 127.0.0.1). A receiver binds to `port` without address reuse, so a second receiver on the same port
/// fails; a sender sends to group:port. TTL 1, loopback on, receive time-out 1 s. Null on any failure.
vMulticast* vMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, uint8_t mode);
/// Sends length bytes to the group. -2 for null, -3 for a receiver, else sendto's result.
int vMulticast_Send(vMulticast* m, const void* data, uint32_t length);
/// Receives one datagram of up to size bytes. -2 for null, -3 for a sender, -1 on an error or after
/// the 1 s time-out, else the byte count.
int vMulticast_Receive(vMulticast* m, void* buffer, uint32_t size);
/// The socket's descriptor, to wait on it with poll(2); -1 for null.
int vMulticast_Fd(const vMulticast* m);
/// Closes and frees the socket and clears *m. 0, or -2 when m or *m is null.
int vMulticast_Destroy(vMulticast** m);

#ifdef __cplusplus
}
#endif
