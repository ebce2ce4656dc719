/*
 * Answers UDP discovery probes on behalf of the simulated modules. `start` binds the probe port on
 * every address and joins the discovery multicast group on each IPv4 interface address. It then
 * creates an eventfd and starts a thread running `Impl::run`. For each probe, `run` sends one
 * reply per entry that the `entries` callback returns at that moment. `stop` wakes the thread
 * through the eventfd, joins it, and then closes both descriptors; the destructor calls `stop`.
 */
#include "tools/sim/transport/Discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/vProtocol.h"
#include "tools/sim/transport/TcpTransport.h"

namespace hxsim {

// Reply layout: byte 0 is 2, byte 1 is the address, bytes 2-3 the port low byte first, bytes 4-7
// the serial low byte first, byte 12 the model, and all other bytes zero. A port of 0x1234 gives
// 34 12.
std::vector<uint8_t> discoveryReply(const DiscoveryEntry& e) {
    std::vector<uint8_t> r(HELIXPORT_DISCOVERY_DATAGRAM_SIZE, 0);
    r[0] = 2;
    r[1] = e.address;
    r[2] = uint8_t(e.port);
    r[3] = uint8_t(e.port >> 8);
    for (int i = 0; i < 4; ++i) r[4 + i] = uint8_t(e.serial >> (8 * i));
    r[12] = e.model;
    return r;
}

struct DiscoveryResponder::Impl {
    std::function<std::vector<DiscoveryEntry>()> entries;
    int fd = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    /// A socket bound to the module's own address, or -1 to answer from the responder's socket.
    static int replySocket(const std::string& address) {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        if (address.empty() || inet_pton(AF_INET, address.c_str(), &self.sin_addr) != 1 ||
            self.sin_addr.s_addr == htonl(INADDR_ANY))
            return -1;
        int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (out >= 0 && bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
            close(out);
            out = -1;
        }
        return out;
    }

    void run() {
        uint8_t buffer[64];
        while (!stopping) {
            pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
            // The one-second timeout makes the loop recheck `stopping`; EINTR loops again, and any
            // other poll error ends the thread.
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
            // A readable eventfd means `stop` was called.
            if (fds[0].revents & POLLIN) break;
            if (!(fds[1].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 1 || buffer[0] != 1) continue;  // not a probe (our own replies included)
            // Replies go to the sender's IP but always to the fixed reply port, not the probe's
            // source port.
            from.sin_port = htons(HELIXPORT_DISCOVERY_REPLY_PORT);
            // The entries are fetched per probe, so modules added or removed in the meantime are
            // seen.
            for (const DiscoveryEntry& e : entries()) {
                std::vector<uint8_t> reply = discoveryReply(e);
                int out = replySocket(e.ipAddress);
                sendto(out >= 0 ? out : fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from);
                if (out >= 0) close(out);
            }
        }
    }
};

DiscoveryResponder::DiscoveryResponder(std::function<std::vector<DiscoveryEntry>()> entries)
    : impl_(std::make_unique<Impl>()) {
    impl_->entries = std::move(entries);
}

DiscoveryResponder::~DiscoveryResponder() {
    stop();
}

bool DiscoveryResponder::start(std::string* error) {
    // Reports through `error` only when it is not null, and closes the socket so a failed start
    // leaves `fd` at -1.
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        if (impl_->fd >= 0) close(impl_->fd);
        impl_->fd = -1;
        return false;
    };
    if (!inNetworkNamespace())
        return fail(
            "UDP discovery runs only inside a network namespace (start the simulator with ip netns exec)");
    impl_->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl_->fd < 0) return fail(std::string("socket: ") + strerror(errno));
    int one = 1;
    // Lets the bind succeed next to other sockets on the probe port that set the same option.
    setsockopt(impl_->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(HELIXPORT_DISCOVERY_PROBE_PORT);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(impl_->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail(std::string("cannot bind the discovery port: ") + strerror(errno));
    ifaddrs* list = nullptr;
    int joined = 0;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            ip_mreq mreq{};
            inet_pton(AF_INET, HELIXPORT_DISCOVERY_GROUP, &mreq.imr_multiaddr);
            mreq.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            if (setsockopt(impl_->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) ++joined;
        }
        freeifaddrs(list);
    }
    // Joining counts per interface address, and one join is enough.
    if (joined == 0) return fail("could not join the discovery group on any interface");
    impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake < 0) return fail(std::string("eventfd: ") + strerror(errno));
    Impl* impl = impl_.get();
    // The thread holds a raw pointer; `stop` joins it before `impl_` can be destroyed.
    impl_->thread = std::thread([impl] { impl->run(); });
    return true;
}

void DiscoveryResponder::stop() {
    if (impl_->thread.joinable()) {
        uint64_t v = 1;
        ssize_t n = write(impl_->wake, &v, sizeof v);
        (void)n;
        impl_->stopping = true;
        impl_->thread.join();
    }
    // Closing only after the join keeps the descriptors valid while the thread polls them. Setting
    // them to -1 makes a second `stop` do nothing.
    if (impl_->fd >= 0) close(impl_->fd);
    if (impl_->wake >= 0) close(impl_->wake);
    impl_->fd = impl_->wake = -1;
}

}  // namespace hxsim
