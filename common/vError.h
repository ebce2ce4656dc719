#pragma once
/// Result codes of the device library and of the transfer drivers; 0 is success.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vErrCode {
    vErrNone = 0,
    vErrMemory,
    vErrParam,
    vErrNotFound,
    vErrFileNameLength,
    vErrBusy,
    vErrIO,
    vErrMode,
    vErrWrite,
    vErrRead,
    vErrEOF,
    vErrNotReady,
    vErrPermission,
    vErrRange,
    vErrSize,
    vErrOverrun,
    vErrParse,
    vErrConfiguration,
    vErrTimeout,
    vErrInitialization,
    vErrVersion,
    vErrUnimplemented,
    vErrDuplicate,
    vErrCancel,
    vErrPacket,
    vErrConnection,
    vErrIndexRange,
    vErrShortCommand,
    vErrInvalidEntity,
    vErrInvalidOption,
    vErrResource,
    vErrMedia,
    vErrAsyncReturn,
    vErrStreamStale,
    vErrUnknown,
    vErrCount /* keep last: the error text table is checked against it */
} vErrCode;

/// A result code as functions return it (held as an unsigned byte in records).
typedef int vErr;

/// The code's name ("vErrTimeout"); codes above vErrUnknown read as vErrUnknown.
const char* vError_GetErrorText(vErr code);

/// The code's description ("Timeout occurred"); codes above vErrUnknown read as vErrUnknown.
const char* vError_GetErrorDescription(vErr code);

#ifdef __cplusplus
}
#endif
