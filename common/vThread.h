#pragma once
/// Threads of the device library.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vThreadRecord* vThread;

/// What a thread runs.
typedef void* (*vThreadProcedure)(void* arg);

/// Starts a thread running start(arg); null when it cannot be started.
vThread vThread_Create(vThreadProcedure start, void* arg);
/// Waits for the thread to end, frees the handle and clears it. Returns the system's join result
/// (0 on success, EINVAL for a null handle, EDEADLK when called from the thread itself).
int vThread_Destroy(vThread* handle);
/// True when called from the thread the handle names.
bool vThread_IsCurrent(vThread handle);
/// Gives up the processor briefly (sleeps 5 microseconds).
void vThread_Yield(void);

#ifdef __cplusplus
}
#endif
