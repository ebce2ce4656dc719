#pragma once
/// Directories and path building of the device library.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define vDIR_PATH_SEP "/"

/// One entry handed to a vDirectory_List callback.
typedef struct vDirectoryListData {
    const char* path;  ///< full path of the entry (directory joined with its name)
    uint32_t size;     ///< size in bytes
    int directory;     ///< 1 for a directory, 0 otherwise
} vDirectoryListData;

/// Called once per entry; returns true to go on listing, false to stop.
typedef bool (*vDirectoryListCallback)(const vDirectoryListData* data, void* ref);

/// Joins first and the following components (ended by a null argument, at most 9 after first)
/// into buffer, adding "/" only where neither side of a joint has one. vErrParam, vErrOverrun.
vErr vDirectory_BuildPath(char* buffer, uint32_t size, const char* first, ...);
/// vDirectory_BuildPath of exactly a and b.
vErr vDirectory_JoinPath(char* buffer, uint32_t size, const char* a, const char* b);
/// True when path exists and is a directory.
bool vDirectory_Exists(const char* path);
/// Creates path and its missing parents with mode. vErrPermission when a mkdir fails.
vErr vDirectory_Ensure(const char* path, uint32_t mode);
/// Calls callback for every entry ("." and ".." included) in file-system order. vErrNotFound.
vErr vDirectory_List(const char* path, vDirectoryListCallback callback, void* ref);
/// Removes an empty directory. vErrUnknown on failure.
vErr vDirectory_Delete(const char* path);
/// Removes a directory and everything under it. vErrNotFound, vErrUnknown.
vErr vDirectory_DeleteTree(const char* path);
/// The current working directory. vErrParam on failure.
vErr vDirectory_CWD(char* buffer, uint32_t size);
/// The running executable's path. vErrRead on failure.
vErr vDirectory_ExecutableFilePath(char* buffer, uint32_t size);
/// The real user's home directory (password database, else $HOME). Always vErrNone.
vErr vDirectory_GetHomeDirectory(char* buffer, uint32_t size);

#ifdef __cplusplus
}

#include <string>

/// Joins first and the following components, ended by a null argument, with "/" unconditionally
/// (no doubling check, no length limit).
std::string BuildPath(const char* first, ...) __attribute__((sentinel));
#endif
