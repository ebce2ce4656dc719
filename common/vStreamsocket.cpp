/*
 * Wraps a non-blocking IPv4 TCP socket in a vStream. vStream_CreateSocket fills a SocketState,
 * connects it and hands socketGet, socketPut, socketWrite and socketDelete to vStream_Create with
 * the state as their context. Gets are served from the receive buffer first and refill it with one
 * recv after waiting for readability. Writes send under the lock and retry while the send buffer
 * is full. Both paths may reconnect through connectLocked, which replaces the descriptor, so the
 * reader re-checks descriptor and flag under the lock after its unlocked recv.
 */
#include "common/vStreamsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "common/vStreamInternal.h"
#include "common/vTime.h"

namespace {

// valid() compares each context pointer's marker with this value before use, and socketDelete
// clears it before freeing the state.
constexpr uint32_t kSocketMarker = 0xDEAD;
constexpr uint32_t kFlagConnected = 0x1;
// When no byte goes out, a write polls after rounds 1 to 9 and stops at round 10, so it waits at
// most 9 × 60 = 540 ms before vErrWrite.
constexpr int kWriteAttempts = 10;
constexpr int kWriteWaitMS = 60;

struct SocketState {
    uint16_t port = 0;
    struct sockaddr_in address = {};
    // The descriptor and the connected flag are shared by the reader and the writer thread (either
    // may reconnect), so they are only touched under `lock`.
    int fd = -1;
    uint32_t flags = 0;
    uint32_t marker = kSocketMarker;
    std::mutex lock;
    vstream_internal::ReadBuffer rx;  // reader thread only
};

bool valid(const SocketState* st) {
    return st != nullptr && st->marker == kSocketMarker;
}

// Time-out, refusal, EAGAIN and reset become vErrConnection; every other errno from connecting
// becomes vErrIO.
vErr connectErrorFor(int e) {
    return (e == ETIMEDOUT || e == ECONNREFUSED || e == EAGAIN || e == ECONNRESET) ? vErrConnection : vErrIO;
}

/// Connects (or reconnects) the state's socket. Caller holds st->lock.
vErr connectLocked(SocketState* st) {
    // A reconnect first closes the old socket and clears the connected flag; if the new attempt
    // fails, the state stays at fd -1 and not connected.
    if (st->fd >= 0) {
        st->flags &= ~kFlagConnected;
        close(st->fd);
        st->fd = -1;
        vTime_MSSleep(10);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return vErrIO;
    // Non-blocking connect bounded by a time-out of its own rather than the system's minutes.
    int e = 0;
    // A non-blocking connect usually answers EINPROGRESS: writability within the time-out means it
    // finished, and SO_ERROR then gives its result, 0 on success. An immediate success leaves e at
    // 0.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&st->address), sizeof st->address) != 0) {
        e = errno;
        if (e == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int r;
            do {
                r = poll(&p, 1, vSTREAM_SOCKET_CONNECT_TIMEOUT_MS);
            } while (r < 0 && errno == EINTR);
            socklen_t len = sizeof e;
            if (r == 0) {
                e = ETIMEDOUT;
            } else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) {
                e = errno;
            }
        }
    }
    if (e != 0) {
        close(fd);
        return connectErrorFor(e);
    }
    // TCP_NODELAY sends small writes at once, a zero SO_RCVTIMEO means no receive time-out, linger
    // {1, 0} makes close reset the connection at once, and FIONBIO keeps the socket non-blocking.
    int one = 1;
    struct timeval noTimeout = {0, 0};
    struct linger linger = {1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger) != 0 || ioctl(fd, FIONBIO, &one) != 0) {
        close(fd);
        return vErrIO;
    }
    st->fd = fd;
    st->flags |= kFlagConnected;
    return vErrNone;
}

/// The descriptor of a connected socket, or -1.
int connectedFd(SocketState* st) {
    // A reconnect may replace the descriptor right after the lock is released, which is why
    // socketGet re-checks it under the lock before acting on a failed receive.
    std::lock_guard<std::mutex> guard(st->lock);
    return (st->flags & kFlagConnected) ? st->fd : -1;
}

