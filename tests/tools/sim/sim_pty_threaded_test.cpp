// The pseudo-terminal transport, driven by a host that opens the slave as a serial port and a device
// that echoes what it hears. Pacing is checked as a lower bound only: a busy machine can only make a
// transfer slower.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/sim/LinkEndpoint.h"
#include "tools/sim/transport/PtyTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

/// A device that records the host's bytes and answers each byte 'q' with "ok\n".
class EchoDevice : public hxsim::LinkEndpoint {
  public:
    void hostBytes(const uint8_t* data, size_t size) override {
        Output out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            heard_.insert(heard_.end(), data, data + size);
            out = output_;
            cv_.notify_all();
        }
        for (size_t i = 0; i < size; ++i)
            if (data[i] == 'q' && out) out(reinterpret_cast<const uint8_t*>("ok\n"), 3);
    }
    void setOutput(Output output) override {
        std::lock_guard<std::mutex> lock(mu_);
        output_ = std::move(output);
    }
    void setPresence(Presence) override {}
    void hostConnected(bool connected) override {
        std::lock_guard<std::mutex> lock(mu_);
        connected_ = connected;
    }

    /// Sends `bytes` to the host as the device.
    void emit(const Bytes& bytes) {
        Output out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            out = output_;
        }
        ASSERT_TRUE(out) << "no transport attached";
        out(bytes.data(), bytes.size());
    }
    /// Waits (bounded) until `n` bytes were heard; returns them.
    Bytes awaitHeard(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() >= n; });
        return heard_;
    }
    bool connected() {
        std::lock_guard<std::mutex> lock(mu_);
        return connected_;
    }
    bool attached() {
        std::lock_guard<std::mutex> lock(mu_);
        return bool(output_);
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    Bytes heard_;
    Output output_;
    bool connected_ = false;
};

/// The host's end: the slave opened as a serial port, with the speed it sets.
struct Host {
    int fd = -1;
    explicit Host(const std::string& path, speed_t speed = B0) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && speed != B0) {
            termios t{};
            tcgetattr(fd, &t);
            cfsetispeed(&t, speed);
            cfsetospeed(&t, speed);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Host() {
        if (fd >= 0) close(fd);
    }
    void send(const std::string& s) const { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }
    /// Reads until `n` bytes came or 10 s passed.
    Bytes receive(size_t n) const {
        Bytes out;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (out.size() < n && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            uint8_t b[512];
            ssize_t k = read(fd, b, sizeof b);
            if (k > 0) out.insert(out.end(), b, b + k);
        }
        return out;
    }
};

std::string linkTarget(const std::string& path) {
    char b[256];
    ssize_t n = readlink(path.c_str(), b, sizeof b - 1);
    return n > 0 ? std::string(b, size_t(n)) : std::string();
}

}  // namespace

TEST(PtyTransport, CarriesRawBytesBothWaysThroughTheLinkAndCountsThem) {
    TempDir dir;
    const std::string link = dir.path() + "/ttyHX0";
    EchoDevice device;
    hxsim::PtyTransport::Options options;
    options.linkPath = link;
    hxsim::PtyTransport pty(&device, options);
    std::string error;
    ASSERT_TRUE(pty.start(&error)) << error;
    EXPECT_EQ(linkTarget(link), pty.slavePath());
    EXPECT_TRUE(device.connected());
    {
        Host host(link);
        ASSERT_GE(host.fd, 0);
        // Raw: CR stays CR on the way in, nothing is echoed back, LF is not turned into CR LF.
        host.send("ab\r\x03q");
        EXPECT_EQ(device.awaitHeard(5), (Bytes{'a', 'b', '\r', 0x03, 'q'}));
        EXPECT_EQ(host.receive(3), (Bytes{'o', 'k', '\n'}));
        device.emit({0x00, 0xFF, 0x11, 0x13});  // NUL and the flow-control characters pass too
        EXPECT_EQ(host.receive(4), (Bytes{0x00, 0xFF, 0x11, 0x13}));
    }
    EXPECT_EQ(pty.charactersFromHost(), 5u);
    EXPECT_EQ(pty.charactersToHost(), 7u);
    EXPECT_EQ(pty.currentRate(), 0u);
    pty.stop();
    EXPECT_FALSE(device.attached());
    EXPECT_FALSE(device.connected());
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the transport";
}

TEST(PtyTransport, LinkPathReplacesAStaleLinkButNeverAFile) {
    TempDir dir;
    const std::string stale = dir.path() + "/stale", file = dir.path() + "/file";
    ASSERT_EQ(symlink("/dev/pts/nonexistent", stale.c_str()), 0);
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    EchoDevice device;
    {
        hxsim::PtyTransport pty(&device, {stale, 0, false});
        std::string error;
        ASSERT_TRUE(pty.start(&error)) << error;
        EXPECT_EQ(linkTarget(stale), pty.slavePath());
    }
    hxsim::PtyTransport pty(&device, {file, 0, false});
    std::string error;
    EXPECT_FALSE(pty.start(&error));
    EXPECT_EQ(error, file + " exists and is not a symbolic link; not replacing it");
    EXPECT_EQ(pty.slavePath(), "");
    EXPECT_FALSE(device.attached());
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// N characters at R bits per second take at least N * 10 / R, in each direction; the rate is the fixed
// one, or the host's own speed when the transport follows it.
TEST(PtyTransport, PacedTransferTakesAtLeastTenBitsPerCharacter) {
    struct Case {
        const char* name;
        hxsim::PtyTransport::Options options;
        speed_t hostSpeed;
        uint32_t expectedRate;
    } cases[] = {
        {"fixed 9600", {"", 9600, false}, B0, 9600},
        {"host's 4800 over a fixed 115200", {"", 115200, true}, B4800, 4800},
        {"host sets none: the fixed 9600", {"", 9600, true}, B0, 9600},
    };
    constexpr size_t kCount = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto least = std::chrono::microseconds(uint64_t(kCount) * 10 * 1000000 / c.expectedRate);
        EchoDevice device;
        hxsim::PtyTransport pty(&device, c.options);
        std::string error;
        ASSERT_TRUE(pty.start(&error)) << error;
        Host host(pty.slavePath(), c.hostSpeed);
        ASSERT_GE(host.fd, 0);

        auto t0 = Clock::now();
        device.emit(Bytes(kCount, 'x'));
        EXPECT_EQ(host.receive(kCount).size(), kCount);
        EXPECT_GE(Clock::now() - t0, least) << "device to host";
        EXPECT_EQ(pty.currentRate(), c.expectedRate);

        t0 = Clock::now();
        host.send(std::string(kCount, 'y'));
        EXPECT_EQ(device.awaitHeard(kCount).size(), kCount);
        EXPECT_GE(Clock::now() - t0, least) << "host to device";

        EXPECT_EQ(pty.charactersToHost(), kCount);
        EXPECT_EQ(pty.charactersFromHost(), kCount);
    }
}
