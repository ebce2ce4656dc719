#pragma once
/// How vTime_MSSleep cuts a sleep into steps; shared with the tests.

#include <stdint.h>

/// Longest single sleep step in microseconds.
constexpr uint32_t kTimeMaxSleepStepUS = 999999;

/// Calls sleepMicros once per step of at most kTimeMaxSleepStepUS microseconds until ms milliseconds
/// are covered; no call for 0.
void vTime_SleepInSteps(uint32_t ms, void (*sleepMicros)(uint32_t us, void* ref), void* ref);
