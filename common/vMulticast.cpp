/*
 * Wraps one IPv4 UDP socket joined to a multicast group, in sender, receiver or shared-receiver
 * mode. Create sets up the whole socket or returns null, Send works only in sender mode, and
 * Receive works only in the two receiver modes. Fd exposes the descriptor for polling, and Destroy
 * closes it. The error results are -2 for a null handle, -3 for the wrong mode and -1 for a socket
 * failure.
 */
#include "common/vMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <new>

// fd stays -1 until socket() succeeds; Destroy closes it only when it is 0 or above.
struct vMulticast {
    int fd = -1;
    sockaddr_in group{};
    sockaddr_in bindAddress{};
    sockaddr_in interfaceAddress{};
    uint8_t mode = vMULTICAST_RECEIVER;
};

extern "C" {

// group and interfaceAddress are taken as already in network byte order, while port is host order
// and converted here. An interface of 0 means loopback.
vMulticast* vMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, uint8_t mode) {
    if (mode != vMULTICAST_RECEIVER && mode != vMULTICAST_SENDER && mode != vMULTICAST_SHARED_RECEIVER)
        return nullptr;
    const bool receiver = mode != vMULTICAST_SENDER;
    auto* m = new (std::nothrow) vMulticast;
    if (m == nullptr) return nullptr;
    m->mode = mode;
    if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
    m->group.sin_family = AF_INET;
    m->group.sin_addr.s_addr = group;
    m->group.sin_port = htons(port);
    m->interfaceAddress.sin_family = AF_INET;
    m->interfaceAddress.sin_addr.s_addr = interfaceAddress;
    m->bindAddress.sin_family = AF_INET;
    // Receivers bind the wildcard address at the group port. The sender never calls bind, so its
    // bindAddress is filled but not used.
    if (receiver) {
        m->bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
        m->bindAddress.sin_port = htons(port);
    } else {
        m->bindAddress.sin_addr.s_addr = interfaceAddress;
    }
    // SO_REUSEADDR is on only for a shared receiver, so that several sockets can bind the same
    // port; the other modes set it explicitly to 0.
    const int reuse = mode == vMULTICAST_SHARED_RECEIVER ? 1 : 0;
    // A TTL of 1 keeps datagrams on the local network.
    const unsigned char ttl = 1;
    // Loopback is on, so receivers on the same host get this host's own datagrams.
    const unsigned char loop = 1;
    // A receive blocks for at most 1 s, after which Receive returns -1.
    const timeval timeout{1, 0};
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = interfaceAddress;
    in_addr sendInterface{};
    sendInterface.s_addr = interfaceAddress;
    m->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // Steps run in order and stop at the first failure. The sender also joins the group.
    const bool ok =
        m->fd >= 0 && setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
        (!receiver ||
         bind(m->fd, reinterpret_cast<const sockaddr*>(&m->bindAddress), sizeof m->bindAddress) == 0) &&
        setsockopt(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &sendInterface, sizeof sendInterface) == 0 &&
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
        setsockopt(m->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    // Destroy closes the socket and sets m to nullptr, so the result is null.
    if (!ok) vMulticast_Destroy(&m);
    return m;
}

int vMulticast_Send(vMulticast* m, const void* data, uint32_t length) {
    if (m == nullptr) return -2;
    if (m->mode != vMULTICAST_SENDER) return -3;
    return static_cast<int>(
        sendto(m->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&m->group), sizeof m->group));
}

int vMulticast_Receive(vMulticast* m, void* buffer, uint32_t size) {
    if (m == nullptr) return -2;
    if (m->mode == vMULTICAST_SENDER) return -3;
    // A timeout or any other error gives -1; otherwise the result is the datagram's byte count.
    const ssize_t n = recvfrom(m->fd, buffer, size, MSG_WAITALL, nullptr, nullptr);
    return n < 0 ? -1 : static_cast<int>(n);
}

int vMulticast_Fd(const vMulticast* m) {
    return m == nullptr ? -1 : m->fd;
}

// Returns -2 for a null pointer or handle; otherwise it returns 0 and clears the handle.
int vMulticast_Destroy(vMulticast** m) {
    if (m == nullptr || *m == nullptr) return -2;
    if ((*m)->fd >= 0) close((*m)->fd);
    delete *m;
    *m = nullptr;
    return 0;
}

}  // extern "C"
