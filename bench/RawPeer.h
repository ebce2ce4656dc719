#pragma once
// The benchmarks' baseline: framed requests and replies over loopback TCP between two processes,
// with nothing of the link engine in between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace rawpeer {

inline bool readFully(int fd, uint8_t* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buffer + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

/// Reads one frame (address, length, payload) into frame (30 bytes room); false at the end.
inline bool readFrame(int fd, uint8_t* frame) {
    return readFully(fd, frame, 2) && readFully(fd, frame + 2, frame[1]);
}

inline void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/// A child process that answers every framed request of payload length `answered` (any length when 0)
/// on one loopback connection with `reply`; returns its pid and sets *port.
inline pid_t startServer(const std::vector<uint8_t>& reply, uint8_t answered, uint16_t* port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener, 1);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = accept(listener, nullptr, nullptr);
        noDelay(fd);
        uint8_t frame[2 + 28];
        while (readFrame(fd, frame)) {
            if (answered != 0 && frame[1] != answered) continue;
            if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        }
        _exit(0);
    }
    close(listener);
    return child;
}

/// A connection to 127.0.0.1:port without Nagle's delay; -1 on failure.
inline int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

}  // namespace rawpeer
