/*
 * A test-side host that talks to the simulator over TCP. startSim parses command-line arguments
 * with the simulator's own parser and starts it, and startConnected then connects a RawClient to
 * the first module's port. RawClient appends socket bytes to in_, and parseOne cuts them into
 * [address, length, payload] frames. await hands back the first frame that matches, keeps the
 * others in held_ for later calls and answers heartbeats on the way. Each wait is measured against
 * a deadline taken from nowMs's monotonic clock.
 */
#include "sim_client_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace simtest {

// Seconds and nanoseconds are folded into milliseconds; 2 s plus 5,000,000 ns gives 2005. The
// monotonic clock keeps deadlines unaffected by changes to the wall clock.
int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The args are copied so argv can hold mutable char* into strings that live through the parse,
// with a program name in front as argv[0].
std::unique_ptr<hxsim::Simulator> startSim(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>("helixport-sim")};
    for (std::string& a : copy) argv.push_back(a.data());
    hxsim::SimConfig config;
    bool help = false;
    std::string error;
    if (!hxsim::parseCommandLine(int(argv.size()), argv.data(), &config, &help, &error)) {
        ADD_FAILURE() << "arguments: " << error;
        return nullptr;
    }
    // Failures are non-fatal (ADD_FAILURE) and return null, so the caller has to check the
    // pointer.
    auto sim = std::make_unique<hxsim::Simulator>(config);
    if (!sim->start(&error)) {
        ADD_FAILURE() << "start: " << error;
        return nullptr;
    }
    return sim;
}

void startConnected(Connected& k, const std::vector<std::string>& args) {
    k.sim = startSim(args);
    ASSERT_TRUE(k.sim);
    k.port = k.sim->tcpPort(0);
    ASSERT_TRUE(k.c.connect(k.port));
}

// The specifier ORs in 0x20 as the host bit; index 1 becomes 0x21.
Bytes uei(uint8_t command, uint8_t option, const Bytes& value, uint8_t index) {
    Bytes p{command, option, uint8_t(index | 0x20)};
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

RawClient::~RawClient() {
    close();
}

// Buffered bytes, held frames and the closed flag are reset first, so nothing from an earlier
// connection leaks into the new one.
bool RawClient::connect(uint16_t port, int timeoutMs, const std::string& host) {
    close();
    in_.clear();
    held_.clear();
    peerClosed_ = false;
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        // A socket whose connect failed is closed below, so each retry starts with a fresh socket.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int one = 1;
            // TCP_NODELAY makes small frames go out at once instead of waiting to be coalesced.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (nowMs() >= deadline) return false;
        // A restarting module is not listening yet: wait a little on nothing, bounded by the deadline.
        poll(nullptr, 0, int(std::min<int64_t>(20, deadline - nowMs())));
    }
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Loops over partial sends and gives up silently on an error. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
void RawClient::send(const Bytes& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void RawClient::sendFrame(uint8_t address, const Bytes& payload) {
    Bytes f{address, uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    send(f);
}

// Returns false on time-out, with no socket, or once the peer has closed. A recv of 0 or less sets
// peerClosed_, after which no further reads are tried.
bool RawClient::readSome(int timeoutMs) {
    if (fd_ < 0 || peerClosed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, std::max(0, timeoutMs)) <= 0) return false;
    uint8_t buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        peerClosed_ = true;
        return false;
    }
    in_.insert(in_.end(), buffer, buffer + n);
    return true;
}

// A leading byte that is zero or odd, or a length byte above 28, is counted as stray and dropped
// one byte at a time, and the next byte is tried as a start. [03 02 01 07] drops 03 and then
// yields address 02 with payload 07.
bool RawClient::parseOne(Frame* out) {
    for (;;) {
        if (in_.empty()) return false;
        if (in_[0] == 0 || (in_[0] & 1)) {
            ++stray_;
            in_.erase(in_.begin());
            continue;
        }
        if (in_.size() < 2) return false;
        if (in_[1] > 28) {
            ++stray_;
            in_.erase(in_.begin());
            continue;
        }
        size_t total = size_t(in_[1]) + 2;
        if (in_.size() < total) return false;
        out->address = in_[0];
        out->payload.assign(in_.begin() + 2, in_.begin() + total);
        in_.erase(in_.begin(), in_.begin() + total);
        return true;
    }
}

// Frames held by earlier calls are checked first, so they are handed out before any new input is
// parsed.
std::optional<Frame> RawClient::await(const std::function<bool(const Frame&)>& match, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (match(*it)) {
                Frame f = *it;
                held_.erase(it);
                return f;
            }
        }
        Frame f;
        while (parseOne(&f)) {
            // A heartbeat is a payload [00 n] with n of 0 or 1, answered to the same address as
            // [00 n+2]; [00 01] gets [00 03]. Unmatched heartbeats are counted but not held.
            const bool heartbeat = f.payload.size() == 2 && f.payload[0] == 0 && f.payload[1] < 2;
            if (heartbeat) {
                ++heartbeats_;
                if (answerHeartbeats_) sendFrame(f.address, {0, uint8_t(f.payload[1] + 2)});
            }
            if (match(f)) return f;
            if (!heartbeat) held_.push_back(f);
        }
        int64_t left = deadline - nowMs();
        if (left <= 0) return std::nullopt;
        // Waits at most the time left. If the peer has closed and nothing is buffered, the call
        // returns early instead of waiting out the deadline.
        readSome(int(left));
        if (peerClosed_ && in_.empty()) return std::nullopt;
    }
}

