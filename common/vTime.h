#pragma once
/// Time and sleeps of the device library.

#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Milliseconds from a monotonic clock, reduced to 32 bits so that it wraps; 0 when the clock
/// cannot be read. Only differences are meaningful: compute them in uint32_t so a wrap is harmless.
uint32_t vTime_GetMSTicks(void);

/// Milliseconds elapsed since `start` (a vTime_GetMSTicks value), wrap-safe.
uint32_t vTime_ElapsedMS(uint32_t start);

/// Sleeps ms milliseconds in steps of at most 999,999 microseconds; 0 does not sleep. Returns vErrNone.
vErr vTime_MSSleep(uint32_t ms);

#ifdef __cplusplus
}
#endif
