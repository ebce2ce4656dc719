#pragma once
/// A background log pump: a thread that calls a log procedure again and again while enabled, handing
/// it a file opened for appending.

#include "common/vError.h"
#include "common/vFile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vLoggerRecord* vLogger;

/// Writes what there is to log into file. Called in a loop while the logger is enabled, so it should
/// block for a bounded time (a few milliseconds) when there is nothing to write. It may call
/// vLogger_Disable or vLogger_Enable on its own logger.
typedef void (*vLoggerProcedure)(vFile file, void* ref);

/// A disabled logger writing to fileName (opened for appending, unbuffered); null when the file cannot
/// be opened, the procedure is null or memory runs out.
vLogger vLogger_Create(void* ref, vLoggerProcedure procedure, const char* fileName);
/// Starts the logger thread unless it runs. vErrParam (invalid handle), vErrResource (no thread).
vErr vLogger_Enable(vLogger handle);
/// Stops the logger and waits for its thread to end; from the logger's own thread it only asks the
/// thread to stop and returns at once. vErrParam, vErrUnknown (the wait failed).
vErr vLogger_Disable(vLogger handle);
/// Disables, closes the file and frees the handle, clearing it. vErrParam; vErrBusy from the
/// logger's own thread (nothing is freed then; destroy it from another thread); vErrUnknown when
/// disabling failed (the handle is kept).
vErr vLogger_Destroy(vLogger* handle);

#ifdef __cplusplus
}
#endif
