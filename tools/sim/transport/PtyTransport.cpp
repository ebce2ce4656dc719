#include "tools/sim/transport/PtyTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/sim/LinkEndpoint.h"

namespace hxsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxWaitMs = 1000;  // every wait is bounded; a stop or new output wakes it earlier
constexpr size_t kReadChunk = 4096;

/// The time one character of 10 bits takes at `rate` bits per second.
Clock::duration characterTime(uint32_t rate) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000ull / rate));
}

void earliest(std::optional<Clock::time_point>* at, Clock::time_point t) {
    if (!*at || t < **at) *at = t;
}

}  // namespace

uint32_t termiosRate(unsigned speed) {
    static const struct {
        speed_t constant;
        uint32_t rate;
    } kRates[] = {{B50, 50},         {B75, 75},         {B110, 110},        {B134, 134},
                  {B150, 150},       {B200, 200},       {B300, 300},        {B600, 600},
                  {B1200, 1200},     {B1800, 1800},     {B2400, 2400},      {B4800, 4800},
                  {B9600, 9600},     {B19200, 19200},   {B38400, 38400},    {B57600, 57600},
                  {B115200, 115200}, {B230400, 230400}, {B460800, 460800},  {B500000, 500000},
                  {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};
    for (const auto& r : kRates)
        if (r.constant == speed) return r.rate;
    return 0;
}

struct PtyTransport::Impl {
    LinkEndpoint* device = nullptr;
    Options options;
    int master = -1;
    int slave = -1;  // held open so that the master never reads EIO while the host has the port closed
    int wake = -1;
    std::string slavePath;
    bool linked = false;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> toHost{0}, fromHost{0};
    std::atomic<uint32_t> rate{0};

    std::mutex mu;
    std::deque<uint8_t> queue;  // guarded by mu: the device's bytes not yet on the line
    uint64_t cleared = 0;       // guarded by mu: how often the queue was emptied
    bool present = true;        // guarded by mu

    /// One direction of the line, on the transport's thread only. A burst starts when the direction
    /// goes from idle to busy; `free` is when its last character crossed.
    struct Direction {
        bool busy = false;
        uint32_t rate = 0;  // 0: unpaced
        Clock::time_point free;

        /// Characters due by `now`, at most `most`; when none is, `*wakeAt` gets the next one's time.
        size_t due(Clock::time_point now, size_t most, std::optional<Clock::time_point>* wakeAt) const {
            if (!rate) return most;
            const Clock::duration ct = characterTime(rate);
            const size_t n =
                size_t(std::min<int64_t>(int64_t(most), (now - free) / ct));  // 64-bit also on 32-bit hosts
            if (n == 0) earliest(wakeAt, free + ct);
            return n;
        }
        void crossed(size_t n) {
            if (rate) free += characterTime(rate) * ptrdiff_t(n);
        }
        /// When the character after the ones that crossed may go (`now` unpaced).
        Clock::time_point next(Clock::time_point now) const {
            return rate ? free + characterTime(rate) : now;
        }
    };
    Direction tx, rx;
    bool inputReady = false;  // the host's bytes are waiting in the kernel

    void poke() {
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;
    }

    void output(const uint8_t* data, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!present) return;
            size_t room = kMaxQueued - std::min(kMaxQueued, queue.size());
            queue.insert(queue.end(), data, data + std::min(size, room));
        }
        poke();
    }

    void presence(bool on) {
        std::lock_guard<std::mutex> lock(mu);
        present = on;
        if (!on) clearQueue();  // what was not sent is lost with the device
    }

    void clearQueue() {  // under mu
        queue.clear();
        ++cleared;
    }

    /// The rate for a new burst: the host's speed on the slave when followed and set, else the fixed one.
    uint32_t burstRate() const {
        if (options.followHostRate) {
            termios t{};
            if (tcgetattr(slave, &t) == 0) {
                if (uint32_t r = termiosRate(cfgetospeed(&t))) return r;
            }
        }
        return options.lineRate;
    }

    void startBurst(Direction& d, Clock::time_point now) {
        d.busy = true;
        d.rate = burstRate();
        d.free = now;
        rate = d.rate;
    }

    /// Writes the device's characters that are due by `now`; true when the host's side is full.
    bool pumpOutput(Clock::time_point now, std::optional<Clock::time_point>* wakeAt) {
        size_t queued;
        {
            std::lock_guard<std::mutex> lock(mu);
            queued = queue.size();
        }
        if (queued == 0) {
            tx.busy = false;
            return false;
        }
        if (!tx.busy) startBurst(tx, now);
        size_t n = tx.due(now, queued, wakeAt);
        if (n == 0) return false;
        std::vector<uint8_t> chunk;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(mu);
            n = std::min(n, queue.size());  // a restart may have emptied it meanwhile
            chunk.assign(queue.begin(), queue.begin() + ptrdiff_t(n));
            generation = cleared;
        }
        // Counted before the write, so that a host that has read the bytes finds them counted; what
        // did not go is taken back below.
        toHost += n;
        const ssize_t w = n ? write(master, chunk.data(), n) : 0;
        toHost -= n - size_t(std::max<ssize_t>(w, 0));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            std::lock_guard<std::mutex> lock(mu);
            clearQueue();  // the line is broken: what waits for it is lost
            return false;
        }
        if (w > 0) {
            {
                std::lock_guard<std::mutex> lock(mu);
                // Only the bytes written: a restart meanwhile has emptied the queue already.
                if (cleared == generation) queue.erase(queue.begin(), queue.begin() + w);
            }
            tx.crossed(size_t(w));
        }
        if (w < ssize_t(n)) return true;  // the host's buffer is full: wait until it reads
        if (queued > n) earliest(wakeAt, tx.next(now));
        return false;
    }

    /// Hands the host's characters that are due by `now` to the device; true when the transport is to
    /// watch for more.
    bool pumpInput(Clock::time_point now, std::optional<Clock::time_point>* wakeAt) {
        if (!device->readsHost()) {
            // Its bytes stay in the kernel; the bounded wait looks again.
            rx.busy = inputReady = false;
            return false;
        }
        if (!rx.busy) {
            if (!inputReady) return true;
            startBurst(rx, now);
        }
        inputReady = false;
        const size_t want = rx.due(now, kReadChunk, wakeAt);
        if (want == 0) return false;
        uint8_t buffer[kReadChunk];
        ssize_t n = read(master, buffer, want);
        if (n > 0) {
            fromHost += uint64_t(n);
            rx.crossed(size_t(n));
            bool on;
            {
                std::lock_guard<std::mutex> lock(mu);
                on = present;
            }
            if (on) device->hostBytes(buffer, size_t(n));  // a device that is away hears nothing
        }
        if (n < ssize_t(want)) {
            rx.busy = false;  // drained: the next byte starts a new burst
            return true;
        }
        earliest(wakeAt, rx.next(now));
        return false;
    }

    void run() {
        while (!stopping) {
            const Clock::time_point now = Clock::now();
            std::optional<Clock::time_point> wakeAt;
            const bool blocked = pumpOutput(now, &wakeAt);
            const bool listen = pumpInput(now, &wakeAt);
            int timeoutMs = kMaxWaitMs;
            if (wakeAt) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count();
                timeoutMs = int(std::clamp<decltype(left)>(left, 0, kMaxWaitMs));
            }
            pollfd fds[2] = {{wake, POLLIN, 0},
                             {master, short((listen ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0}};
            int r = poll(fds, 2, timeoutMs);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                ssize_t k = read(wake, &v, sizeof v);
                (void)k;
            }
            if (fds[1].revents & (POLLERR | POLLNVAL)) break;  // cannot happen while the slave is held
            if (fds[1].revents & POLLIN) inputReady = true;
        }
    }

    /// Opens the pseudo-terminal pair and sets the slave to raw mode.
    bool openPair(std::string* error) {
        auto fail = [&](const char* what) {
            if (error) *error = std::string(what) + ": " + strerror(errno);
            return false;
        };
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0) return fail("posix_openpt");
        if (grantpt(master) != 0 || unlockpt(master) != 0) return fail("unlockpt");
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0) return fail("ptsname");
        slavePath = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return fail("open pseudo-terminal slave");
        termios t{};
        if (tcgetattr(slave, &t) != 0) return fail("tcgetattr");
        cfmakeraw(&t);
        // Following the host: B0 until it sets its speed, so that a host that sets none gets lineRate.
        if (options.followHostRate) {
            cfsetispeed(&t, B0);
            cfsetospeed(&t, B0);
        }
        if (tcsetattr(slave, TCSANOW, &t) != 0) return fail("tcsetattr");
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return fail("eventfd");
        return true;
    }

    /// Points `options.linkPath` at the slave; an older symbolic link there is replaced, never a file.
    bool makeLink(std::string* error) {
        const std::string& path = options.linkPath;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            if (error) *error = path + " exists and is not a symbolic link; not replacing it";
            return false;
        }
        const std::string temporary = path + ".new" + std::to_string(getpid());
        unlink(temporary.c_str());
        if (symlink(slavePath.c_str(), temporary.c_str()) != 0 ||
            rename(temporary.c_str(), path.c_str()) != 0) {
            if (error) *error = "cannot link " + path + " to " + slavePath + ": " + strerror(errno);
            unlink(temporary.c_str());
            return false;
        }
        linked = true;
        return true;
    }

    void removeLink() {
        if (!linked) return;
        linked = false;
        char target[256];
        ssize_t n = readlink(options.linkPath.c_str(), target, sizeof target - 1);
        // Only our own link: another simulator may have taken the path since.
        if (n > 0 && std::string(target, size_t(n)) == slavePath) unlink(options.linkPath.c_str());
    }

    void closeAll() {
        removeLink();
        for (int* fd : {&master, &slave, &wake}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
};

PtyTransport::PtyTransport(LinkEndpoint* device, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->device = device;
    impl_->options = std::move(options);
}

PtyTransport::~PtyTransport() {
    stop();
}

bool PtyTransport::start(std::string* error) {
    Impl& s = *impl_;
    if (s.thread.joinable()) return true;
    if (!s.openPair(error) || (!s.options.linkPath.empty() && !s.makeLink(error))) {
        s.closeAll();
        s.slavePath.clear();
        return false;
    }
    Impl* impl = impl_.get();
    s.stopping = false;
    s.device->setOutput([impl](const uint8_t* d, size_t n) { impl->output(d, n); });
    s.device->setPresence([impl](bool present) { impl->presence(present); });
    s.device->hostConnected(true);  // a serial line is always attached; the device cannot see the port open
    s.thread = std::thread([impl] { impl->run(); });
    return true;
}

void PtyTransport::stop() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        s.device->setOutput(nullptr);
        s.device->setPresence(nullptr);
        s.stopping = true;
        s.poke();
        s.thread.join();
        s.device->hostConnected(false);
    }
    s.closeAll();
}

std::string PtyTransport::slavePath() const {
    return impl_->slavePath;
}

uint64_t PtyTransport::charactersToHost() const {
    return impl_->toHost;
}

uint64_t PtyTransport::charactersFromHost() const {
    return impl_->fromHost;
}

uint32_t PtyTransport::currentRate() const {
    return impl_->rate;
}

}  // namespace hxsim
