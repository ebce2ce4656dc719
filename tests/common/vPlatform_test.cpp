/*
 * Tests the platform layer. The cases check how each mutex operation turns a system result code
 * into the library's error codes, mutex locking and naming, and thread creation and joining. They
 * also check the time helpers, which split a millisecond sleep into sub-second microsecond steps
 * and measure elapsed ticks.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/vMutex.h"
#include "common/vMutexInternal.h"
#include "common/vThread.h"
#include "common/vTime.h"
#include "common/vTimeInternal.h"

TEST(vMutex, SystemResultsMapToCodes) {
    using Op = vMutexOperation;
    // The same system code maps differently per operation: EBUSY is vErrBusy for TryLock and
    // Destroy but vErrUnknown for Lock and Unlock. The last case of each operation shows that a
    // code outside its list becomes vErrUnknown.
    struct Case {
        Op op;
        int result;
        vErr code;
    } cases[] = {
        {Op::Lock, 0, vErrNone},
        {Op::Lock, EINVAL, vErrParam},
        {Op::Lock, EDEADLK, vErrDuplicate},
        {Op::Lock, EBUSY, vErrUnknown},
        {Op::TryLock, 0, vErrNone},
        {Op::TryLock, EINVAL, vErrParam},
        {Op::TryLock, EBUSY, vErrBusy},
        {Op::TryLock, EDEADLK, vErrUnknown},
        {Op::Unlock, 0, vErrNone},
        {Op::Unlock, EINVAL, vErrParam},
        {Op::Unlock, EPERM, vErrPermission},
        {Op::Unlock, EBUSY, vErrUnknown},
        {Op::Destroy, 0, vErrNone},
        {Op::Destroy, EINVAL, vErrParam},
        {Op::Destroy, EBUSY, vErrBusy},
        {Op::Destroy, EAGAIN, vErrResource},
        {Op::Destroy, ENOMEM, vErrResource},
        {Op::Destroy, EPERM, vErrUnknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vMutex_MapResult(c.op, c.result), c.code) << static_cast<int>(c.op) << " " << c.result;
    }
}

TEST(vMutex, LockTryLockUnlockDestroy) {
    vMutex m = vMutex_Create("vLink_Managed");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(vMutex_Identifier(m), "vLink_Managed");
    EXPECT_EQ(vMutex_Lock(m), vErrNone);
    // TryLock from the thread that already holds the lock reports vErrBusy, so one thread does not
    // take the mutex twice.
    EXPECT_EQ(vMutex_TryLock(m), vErrBusy);
    EXPECT_EQ(vMutex_Unlock(m), vErrNone);
    EXPECT_EQ(vMutex_TryLock(m), vErrNone);
    EXPECT_EQ(vMutex_Unlock(m), vErrNone);
    EXPECT_EQ(vMutex_Destroy(&m), vErrNone);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(vMutex_Destroy(&m), vErrParam);
    EXPECT_EQ(vMutex_Lock(nullptr), vErrParam);
    EXPECT_EQ(vMutex_TryLock(nullptr), vErrParam);
    EXPECT_EQ(vMutex_Unlock(nullptr), vErrParam);
    EXPECT_STREQ(vMutex_Identifier(nullptr), "");
}

TEST(vMutex, Names) {
    vMutex unnamed = vMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(vMutex_Identifier(unnamed), "");
    vMutex_Destroy(&unnamed);
    // A 255-character name is kept whole, while 256 characters make creation fail.
    std::string longest(255, 'n');
    vMutex named = vMutex_Create(longest.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(vMutex_Identifier(named), longest);
    vMutex_Destroy(&named);
    EXPECT_EQ(vMutex_Create(std::string(256, 'n').c_str()), nullptr);
}

TEST(vThread, RunsAndJoins) {
    int value = 0;
    vThread t = vThread_Create(
        [](void* arg) -> void* {
            *static_cast<int*>(arg) = 42;
            return nullptr;
        },
        &value);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(vThread_IsCurrent(t));
    // value is already 42 when Destroy returns, so the thread body has run by then. A second call
    // on the cleared handle returns nonzero.
    EXPECT_EQ(vThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(vThread_Create(nullptr, nullptr), nullptr);
    EXPECT_NE(vThread_Destroy(&t), 0);
}

TEST(vTime, SleepIsCutIntoStepsBelowOneSecond) {
    struct Case {
        uint32_t ms;
        std::vector<uint32_t> steps;
    } cases[] = {
        {0, {}}, {1, {1000}}, {999, {999000}}, {1000, {999999, 1}}, {2500, {999999, 999999, 500002}},
    };
    // Milliseconds become microseconds cut into steps of at most 999999. For example, 2500 ms is
    // 2500000 us = 999999 + 999999 + 500002, and 0 ms never calls the step function.
    for (const Case& c : cases) {
        std::vector<uint32_t> steps;
        vTime_SleepInSteps(
            c.ms, [](uint32_t us, void* ref) { static_cast<std::vector<uint32_t>*>(ref)->push_back(us); },
            &steps);
        EXPECT_EQ(steps, c.steps) << c.ms;
    }
}

TEST(vTime, SleepWaitsAtLeastTheTime) {
    uint32_t start = vTime_GetMSTicks();
    EXPECT_EQ(vTime_MSSleep(30), vErrNone);
    EXPECT_GE(vTime_ElapsedMS(start), 29u);  // the tick may turn just after start was read
    EXPECT_EQ(vTime_MSSleep(0), vErrNone);
}
