/*
 * Tests vLogger, which runs a log procedure over and over on its own thread, writing to an open
 * file while enabled. Pump holds what the procedure and the test share. The Logger fixture creates
 * each logger disabled on a per-test file and destroys it afterwards unless the handle was already
 * cleared. The tests cover repeated enable and disable, disable and destroy from inside the
 * procedure, and invalid handles or files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/vLogger.h"
#include "common/vTime.h"

namespace {

/// What a test's log procedure shares with the test.
struct Pump {
    vLogger logger = nullptr;
    // Atomic because the logger thread increments it while the test polls.
    std::atomic<int> calls{0};
    int stopAfter = 0;  // with selfDisable/selfDestroy: on this call
    std::atomic<bool> selfDisable{false};
    std::atomic<bool> selfDestroy{false};
    // Stays -1 until the procedure has made its self call, then holds that call's vErr result.
    std::atomic<int> selfResult{-1};

    // Each call numbers itself from calls and writes "record N". On call stopAfter it disables or
    // destroys the logger from the logger's own thread. The 1 ms sleep paces the loop.
    static void procedure(vFile file, void* ref) {
        auto* pump = static_cast<Pump*>(ref);
        int call = pump->calls.fetch_add(1) + 1;
        vFile_Printf(file, "record %d\n", call);
        if (call == pump->stopAfter && pump->selfDisable) pump->selfResult = vLogger_Disable(pump->logger);
        if (call == pump->stopAfter && pump->selfDestroy) pump->selfResult = vLogger_Destroy(&pump->logger);
        vTime_MSSleep(1);
    }
};

class Logger : public testing::Test {
  protected:
    void SetUp() override {
        // The process ID and test name keep the files of parallel or successive tests apart, and
        // any leftover file is removed first.
        path = testing::TempDir() + "vLogger_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        unlink(path.c_str());
        pump.logger = vLogger_Create(&pump, Pump::procedure, path.c_str());
        ASSERT_NE(pump.logger, nullptr);
    }
    void TearDown() override {
        if (pump.logger != nullptr) {
            EXPECT_EQ(vLogger_Destroy(&pump.logger), vErrNone);
        }
        unlink(path.c_str());
    }

    // Busy-polls in 1 ms steps until the procedure has run at least n times, with no time limit.
    static void waitForCalls(const Pump& p, int n) {
        while (p.calls.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string contents() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string path;
    Pump pump;
};

TEST_F(Logger, PumpsWhileEnabledAndStopsWhenDisabled) {
    EXPECT_EQ(pump.calls.load(), 0);  // created disabled
    EXPECT_EQ(vLogger_Enable(pump.logger), vErrNone);
    EXPECT_EQ(vLogger_Enable(pump.logger), vErrNone);  // already running: no second thread
    waitForCalls(pump, 3);
    EXPECT_EQ(vLogger_Disable(pump.logger), vErrNone);
    // Once Disable returns, no further call may happen, so the count must be unchanged 20 ms
    // later.
    int calls = pump.calls.load();
    vTime_MSSleep(20);
    EXPECT_EQ(pump.calls.load(), calls);
    // Unbuffered: every record is in the file once the thread has stopped.
    EXPECT_EQ(contents().find("record 1\nrecord 2\nrecord 3\n"), 0u);
    EXPECT_EQ(vLogger_Disable(pump.logger), vErrNone);  // twice is harmless
}

TEST_F(Logger, DisableFromTheLoggerThreadStopsIt) {
    pump.selfDisable = true;
    pump.stopAfter = 2;
    ASSERT_EQ(vLogger_Enable(pump.logger), vErrNone);
    // Waits for the self-disable to report, since it happens inside the second call.
    waitForCalls(pump, 2);
    // Destroy (TearDown) must still collect the stopped thread; so must a new Enable.
    while (pump.selfResult.load() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pump.selfResult.load(), vErrNone);
    pump.selfDisable = false;
    // Enable after a self-disable starts the procedure again, so calls reaches 4.
    EXPECT_EQ(vLogger_Enable(pump.logger), vErrNone);
    waitForCalls(pump, 4);
}

TEST_F(Logger, DestroyFromTheLoggerThreadIsRefused) {
    pump.selfDestroy = true;
    pump.stopAfter = 1;
    ASSERT_EQ(vLogger_Enable(pump.logger), vErrNone);
    while (pump.selfResult.load() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Destroy from the logger thread is refused with vErrBusy and leaves the handle set.
    EXPECT_EQ(pump.selfResult.load(), vErrBusy);
    EXPECT_NE(pump.logger, nullptr);  // TearDown destroys it from this thread
}

TEST(LoggerHandles, InvalidHandlesAndFiles) {
    // A log file in a missing directory, or a null procedure, makes Create return null.
    EXPECT_EQ(vLogger_Create(nullptr, Pump::procedure, "/nonexistent-dir/x.log"), nullptr);
    EXPECT_EQ(vLogger_Create(nullptr, nullptr, "/tmp/x.log"), nullptr);
    EXPECT_EQ(vLogger_Enable(nullptr), vErrParam);
    EXPECT_EQ(vLogger_Disable(nullptr), vErrParam);
    vLogger none = nullptr;
    EXPECT_EQ(vLogger_Destroy(&none), vErrParam);
    // Both a null handle and a null handle pointer are rejected with vErrParam.
    EXPECT_EQ(vLogger_Destroy(nullptr), vErrParam);
}

}  // namespace
