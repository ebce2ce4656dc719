#include "tests/support/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/vProtocol.h"

std::vector<uint8_t> DiscoveryReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model) {
    std::vector<uint8_t> r(HELIXPORT_DISCOVERY_DATAGRAM_SIZE, 0);
    r[0] = 2;
    r[1] = address;
    r[2] = port & 0xFF;
    r[3] = port >> 8;
    for (int i = 0; i < 4; i++) r[4 + i] = (serial >> (8 * i)) & 0xFF;
    r[12] = model;
    return r;
}

DiscoveryResponder::DiscoveryResponder(const NetnsLab& lab, std::vector<ModuleReply> replies)
    : lab_(lab), replies_(std::move(replies)) {
    thread_ = lab.spawnIn(lab.labName(), [this](bool entered) {
        if (entered) serve();
        ready_ = true;
    });
    while (!ready_) usleep(1000);
}

DiscoveryResponder::~DiscoveryResponder() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

bool DiscoveryResponder::pause(int ms) {
    std::unique_lock<std::mutex> hold(lock_);
    stopped_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop_; });
    return !stop_;
}

void DiscoveryResponder::serve() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(HELIXPORT_DISCOVERY_PROBE_PORT);
    bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq join = {};
    inet_pton(AF_INET, HELIXPORT_DISCOVERY_GROUP, &join.imr_multiaddr);
    inet_pton(AF_INET, lab_.address(2).c_str(), &join.imr_interface);
    setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    ready_ = true;
    while (pause(0)) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t probe[64];
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n != HELIXPORT_DISCOVERY_DATAGRAM_SIZE || probe[0] != 1) continue;
        probes_++;
        from.sin_port = htons(HELIXPORT_DISCOVERY_REPLY_PORT);
        for (const ModuleReply& r : replies_) {
            if (r.delayMS > 0 && !pause(r.delayMS)) break;
            int out = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in self = {};
            self.sin_family = AF_INET;
            inet_pton(AF_INET, lab_.address(r.host).c_str(), &self.sin_addr);
            bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self);
            sendto(out, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            close(out);
        }
    }
    close(s);
}
