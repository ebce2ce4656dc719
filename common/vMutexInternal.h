#pragma once
/// How the mutex functions turn system results into codes; shared with the tests.

#include "common/vError.h"

enum class vMutexOperation { Lock, TryLock, Unlock, Destroy };

/// The code for a pthread result (0 or an errno value) of the given operation.
vErr vMutex_MapResult(vMutexOperation operation, int systemResult);
