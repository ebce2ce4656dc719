#pragma once
/// Named mutexes of the device library (a system mutex with default attributes).

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vMutexRecord* vMutex;

/// Longest mutex name.
#define vMUTEX_MAX_NAME 255

/// A new unlocked mutex; a null name gives an empty name. Null for a name of 256 or more characters,
/// or when the mutex cannot be made.
vMutex vMutex_Create(const char* name);
/// The mutex's name; "" for a null handle.
const char* vMutex_Identifier(vMutex handle);
/// vErrParam (null or invalid), vErrDuplicate (would deadlock), vErrUnknown.
vErr vMutex_Lock(vMutex handle);
/// vErrParam, vErrBusy (held elsewhere), vErrUnknown.
vErr vMutex_TryLock(vMutex handle);
/// vErrParam, vErrPermission (not the owner), vErrUnknown.
vErr vMutex_Unlock(vMutex handle);
/// Destroys the system mutex, frees the handle and clears it whatever the result.
/// vErrParam, vErrBusy (still locked), vErrResource, vErrUnknown.
vErr vMutex_Destroy(vMutex* handle);

#ifdef __cplusplus
}
#endif
