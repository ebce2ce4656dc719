// A link's reader takes one byte at a time from its stream. The socket stream must serve those
// bytes from its buffer rather than make a system call per byte: this compares it with one recv(2)
// per byte on the same kind of connection, measured in the same run (ratio well below 1 expected).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "common/vStreamsocket.h"

namespace {

// Bytes sent and read per iteration on each connection, stream and baseline alike.
constexpr size_t kBytesPerRound = 4096;

// A loopback listener on port 0, so the kernel picks a free port, which getsockname then reads
// back; the backlog of 2 leaves room for the stream's connection and the raw one.
struct Loopback {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    Loopback() {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 2);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Loopback() { close(listener); }
    // The descriptor is returned without checking connect; the benchmark relies on loopback
    // succeeding.
    int connectRaw() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
};

void sendAll(int fd, const std::vector<uint8_t>& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, 0);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void BM_SocketStreamByteReads(benchmark::State& state) {
    Loopback net;
    vStream* stream = nullptr;
    if (vStream_CreateSocket(htonl(INADDR_LOOPBACK), net.port, &stream) != vErrNone) {
        state.SkipWithError("no loopback connection");
        return;
    }
    // Order matters: the stream connected before the raw socket, so the first accept returns the
    // stream's peer and the second the raw reader's peer.
    int streamPeer = accept(net.listener, nullptr, nullptr);
    int rawReader = net.connectRaw();
    int rawPeer = accept(net.listener, nullptr, nullptr);
    std::vector<uint8_t> data(kBytesPerRound, 0xA5);
    double streamSeconds = 0, baselineSeconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        // The data is sent before the clock starts, so only reads are timed; bytes still in flight
        // just keep the read loop spinning.
        sendAll(streamPeer, data);
        auto t0 = Clock::now();
        for (size_t i = 0; i < kBytesPerRound;) {
            uint8_t b;
            // Only successful reads count, so the loop ends after exactly 4096 bytes.
            if (vStream_Read(stream, &b, 1) == vErrNone) i++;
        }
        auto t1 = Clock::now();
        sendAll(rawPeer, data);
        auto t2 = Clock::now();
        for (size_t i = 0; i < kBytesPerRound;) {
            uint8_t b;
            if (recv(rawReader, &b, 1, 0) == 1) i++;
        }
        auto t3 = Clock::now();
        double s = std::chrono::duration<double>(t1 - t0).count();
        streamSeconds += s;
        baselineSeconds += std::chrono::duration<double>(t3 - t2).count();
        // Only the stream's time is reported as the iteration time; the recv baseline is
        // accumulated separately for the ratio.
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRound));
    // For example, 0.2 ms through the stream against 4 ms with one recv per byte gives 0.05; it is
    // 0 when no baseline time was measured.
    state.counters["ratio_vs_recv_per_byte"] = baselineSeconds > 0 ? streamSeconds / baselineSeconds : 0;
    vStream_Destroy(&stream);
    close(streamPeer);
    close(rawReader);
    close(rawPeer);
}
BENCHMARK(BM_SocketStreamByteReads)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
