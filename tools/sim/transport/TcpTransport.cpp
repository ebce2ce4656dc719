/*
 * Serves one simulated module over TCP: a listener on the given IPv4 address and port, at most one
 * accepted host at a time, and a thread that accepts, hands the host's bytes to the module and
 * follows the module's presence. The module's output and presence callbacks share listenFd,
 * clientFd and wantListen with that thread under mu, and the eventfd wake makes the thread's poll
 * return at once after a presence change or stop. When the module goes away the thread closes the
 * listener (with newPortOnRestart, forgetting its port) and drops the client; when it returns, the
 * listener is bound again, retried every 100 ms.
 */
#include "tools/sim/transport/TcpTransport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tools/sim/LinkEndpoint.h"

namespace hxsim {

// True when this process's network namespace differs from that of process 1. It first matches the
// inode and device of /proc/self/ns/net against each entry under /run/netns, then compares them
// with /proc/1/ns/net. It returns false when either /proc link cannot be stat'ed.
bool inNetworkNamespace() {
    struct stat self {};
    if (stat("/proc/self/ns/net", &self) != 0) return false;
    // A namespace made with "ip netns add" is bind-mounted under /run/netns.
    if (DIR* dir = opendir("/run/netns")) {
        bool found = false;
        while (dirent* e = readdir(dir)) {
            struct stat ns {};
            std::string path = std::string("/run/netns/") + e->d_name;
            // Names starting with a dot, including "." and "..", are skipped.
            if (e->d_name[0] != '.' && stat(path.c_str(), &ns) == 0 && ns.st_ino == self.st_ino &&
                ns.st_dev == self.st_dev)
                found = true;
        }
        closedir(dir);
        if (found) return true;
    }
    struct stat init {};
    if (stat("/proc/1/ns/net", &init) != 0) return false;
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

bool isLoopbackAddress(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

struct TcpTransport::Impl {
    LinkEndpoint* module;
    std::string address;
    // Atomic because port() reads it from other threads while bindListener and run change it; 0
    // asks the kernel for a free port.
    std::atomic<uint16_t> port{0};
    bool newPortOnRestart = false;
    uint16_t previousPort = 0;  // newPortOnRestart: the port before the restart
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    std::mutex mu;
    int listenFd = -1;       // guarded by mu
    int clientFd = -1;       // guarded by mu
    bool wantListen = true;  // guarded by mu: false while the module is away

    bool bindListener(std::string* error) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (error) *error = std::string("socket: ") + strerror(errno);
            return false;
        }
        int one = 1;
        // Lets the same port be bound again right after the old listener closes, while its
        // connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port.load());
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
            close(fd);
            if (error) *error = "bad TCP address " + address;
            return false;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
            if (error)
                *error = "cannot listen on " + address + ":" + std::to_string(port.load()) + ": " +
                         strerror(errno);
            close(fd);
            return false;
        }
        socklen_t len = sizeof sa;
        // Reads back the port actually bound; it differs from the requested one only when that was
        // 0.
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        if (newPortOnRestart && previousPort != 0 && ntohs(sa.sin_port) == previousPort) {
            // The old port came back by chance: take another one while this one is held.
            const bool ok = bindListener(error);
            close(fd);
            return ok;
        }
        port = ntohs(sa.sin_port);  // the same port is bound again after a restart
        // Published under mu because presence() shuts this descriptor down from the module's
        // thread.
        std::lock_guard<std::mutex> lock(mu);
        listenFd = fd;
        return true;
    }

    void poke() {
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;
    }

