#include <errno.h>
#include <time.h>

#include "common/vTime.h"
#include "common/vTimeInternal.h"

uint32_t vTime_GetMSTicks(void) {
    // Monotonic, so that time-outs neither fire early nor stretch when the wall clock is set.
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t vTime_ElapsedMS(uint32_t start) {
    return vTime_GetMSTicks() - start;
}

void vTime_SleepInSteps(uint32_t ms, void (*sleepMicros)(uint32_t us, void* ref), void* ref) {
    uint64_t remaining = static_cast<uint64_t>(ms) * 1000u;
    while (remaining > 0) {
        uint64_t step = remaining > kTimeMaxSleepStepUS ? kTimeMaxSleepStepUS : remaining;
        sleepMicros(static_cast<uint32_t>(step), ref);
        remaining -= step;
    }
}

vErr vTime_MSSleep(uint32_t ms) {
    vTime_SleepInSteps(
        ms,
        [](uint32_t us, void*) {
            struct timespec ts = {0, static_cast<long>(us) * 1000L};
            // Only an interrupting signal is retried, with the time that was left.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        },
        nullptr);
    return vErrNone;
}
