#pragma once
// A scripted module on loopback TCP for the link engine's tests: it answers the sync probe, records
// every frame the host sends, answers other frames through a handler of the test's own, and lets the
// test write raw bytes (heartbeats, corrupt bytes) or drop the connection. Its framing is written
// here, apart from the library's, so that it cannot share the library's framing faults.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;

class ScriptedModule {
  public:
    /// Answers a frame (address, length, payload) with the bytes to send back (may be empty).
    using Handler = std::function<Bytes(const Bytes& frame)>;

    explicit ScriptedModule(uint8_t address = 2);
    ~ScriptedModule();

    uint16_t port() const { return port_; }
    /// IPv4 127.0.0.1 in network byte order.
    static uint32_t loopback();
    void setHandler(Handler handler);
    /// Writes raw bytes to the connected host (waits up to 2 s for a connection).
    bool send(const Bytes& bytes);
    /// Closes the host's connection; the module keeps listening for the next one.
    void dropConnection();
    /// Stops answering the sync probe (and, with listen false, accepting connections).
    void setAnswerProbes(bool on) { answerProbes_ = on; }
    /// Frames received so far.
    std::vector<Bytes> frames();
    /// Waits up to ms for a received frame equal to frame; true when it came.
    bool awaitFrame(const Bytes& frame, int ms = 2000);
    /// Number of accepted connections so far.
    int connections() const { return connections_; }

  private:
    void run();
    void serve(int fd);

    uint8_t address_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answerProbes_{true};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    int clientFd_ = -1;
    std::vector<Bytes> frames_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace linktest