    // Detaches the client under mu, then closes it and reports the disconnect outside the lock.
    // With no client it does nothing, so repeated calls report only once.
    void dropClient() {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mu);
            fd = clientFd;
            clientFd = -1;
        }
        if (fd >= 0) {
            close(fd);
            module->hostConnected(false);
        }
    }

    // Runs on the module's thread and sends under mu, so the client cannot be closed during a
    // send. A send that fails with EAGAIN after the 2-second SO_SNDTIMEO shuts the connection down
    // when the module reads the host; when it does not, the rest is dropped and the connection
    // kept.
    void output(const uint8_t* data, size_t size) {
        const bool hostRead = module->readsHost();  // before mu: the module's lock comes first
        std::lock_guard<std::mutex> lock(mu);
        size_t done = 0;
        while (clientFd >= 0 && done < size) {
            ssize_t n = send(clientFd, data + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // A module that floods a host which stops reading keeps at it: what does not fit is lost.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !hostRead) break;
            if (n <= 0) {
                shutdown(clientFd, SHUT_RDWR);  // the reader sees the end and drops the client
                break;
            }
            done += size_t(n);
        }
    }

    // Only shuts the sockets down: the thread may be polling these descriptors, so the thread
    // itself closes them on its next pass after the poke.
    void presence(bool present) {
        {
            std::lock_guard<std::mutex> lock(mu);
            wantListen = present;
            // The listener stops first, so a host that sees its link drop finds the port closed.
            if (!present && listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
            if (!present && clientFd >= 0) shutdown(clientFd, SHUT_RDWR);
        }
        poke();
    }

    void run() {
        uint8_t buffer[512];
        // -1: the normal one-second wait; 100 after a failed bind, so the bind is retried soon.
        int retryMs = -1;
        while (!stopping) {
            int lfd, cfd;
            bool want;
            {
                std::lock_guard<std::mutex> lock(mu);
                lfd = listenFd;
                cfd = clientFd;
                want = wantListen;
            }
            if (!want && lfd >= 0) {
                {
                    std::lock_guard<std::mutex> lock(mu);
                    listenFd = -1;
                }
                close(lfd);
                lfd = -1;
                if (newPortOnRestart) {
                    // Remembered so that bindListener refuses this port on the next bind, and
                    // port() reads 0 while the module is away.
                    previousPort = port;
                    port = 0;
                }
                if (cfd >= 0) {
                    dropClient();
                    cfd = -1;
                }
            }
            if (want && lfd < 0) {
                retryMs = bindListener(nullptr) ? -1 : 100;  // the port may still be held briefly
                std::lock_guard<std::mutex> lock(mu);
                lfd = listenFd;
            }
            // A module that stops reading leaves the host's bytes in the socket; a hang-up still shows.
            const short clientEvents = module->readsHost() ? POLLIN : 0;
            // poll ignores a negative descriptor and leaves its revents 0, so a missing listener
            // or client needs no special case.
            pollfd fds[3] = {{wake, POLLIN, 0}, {lfd, POLLIN, 0}, {cfd, clientEvents, 0}};
            int r = poll(fds, 3, retryMs >= 0 ? retryMs : 1000);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                ssize_t n = read(wake, &v, sizeof v);
                (void)n;
            }
            if (lfd >= 0 && (fds[1].revents & POLLIN)) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // A host that stops reading is dropped rather than stalling the module.
                    timeval sendLimit{2, 0};
                    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
                    bool take;
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        // Refused when a host is already connected or when the module went away
                        // after the poll; the socket is closed below.
                        take = clientFd < 0 && wantListen;
                        if (take) clientFd = fd;
                    }
                    if (take) {
                        module->hostConnected(true);
                        // A module that does not read keeps its window small, so the host's sends
                        // fill up at once rather than after megabytes.
                        if (!module->readsHost()) {
                            int small = 2048;
                            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                        }
                    } else {
                        close(fd);  // one host at a time
                    }
                }
            }
            // When the module does not read, only a hang-up or error on the client matters, and it
            // drops the client without reading.
            if (cfd >= 0 && !module->readsHost() && (fds[2].revents & (POLLHUP | POLLERR))) {
                dropClient();
            } else if (cfd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(cfd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    module->hostBytes(buffer, size_t(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    dropClient();
                }
            }
        }
    }
};

TcpTransport::TcpTransport(LinkEndpoint* module, std::string address, uint16_t port, bool newPortOnRestart)
    : impl_(std::make_unique<Impl>()) {
    impl_->module = module;
    impl_->address = std::move(address);
    impl_->port = port;
    impl_->newPortOnRestart = newPortOnRestart;
}

TcpTransport::~TcpTransport() {
    stop();
}

// The listener is bound before the thread starts, so port() already holds the kernel's choice when
// start returns. The callbacks capture the raw Impl pointer, which stop() removes before the
// thread ends.
bool TcpTransport::start(std::string* error) {
    impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake < 0) {
        if (error) *error = std::string("eventfd: ") + strerror(errno);
        return false;
    }
    if (!impl_->bindListener(error)) return false;
    Impl* impl = impl_.get();
    impl_->module->setOutput([impl](const uint8_t* d, size_t n) { impl->output(d, n); });
    impl_->module->setPresence([impl](bool present) { impl->presence(present); });
    impl_->thread = std::thread([impl] { impl->run(); });
    return true;
}

void TcpTransport::stop() {
    // The callbacks are cleared first so that no module thread enters output or presence during
    // shutdown. The thread is then woken and joined, and only after that is the client dropped,
    // reporting hostConnected(false), and the descriptors closed.
    if (impl_->thread.joinable()) {
        impl_->module->setOutput(nullptr);
        impl_->module->setPresence(nullptr);
        impl_->stopping = true;
        impl_->poke();
        impl_->thread.join();
        impl_->dropClient();
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->listenFd >= 0) close(impl_->listenFd);
    impl_->listenFd = -1;
    if (impl_->wake >= 0) close(impl_->wake);
    impl_->wake = -1;
}

uint16_t TcpTransport::port() const {
    return impl_->port;
}

}  // namespace hxsim
