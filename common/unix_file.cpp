/*
 * Wraps stdio files in vFileRecord handles tagged with a magic number and maps stdio and POSIX
 * failures onto vErr codes. Open picks the stdio mode from the access mode, and each read or write
 * checks the tag first and then whether the mode allows that access. WriteAtomic works apart from
 * handles: it writes a hidden temporary beside the target, syncs it and renames it over the
 * target.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/vFile.h"

namespace {
constexpr uint16_t kFileMagic = 0xFEED;
}

struct vFileRecord {
    // Holds kFileMagic while the record is open; Close zeroes it before freeing.
    uint16_t magic;
    int mode;
    FILE* fp;
};

static bool valid(vFile f) {
    return f != nullptr && f->magic == kFileMagic;
}
static bool readable(vFile f) {
    // Append mode opens with "a+b", which also allows reading, so it counts as both readable and
    // writable.
    return f->mode == vFileModeRead || f->mode == vFileModeAppend;
}
static bool writable(vFile f) {
    return f->mode == vFileModeWrite || f->mode == vFileModeAppend;
}

bool vFile_Exists(const char* path) {
    if (path == nullptr || strlen(path) > vFILE_MAX_PATH) return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

vFile vFile_Open(const char* path, int mode) {
    if (path == nullptr || path[0] == '\0' || strlen(path) > vFILE_MAX_PATH) return nullptr;
    // Indexed by mode, so the order of this table must follow the mode values checked below.
    static const char* const kModes[] = {"rb", "wb", "a+b"};
    if (mode < 0 || mode > vFileModeAppend) return nullptr;
    FILE* fp = fopen(path, kModes[mode]);
    if (fp == nullptr) return nullptr;
    auto* f = static_cast<vFileRecord*>(malloc(sizeof(vFileRecord)));
    if (f == nullptr) {
        fclose(fp);
        return nullptr;
    }
    f->magic = kFileMagic;
    f->mode = mode;
    f->fp = fp;
    return f;
}

vErr vFile_Close(vFile* handle) {
    if (handle == nullptr || !valid(*handle)) return vErrParam;
    fclose((*handle)->fp);
    (*handle)->magic = 0;
    free(*handle);
    *handle = nullptr;
    return vErrNone;
}

vErr vFile_Read(vFile f, void* buffer, uint32_t n, uint32_t* count) {
    if (!valid(f)) return vErrParam;
    if (!readable(f)) return vErrMode;
    if (buffer == nullptr) return vErrParam;
    size_t got = fread(buffer, 1, n, f->fp);
    if (count != nullptr) *count = static_cast<uint32_t>(got);
    // A short read is not an error; only zero bytes for a non-zero request gives vErrEOF, and a
    // read error lands there too.
    if (got == 0 && n != 0) return vErrEOF;
    return vErrNone;
}

vErr vFile_Write(vFile f, const void* buffer, uint32_t n, uint32_t* count) {
    if (!valid(f)) return vErrParam;
    if (!writable(f)) return vErrMode;
    if (buffer == nullptr) return vErrParam;
    size_t put = fwrite(buffer, 1, n, f->fp);
    if (count != nullptr) *count = static_cast<uint32_t>(put);
    if (put == 0 && n != 0) return vErrIO;
    return vErrNone;
}

vErr vFile_ReadLine(vFile f, char* buffer, uint32_t n, uint32_t* length) {
    if (length != nullptr) *length = 0;
    // n must leave room for at least one character and the terminator.
    if (!valid(f) || buffer == nullptr || n < 2) return vErrParam;
    if (!readable(f)) return vErrMode;
    buffer[0] = '\0';
    if (fgets(buffer, static_cast<int>(n), f->fp) == nullptr) return ferror(f->fp) ? vErrIO : vErrEOF;
    size_t len = strlen(buffer);
    if (length != nullptr) *length = static_cast<uint32_t>(len);
    // A full buffer that does not end in a newline means the line was longer: with n = 5 and the
    // line "abcdef", the call returns "abcd", length 4 and vErrOverrun, and the rest stays for the
    // next call.
    if (len == n - 1 && buffer[len - 1] != '\n') return vErrOverrun;
    return vErrNone;
}

vErr vFile_Printf(vFile f, const char* format, ...) {
    if (!valid(f) || format == nullptr) return vErrParam;
    if (!writable(f)) return vErrMode;
    va_list args;
    va_start(args, format);
    int r = vfprintf(f->fp, format, args);
    va_end(args);
    return r < 0 ? vErrIO : vErrNone;
}

vErr vFile_Seek(vFile f, int64_t offset, int origin) {
    if (!valid(f)) return vErrParam;
    uint64_t size = 0;
    if (vFile_GetSize(f, &size) != vErrNone) return vErrIO;
    off_t here = ftello(f->fp);
    if (here < 0) return vErrIO;
    // Origin 0 is the start of the file, 1 the current position and 2 the end.
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(here) : static_cast<int64_t>(size);
    if (origin < 0 || origin > 2) return vErrParam;
    int64_t target = base + offset;
    // The target must lie within the file: with size 100, origin 2 and offset -10 the position
    // becomes 90, while any target past the end gives vErrRange.
    if (target < 0 || target > static_cast<int64_t>(size)) return vErrRange;
    return fseeko(f->fp, static_cast<off_t>(target), SEEK_SET) == 0 ? vErrNone : vErrIO;
}

vErr vFile_GetSize(vFile f, uint64_t* size) {
    if (!valid(f) || size == nullptr) return vErrParam;
    *size = 0;
    // Buffered writes are flushed first so that fstat counts them.
    fflush(f->fp);
    struct stat st;
    if (fstat(fileno(f->fp), &st) != 0) return vErrIO;
    *size = static_cast<uint64_t>(st.st_size);
    return vErrNone;
}

vErr vFile_GetPosition(vFile f, uint64_t* position) {
    if (!valid(f) || position == nullptr) return vErrParam;
    off_t here = ftello(f->fp);
    if (here < 0) return vErrIO;
    *position = static_cast<uint64_t>(here);
    return vErrNone;
}

vErr vFile_SetUnbuffered(vFile f) {
    if (!valid(f)) return vErrParam;
    if (!writable(f)) return vErrMode;
    return setvbuf(f->fp, nullptr, _IONBF, 0) == 0 ? vErrNone : vErrIO;
}

vErr vFile_Sync(vFile f) {
    if (!valid(f)) return vErrParam;
    if (!writable(f)) return vErrMode;
    // fflush hands the stdio buffer to the kernel, and fsync then asks for it on disk.
    if (fflush(f->fp) != 0 || fsync(fileno(f->fp)) != 0) return vErrIO;
    return vErrNone;
}

vErr vFile_Delete(const char* path) {
    if (path == nullptr) return vErrParam;
    if (strlen(path) > vFILE_MAX_PATH) return vErrFileNameLength;
    if (unlink(path) == 0) return vErrNone;
    if (errno == ENOENT) return vErrNotFound;
    if (errno == EACCES || errno == EPERM) return vErrPermission;
    return vErrIO;
}

vErr vFile_WriteAtomic(const char* path, const void* data, uint64_t size) {
    if (path == nullptr || path[0] == '\0' || (data == nullptr && size != 0)) return vErrParam;
    if (strlen(path) > vFILE_MAX_PATH) return vErrFileNameLength;
    // A hidden name beside the target: a temporary left behind by a crash is never listed as an entry
    // (the store skips names that begin with ".").
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    // Example: "data/a.bin" gives "data/.a.bin.tmpXXXXXX", and mkstemp fills in the X's; staying
    // in the same directory keeps the rename on one filesystem.
    std::string tmp = std::string(path, static_cast<size_t>(base - path)) + "." + base + ".tmpXXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return vErrNotFound;
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t left = size;
    vErr err = vErrNone;
    // write may take fewer bytes than asked, so the loop resumes where it stopped; interrupted
    // writes are retried.
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = vErrWrite;
            break;
        }
        p += w;
        left -= static_cast<uint64_t>(w);
    }
    // The data is synced before the rename, so the target is replaced only by content already
    // flushed to disk.
    if (err == vErrNone && fsync(fd) != 0) err = vErrIO;
    // mkstemp creates 0600; store files are readable like any other file the tool writes.
    if (err == vErrNone) fchmod(fd, 0644);
    if (close(fd) != 0 && err == vErrNone) err = vErrIO;
    if (err == vErrNone && rename(tmp.c_str(), path) != 0) err = vErrIO;
    // On any failure the temporary is removed and the target is left as it was.
    if (err != vErrNone) unlink(tmp.c_str());
    return err;
}
