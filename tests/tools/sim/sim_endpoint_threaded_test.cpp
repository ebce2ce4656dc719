// A module driven through its LinkEndpoint by a stand-in transport: a request is answered on the
// thread that hands its bytes in, before hostBytes returns; replies held back by an injected
// latency come later from the module's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/sim/Simulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Collects what the module emits, with the thread that emitted it.
struct FakeTransport {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::thread::id, Bytes>> out;

    void attach(hxsim::ModuleSimulator& m) {
        m.setOutput([this](const uint8_t* d, size_t n) {
            std::lock_guard<std::mutex> lock(mu);
            out.emplace_back(std::this_thread::get_id(), Bytes(d, d + n));
            cv.notify_all();
        });
        m.hostConnected(true);
    }
    std::vector<std::pair<std::thread::id, Bytes>> taken() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(out, {});
    }
    bool awaitCount(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return out.size() >= n; });
    }
};

hxsim::ModuleConfig config() {
    hxsim::ModuleConfig c;
    c.serial = 0x51;
    c.heartbeatMs = 0;
    c.name = std::string(50, 'n');  // read back in three chunks
    return c;
}

const Bytes kGetModel = {0x02, 0x03, 0x03, 0x48, 0x00};
const Bytes kModelReply = {0x02, 0x04, 0x03, 0x08, 0x00, 0x13};

}  // namespace

TEST(SimEndpoint, AnswersOnTheCallersThreadBeforeHostBytesReturns) {
    FakeTransport t;  // outlives the module
    hxsim::ModuleSimulator m(config(), nullptr);
    t.attach(m);
    const auto me = std::this_thread::get_id();

    // Split byte by byte: the reply goes out with the last byte of the request.
    for (size_t i = 0; i + 1 < kGetModel.size(); ++i) m.hostBytes(&kGetModel[i], 1);
    EXPECT_TRUE(t.taken().empty());
    m.hostBytes(&kGetModel.back(), 1);
    auto got = t.taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, me);
    EXPECT_EQ(got[0].second, kModelReply);

    // A request and a second one in the same bytes: every reply frame, in order, on this thread.
    const Bytes getName = {0x02, 0x03, 0x03, 0x60, 0x00};
    Bytes both = getName;
    both.insert(both.end(), kGetModel.begin(), kGetModel.end());
    m.hostBytes(both.data(), both.size());
    got = t.taken();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].first, me);
        ASSERT_GE(got[i].second.size(), 6u);
        EXPECT_EQ(got[i].second[3], 32) << "name chunk " << i;
        EXPECT_EQ(got[i].second.back() & 0x7F, i) << "chunks in sequence";
    }
    EXPECT_EQ(got[3].second, kModelReply);
}

TEST(SimEndpoint, LatencyRepliesComeLaterFromTheModule) {
    hxsim::ModuleConfig c = config();
    hxsim::Fault latency;
    latency.kind = hxsim::FaultKind::Latency;
    latency.n = 100;
    c.faults.push_back(latency);
    FakeTransport t;
    hxsim::ModuleSimulator m(c, nullptr);
    t.attach(m);

    const auto sent = std::chrono::steady_clock::now();
    m.hostBytes(kGetModel.data(), kGetModel.size());
    m.hostBytes(kGetModel.data(), kGetModel.size());
    ASSERT_TRUE(t.awaitCount(2, 2000));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(90));
    for (const auto& [thread, bytes] : t.taken()) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(bytes, kModelReply);
    }
}
