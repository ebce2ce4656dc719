#include <time.h>
#include <unistd.h>

#include "common/vTime.h"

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

vErr vTime_MSSleep(uint32_t ms) {
    uint64_t remaining = static_cast<uint64_t>(ms) * 1000u;
    while (remaining > 0) {
        uint64_t step = remaining > 999999u ? 999999u : remaining;
        struct timespec ts = {0, static_cast<long>(step * 1000u)};
        while (nanosleep(&ts, &ts) != 0) {
        }
        remaining -= step;
    }
    return vErrNone;
}
