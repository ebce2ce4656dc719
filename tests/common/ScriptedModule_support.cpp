/*
 * Serves one host connection at a time on a loopback port, from a background thread the
 * constructor starts. run() accepts a connection, publishes clientFd_ under mu_ and wakes waiters,
 * then serve() splits the byte stream into frames. mu_ guards clientFd_, frames_ and handler_. cv_
 * wakes send() when a connection appears and awaitFrame() when a frame arrives. Both loops poll
 * with 50 ms timeouts, so the destructor's stop_ is noticed within about that long.
 */
#include "ScriptedModule_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace linktest {

ScriptedModule::ScriptedModule(uint8_t address) : address_(address) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listenFd_, 4);
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts only after port_ is set.
    thread_ = std::thread([this] { run(); });
}

ScriptedModule::~ScriptedModule() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
}

uint32_t ScriptedModule::loopback() {
    return htonl(INADDR_LOOPBACK);
}

void ScriptedModule::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

bool ScriptedModule::send(const Bytes& bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false when no host connects within 2 s. Otherwise it succeeds only when every byte
    // is sent at once.
    if (!cv_.wait_for(lock, std::chrono::seconds(2), [this] { return clientFd_ >= 0; })) return false;
    return ::send(clientFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void ScriptedModule::dropConnection() {
    std::lock_guard<std::mutex> lock(mu_);
    if (clientFd_ >= 0) shutdown(clientFd_, SHUT_RDWR);
}

std::vector<Bytes> ScriptedModule::frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

bool ScriptedModule::awaitFrame(const Bytes& frame, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return std::find(frames_.begin(), frames_.end(), frame) != frames_.end(); });
}

void ScriptedModule::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // A poll timeout or error just loops, so stop_ is checked every 50 ms.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        // TCP_NODELAY sends small replies at once instead of holding them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections_++;
        {
            std::lock_guard<std::mutex> lock(mu_);
            clientFd_ = fd;
        }
        cv_.notify_all();
        // serve() returns when the peer closes or on stop. Only then is the next connection
        // accepted.
        serve(fd);
        {
            std::lock_guard<std::mutex> lock(mu_);
            clientFd_ = -1;
        }
        close(fd);
    }
}

void ScriptedModule::serve(int fd) {
    Bytes pending;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed and a negative value is a receive error; either ends this
        // connection.
        if (n <= 0) return;
        pending.insert(pending.end(), buffer, buffer + n);
        // Whole frames only: address, length, payload.
        while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
            Bytes frame(pending.begin(), pending.begin() + 2 + pending[1]);
            pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
            Bytes reply;
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mu_);
                frames_.push_back(frame);
                // The handler is copied under the lock and called after it is released, so a
                // handler never runs with mu_ held.
                handler = handler_;
            }
            cv_.notify_all();
            // The sync probe gets {address_, 0x00} while probes are answered, and no reply
            // otherwise.
            if (frame == Bytes{0xAD, 0x00}) {
                if (answerProbes_) reply = {address_, 0x00};
            } else if (handler) {
                reply = handler(frame);
            }
            if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
}

}  // namespace linktest