std::optional<Frame> RawClient::awaitPrefix(const Bytes& prefix, int timeoutMs) {
    return await(
        [&](const Frame& f) {
            // The size check comes before std::equal so a short payload is never read past its
            // end; an empty prefix matches any frame.
            return f.payload.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), f.payload.begin());
        },
        timeoutMs);
}

std::optional<Frame> RawClient::request(uint8_t address, const Bytes& payload, const Bytes& prefix,
                                        int timeoutMs) {
    sendFrame(address, payload);
    return awaitPrefix(prefix, timeoutMs);
}

bool RawClient::awaitClosed(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    // Returns true at once when a close was already seen, for example by an earlier await.
    while (!peerClosed_) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        readSome(int(left));
    }
    return true;
}

uint8_t RawClient::sync(int timeoutMs) {
    // Whatever was half-read is dropped: the bytes are scanned for [A 00 A 00], the module's answers
    // to two probes, with A even and non-zero.
    const int64_t deadline = nowMs() + timeoutMs;
    // Frames and bytes from before the handshake are dropped so later awaits only see what follows
    // it.
    held_.clear();
    in_.clear();
    while (nowMs() < deadline) {
        // Each round sends six probes, then scans replies for up to 300 ms, capped by the
        // deadline; rounds repeat until the deadline passes.
        for (int i = 0; i < 6; ++i) send({0xAD, 0x00});
        const int64_t round = std::min(deadline, nowMs() + 300);
        while (nowMs() < round) {
            for (size_t i = 0; i + 3 < in_.size(); ++i) {
                const uint8_t a = in_[i];
                // The pattern is two empty-payload frames from one address. In 02 00 02 00, A is
                // 2, and the four bytes are cut from the buffer.
                if (a && !(a & 1) && in_[i + 1] == 0 && in_[i + 2] == a && in_[i + 3] == 0) {
                    in_.erase(in_.begin(), in_.begin() + i + 4);
                    // Drain the answers to the remaining probes.
                    for (int left = 4; left > 0; --left)
                        if (!await([](const Frame& f) { return f.payload.empty(); }, 300)) break;
                    return a;
                }
            }
            readSome(int(round - nowMs()));
        }
    }
    // 0 can only mean a time-out, because a matched A is never zero.
    return 0;
}

}  // namespace simtest
