/*
 * Answers discovery probes from a thread that runs inside the lab namespace. The constructor
 * starts that thread and blocks until it reports itself listening (or unable to enter the
 * namespace) or until the start budget runs out. The destructor signals an eventfd that the thread
 * polls both between probes and during reply delays, then joins it. For each accepted probe, every
 * scripted reply is sent in order, each from its own socket bound to that reply's lab address, to
 * the prober's address at the reply port.
 */
#include "tests/support/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/vProtocol.h"

std::vector<uint8_t> DiscoveryReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model) {
    // Bytes not written below stay zero; port and serial go in low byte first, so port 0x1234
    // gives r[2]=0x34 and r[3]=0x12.
    std::vector<uint8_t> r(HELIXPORT_DISCOVERY_DATAGRAM_SIZE, 0);
    r[0] = 2;
    r[1] = address;
    r[2] = port & 0xFF;
    r[3] = port >> 8;
    for (int i = 0; i < 4; i++) r[4 + i] = (serial >> (8 * i)) & 0xFF;
    r[12] = model;
    return r;
}

namespace {

/// How long the constructor waits for the listener, and the longest single wait for a probe (a stop
/// wakes it at once).
constexpr auto kStartBudget = std::chrono::seconds(10);
constexpr int kProbeWaitMs = 1000;

}  // namespace

DiscoveryResponder::DiscoveryResponder(const NetnsLab& lab, std::vector<ModuleReply> replies)
    : lab_(lab), replies_(std::move(replies)), stopFd_(eventfd(0, EFD_CLOEXEC)) {
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // started() is called whether or not serve() ran, so a namespace that cannot be entered does
    // not leave the constructor waiting out the whole budget.
    thread_ = lab.spawnIn(lab.labName(), [this](bool entered) {
        if (entered) serve();
        started();
    });
    std::unique_lock<std::mutex> hold(lock_);
    // When the budget runs out the constructor returns anyway, and the responder may not be
    // listening yet.
    startedCv_.wait_for(hold, kStartBudget, [this] { return started_; });
}

DiscoveryResponder::~DiscoveryResponder() {
    const uint64_t one = 1;
    // The eventfd is never read, so it stays readable once written, and both the probe loop and a
    // pause in progress see the stop.
    if (write(stopFd_, &one, sizeof one) != ssize_t(sizeof one)) abort();  // the thread would not end
    thread_.join();
    close(stopFd_);
}

void DiscoveryResponder::started() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        started_ = true;
    }
    startedCv_.notify_all();
}

bool DiscoveryResponder::pause(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {stopFd_, POLLIN, 0};
        const int n = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (n > 0) return false;
        // A signal makes poll fail with EINTR, and the loop then polls again for only what is
        // left: 300 ms interrupted after 100 waits about 200 more. Any other error ends the pause
        // as if stopped.
        if (n == 0 || errno != EINTR) return n == 0;
    }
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
    // The group is joined on the lab's first address (.2).
    inet_pton(AF_INET, lab_.address(2).c_str(), &join.imr_interface);
    setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    started();
    for (;;) {
        pollfd p[2] = {{s, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(p, 2, kProbeWaitMs) < 0 && errno != EINTR) break;
        if (p[1].revents != 0) break;
        if ((p[0].revents & POLLIN) == 0) continue;
        uint8_t probe[64];
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only datagrams of exactly the discovery size whose first byte is 1 count as probes;
        // anything else is dropped without a reply.
        if (n != HELIXPORT_DISCOVERY_DATAGRAM_SIZE || probe[0] != 1) continue;
        probes_++;
        // Replies go back to the prober's address, but at the reply port rather than the port the
        // probe came from.
        from.sin_port = htons(HELIXPORT_DISCOVERY_REPLY_PORT);
        for (const ModuleReply& r : replies_) {
            // A stop during a delay abandons the remaining replies; the next poll then sees the
            // stop and ends the loop.
            if (r.delayMS > 0 && !pause(r.delayMS)) break;
            int out = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in self = {};
            self.sin_family = AF_INET;
            inet_pton(AF_INET, lab_.address(r.host).c_str(), &self.sin_addr);
            // Binding to the reply's own lab address makes each reply arrive from that host.
            bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self);
            sendto(out, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            close(out);
        }
    }
    close(s);
}
