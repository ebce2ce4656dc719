#pragma once
/// Files of the device library: opaque handles, every call returns a vErr.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vFileRecord* vFile;

enum vFileMode { vFileModeRead = 0, vFileModeWrite = 1, vFileModeAppend = 2 };

/// Longest path the file and directory functions accept.
#define vFILE_MAX_PATH 4096

/// True only for an existing path that is not a directory.
bool vFile_Exists(const char* path);
/// Opens path in a vFileMode; null for a bad path or mode, or a failed open.
vFile vFile_Open(const char* path, int mode);
/// Closes and frees the handle, clears it. vErrParam for an invalid handle.
vErr vFile_Close(vFile* handle);
/// Reads up to n bytes. vErrMode, vErrParam, vErrEOF (nothing read); a short read is success.
vErr vFile_Read(vFile handle, void* buffer, uint32_t n, uint32_t* count);
/// Writes n bytes. vErrMode, vErrParam, vErrIO (nothing written).
vErr vFile_Write(vFile handle, const void* buffer, uint32_t n, uint32_t* count);
/// Reads one line with its newline, NUL-terminated, at most n-1 characters.
/// vErrEOF, vErrIO, vErrOverrun (line longer than the buffer), vErrMode, vErrParam.
vErr vFile_ReadLine(vFile handle, char* buffer, uint32_t n, uint32_t* length);
/// Formatted write. vErrMode, vErrIO, vErrParam.
vErr vFile_Printf(vFile handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Positions the file; origin 0 start, 1 current, 2 end. vErrRange outside the file, vErrIO.
vErr vFile_Seek(vFile handle, int64_t offset, int origin);
/// Size in bytes, position unchanged. vErrIO (size 0), vErrParam.
vErr vFile_GetSize(vFile handle, uint64_t* size);
/// Current position. vErrIO, vErrParam.
vErr vFile_GetPosition(vFile handle, uint64_t* position);
/// Switches a write or append handle to unbuffered output. vErrMode, vErrParam.
vErr vFile_SetUnbuffered(vFile handle);
/// Flushes buffered output to the file and the disk. vErrIO, vErrMode, vErrParam.
vErr vFile_Sync(vFile handle);
/// Removes a file. vErrNotFound, vErrPermission, vErrIO, vErrParam, vErrFileNameLength.
vErr vFile_Delete(const char* path);
/// Writes size bytes to path atomically: a temporary file in the same directory, flushed to disk,
/// then renamed over path, so that a crash or a full disk never leaves a truncated file.
/// vErrParam, vErrNotFound (directory missing or not writable), vErrWrite, vErrIO.
vErr vFile_WriteAtomic(const char* path, const void* data, uint64_t size);

#ifdef __cplusplus
}
#endif
