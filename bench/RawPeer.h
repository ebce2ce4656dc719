#pragma once
// The benchmarks' baseline: framed requests and replies over loopback TCP between two processes,
// with nothing of the link engine in between. The second process is the benchmark program itself,
// run again as a child with kServerArgument.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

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

/// The first argument that makes a benchmark program the raw server (see startServer).
constexpr const char* kServerArgument = "--raw-peer-server";

/// Whether the program was started as the raw server; main() then returns serve(argc, argv).
inline bool isServer(int argc, char** argv) {
    return argc == 4 && strcmp(argv[1], kServerArgument) == 0;
}

/// The raw server's side (`PROGRAM --raw-peer-server REPLY_HEX ANSWERED`): listens on 127.0.0.1, prints
/// "raw peer listening on PORT", and answers every framed request of payload length ANSWERED (any
/// length when 0) on one connection with the reply bytes, until the connection ends. Its exit status.
inline int serve(int, char** argv) {
    std::vector<uint8_t> reply;
    for (const char* hex = argv[2]; hex[0] != 0 && hex[1] != 0; hex += 2) {
        const char byte[3] = {hex[0], hex[1], 0};
        reply.push_back(static_cast<uint8_t>(strtoul(byte, nullptr, 16)));
    }
    const uint8_t answered = static_cast<uint8_t>(atoi(argv[3]));
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 1;
    printf("raw peer listening on %u\n", unsigned(ntohs(sa.sin_port)));
    fflush(stdout);
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0) return 1;
    noDelay(fd);
    uint8_t frame[2 + 28];
    while (readFrame(fd, frame)) {
        if (answered != 0 && frame[1] != answered) continue;
        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    close(fd);
    return 0;
}

/// The raw server in a second process (this program run again, see serve()): it answers every framed
/// request of payload length `answered` (any length when 0) on one loopback connection with `reply`.
/// Sets *port (0 when it did not start); the server ends with its connection, or is stopped with the
/// returned object.
inline std::unique_ptr<ChildProcess> startServer(const std::vector<uint8_t>& reply, uint8_t answered,
                                                 uint16_t* port) {
    std::string hex;
    for (uint8_t b : reply) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{selfExecutable(), kServerArgument, hex, std::to_string(answered)});
    const std::string prefix = "raw peer listening on ";
    const std::optional<std::string> line =
        server->WaitForLine([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; },
                            std::chrono::seconds(10));
    *port = line ? static_cast<uint16_t>(atoi(line->c_str() + prefix.size())) : 0;
    return server;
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