vErr socketGet(uint8_t* byte, void* state) {
    auto* st = static_cast<SocketState*>(state);
    if (!valid(st) || byte == nullptr) return vErrParam;
    // Bytes left from an earlier recv are served first, so one recv answers many gets.
    if (st->rx.take(byte)) return vErrNone;
    int fd = connectedFd(st);
    if (fd < 0) return vErrConnection;

    // 0 means nothing arrived within kGetWaitMS and -2 is reported as vErrIO; any other result
    // goes on to the receive.
    int ready = vstream_internal::waitReadable(fd, vstream_internal::kGetWaitMS);
    if (ready == 0) return vErrNotReady;
    if (ready == -2) return vErrIO;
    // Readable or in error: the receive tells which.
    ssize_t n = recv(fd, st->rx.data, sizeof st->rx.data, 0);
    if (n > 0) {
        st->rx.fill(static_cast<uint32_t>(n));
        st->rx.take(byte);
        return vErrNone;
    }
    std::lock_guard<std::mutex> guard(st->lock);
    if (st->fd != fd || !(st->flags & kFlagConnected)) return vErrNotReady;  // the writer reconnected
    if (n == 0) {
        // The peer closed the connection (the module restarted): the link must notice and reconnect.
        st->flags &= ~kFlagConnected;
        return vErrConnection;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return vErrNotReady;
    // A reset or lost connection is reconnected here under the lock; even a successful reconnect
    // answers vErrNotReady, as no byte was read.
    if (e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT) {
        st->flags &= ~kFlagConnected;
        return connectLocked(st) == vErrNone ? vErrNotReady : vErrConnection;
    }
    return vErrConnection;
}

vErr socketWrite(const uint8_t* buffer, uint32_t length, void* state) {
    auto* st = static_cast<SocketState*>(state);
    if (!valid(st) || (buffer == nullptr && length > 0)) return vErrParam;
    std::unique_lock<std::mutex> guard(st->lock);
    if (!(st->flags & kFlagConnected)) return vErrConnection;
    uint32_t sent = 0;
    int attempts = 0;
    while (sent < length && attempts < kWriteAttempts) {
        ssize_t n = send(st->fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<uint32_t>(n);
            // Progress sets the count back to 1, so the limit counts rounds since the last partial
            // send.
            if (sent < length) attempts = 1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            attempts++;
        } else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            st->flags &= ~kFlagConnected;
            vErr err = connectLocked(st);
            if (err != vErrNone) return err;
            attempts++;
        } else {
            return vErrIO;
        }
        if (sent < length && attempts < kWriteAttempts) {
            // Wait for room in the send buffer, at most one round's time, without holding the lock.
            int fd = st->fd;
            guard.unlock();
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, kWriteWaitMS);
            guard.lock();
            // The flag check after relocking stops the write when the other thread marked the link
            // down during the poll.
            if (!(st->flags & kFlagConnected)) return vErrConnection;
        }
    }
    // Bytes left unsent after the last attempt are an error, not a silent loss.
    return sent == length ? vErrNone : vErrWrite;
}

vErr socketPut(uint8_t byte, void* state) {
    return socketWrite(&byte, 1, state);
}

vErr socketDelete(void* state) {
    auto* st = static_cast<SocketState*>(state);
    if (!valid(st)) return vErrParam;
    if (st->fd >= 0) close(st->fd);
    st->marker = 0;
    delete st;
    return vErrNone;
}

}  // namespace

// address is stored as given, so it must already be in network byte order; the port goes through
// htons. A failed connect and a failed vStream_Create both end in socketDelete and vErrResource.
vErr vStream_CreateSocket(uint32_t address, uint16_t port, vStream** stream) {
    if (stream == nullptr) return vErrResource;
    *stream = nullptr;
    auto* st = new (std::nothrow) SocketState;
    if (st == nullptr) return vErrResource;
    st->port = port;
    st->address.sin_family = AF_INET;
    st->address.sin_port = htons(port);
    st->address.sin_addr.s_addr = address;
    vErr err;
    {
        std::lock_guard<std::mutex> guard(st->lock);
        err = connectLocked(st);
    }
    vStream* s =
        err == vErrNone ? vStream_Create(socketGet, socketPut, socketWrite, socketDelete, st) : nullptr;
    if (s == nullptr) {
        socketDelete(st);
        return vErrResource;
    }
    *stream = s;
    return vErrNone;
}
