// File input and output streams over the library's file handles.

#include <stdlib.h>

#include "common/vFile.h"
#include "common/vStream.h"

namespace {

// The transport state handed to vStream_Create, which owns it from then on: fileDelete closes the
// handle and frees this record.
struct FileState {
    vFile file;
};

// A read that succeeds with zero bytes marks the end of the file, so vStream_Read receives vErrEOF
// and delivers what it has. Read errors pass through unchanged.
vErr fileGet(uint8_t* byte, void* state) {
    auto* fs = static_cast<FileState*>(state);
    if (fs == nullptr || fs->file == nullptr) return vErrIO;
    uint32_t count = 0;
    vErr err = vFile_Read(fs->file, byte, 1, &count);
    if (err != vErrNone) return err;
    return count == 1 ? vErrNone : vErrEOF;
}

// A short write counts as vErrIO. A zero-length write returns vErrNone without calling
// vFile_Write.
vErr fileWrite(const uint8_t* buffer, uint32_t length, void* state) {
    auto* fs = static_cast<FileState*>(state);
    if (fs == nullptr || fs->file == nullptr) return vErrIO;
    if (length == 0) return vErrNone;
    uint32_t count = 0;
    vErr err = vFile_Write(fs->file, buffer, length, &count);
    if (err != vErrNone) return err;
    return count == length ? vErrNone : vErrIO;
}

// Goes through fileWrite with a one-byte buffer, so put and write share the same checks.
vErr filePut(uint8_t byte, void* state) {
    return fileWrite(&byte, 1, state);
}

// The state is freed even when closing fails; the close result becomes the stream's Destroy
// result.
vErr fileDelete(void* state) {
    auto* fs = static_cast<FileState*>(state);
    if (fs == nullptr || fs->file == nullptr) return vErrIO;
    vErr err = vFile_Close(&fs->file);
    free(fs);
    return err;
}

// Read mode gets only a get operation; any other mode gets put and write. On any failure the
// handle is closed and the state freed, so the caller is left owning nothing.
vErr createFileStream(const char* path, int mode, vStream** stream) {
    if (path == nullptr || stream == nullptr) return vErrResource;
    vFile file = vFile_Open(path, mode);
    if (file == nullptr) return vErrResource;
    auto* fs = static_cast<FileState*>(malloc(sizeof(FileState)));
    vStream* s = nullptr;
    if (fs != nullptr) {
        fs->file = file;
        s = mode == vFileModeRead ? vStream_Create(fileGet, nullptr, nullptr, fileDelete, fs)
                                  : vStream_Create(nullptr, filePut, fileWrite, fileDelete, fs);
    }
    // Covers both a failed malloc (fs is null, and free of null does nothing) and a failed
    // vStream_Create.
    if (s == nullptr) {
        free(fs);
        vFile_Close(&file);
        return vErrResource;
    }
    *stream = s;
    return vErrNone;
}

}  // namespace

vErr vStream_CreateFileInput(const char* path, vStream** stream) {
    return createFileStream(path, vFileModeRead, stream);
}

vErr vStream_CreateFileOutput(const char* path, vStream** stream) {
    return createFileStream(path, vFileModeWrite, stream);
}
