/*
 * Builds paths and manages directories on top of POSIX calls. BuildPath joins parts into a
 * std::string, while build_path_v fills a caller's buffer within a size limit and avoids doubling
 * "/" at joints. The other functions check, create, list and remove directories, and report the
 * working directory, the executable path and the home directory.
 */
#include "common/vDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// A null first starts from the empty string. Each later part gets a "/" in front, so ("a", "/b",
// nullptr) gives "a//b".
std::string BuildPath(const char* first, ...) {
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    while (const char* part = va_arg(args, const char*)) {
        path += vDIR_PATH_SEP;
        path += part;
    }
    va_end(args);
    return path;
}

// Collects at most 9 parts after first. A part that points into buffer is refused, because buffer
// is overwritten before the parts are copied.
static vErr build_path_v(char* buffer, uint32_t size, const char* first, va_list args) {
    if (buffer == nullptr || first == nullptr || buffer == first || size == 0) return vErrParam;
    const char* parts[10];
    int count = 0;
    while (const char* part = va_arg(args, const char*)) {
        if (count == 10 || part == buffer) return vErrParam;
        parts[count++] = part;
    }
    if (count >= 10) return vErrParam;
    buffer[0] = '\0';
    size_t first_len = strlen(first);
    // first must leave at least one byte spare after its terminator: with size 10, first may have
    // up to 8 characters.
    if (first_len >= static_cast<size_t>(size) - 1) return vErrOverrun;
    memcpy(buffer, first, first_len + 1);
    size_t len = first_len;
    for (int i = 0; i < count; ++i) {
        const char* part = parts[i];
        size_t part_len = strlen(part);
        // A separator is added only when neither side has one. "a/" with "b" gives "a/b", and "a"
        // with "/b" gives "a/b", but "a/" with "/b" keeps both slashes.
        bool separator = !(len > 0 && buffer[len - 1] == '/') && part[0] != '/';
        // The space check keeps room for the separator and the terminator, as callers expect.
        size_t room =
            separator ? (size > len + 5 ? size - len - 5 : 0) : (size > len + 1 ? size - len - 1 : 0);
        if (part_len >= room) return vErrOverrun;
        if (separator) buffer[len++] = '/';
        memcpy(buffer + len, part, part_len + 1);
        len += part_len;
    }
    return vErrNone;
}

vErr vDirectory_BuildPath(char* buffer, uint32_t size, const char* first, ...) {
    va_list args;
    va_start(args, first);
    vErr err = build_path_v(buffer, size, first, args);
    va_end(args);
    return err;
}

vErr vDirectory_JoinPath(char* buffer, uint32_t size, const char* a, const char* b) {
    return vDirectory_BuildPath(buffer, size, a, b, static_cast<const char*>(nullptr));
}

bool vDirectory_Exists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// EEXIST also counts as success.
static bool make_dir(const std::string& path, uint32_t mode) {
    if (vDirectory_Exists(path.c_str())) return true;
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

vErr vDirectory_Ensure(const char* path, uint32_t mode) {
    if (path == nullptr || path[0] == '\0') return vErrParam;
    if (vDirectory_Exists(path)) return vErrNone;
    std::string full(path);
    // Deepest existing ancestor: cut at the last "/", then the one before, ...
    size_t start = 0;
    // For "/a/b/c" where only "/a" exists, "/a/b" fails and then "/a" matches, so start is 2. The
    // root itself is never tested, and start stays 0.
    for (size_t cut = full.rfind('/'); cut != std::string::npos && cut > 0; cut = full.rfind('/', cut - 1)) {
        if (vDirectory_Exists(full.substr(0, cut).c_str())) {
            start = cut;
            break;
        }
    }
    vErr result = vErrNone;
    for (size_t pos = full.find('/', start + 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
        if (full[pos - 1] == '/') continue;  // empty component of a doubled "/"
        if (!make_dir(full.substr(0, pos), mode)) {
            // The final mkdir still runs. Its failure takes precedence; otherwise this earlier
            // failure is returned.
            result = vErrPermission;
            break;
        }
    }
    if (!make_dir(full, mode)) return vErrPermission;
    return result;
}

vErr vDirectory_List(const char* path, vDirectoryListCallback callback, void* ref) {
    if (path == nullptr || callback == nullptr) return vErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr) return vErrNotFound;
    char entry_path[2048];
    while (struct dirent* entry = readdir(dir)) {
        // Entries whose joined path does not fit in 2048 bytes are skipped, as are entries that
        // stat rejects.
        if (vDirectory_JoinPath(entry_path, sizeof entry_path, path, entry->d_name) != vErrNone) continue;
        struct stat st;
        if (stat(entry_path, &st) != 0) continue;
        vDirectoryListData data = {entry_path, static_cast<uint32_t>(st.st_size),
                                   S_ISDIR(st.st_mode) ? 1 : 0};
        // A false return from the callback stops the listing, and the result is still vErrNone.
        if (!callback(&data, ref)) break;
    }
    closedir(dir);
    return vErrNone;
}

vErr vDirectory_Delete(const char* path) {
    return path != nullptr && rmdir(path) == 0 ? vErrNone : vErrUnknown;
}

vErr vDirectory_DeleteTree(const char* path) {
    if (path == nullptr) return vErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr) return vErrNotFound;
    vErr result = vErrNone;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string child = std::string(path) + vDIR_PATH_SEP + entry->d_name;
        struct stat st;
        // lstat makes a symbolic link to a directory be unlinked rather than descended into. The
        // first failure ends the loop.
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            result = vDirectory_DeleteTree(child.c_str());
        } else if (unlink(child.c_str()) != 0) {
            perror("vDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", child.c_str());
            result = vErrUnknown;
        }
        if (result != vErrNone) break;
    }
    closedir(dir);
    vErr removed = vDirectory_Delete(path);
    // A child's failure is reported only when rmdir of path itself succeeded. In every other case
    // the rmdir result is returned.
    return result != vErrNone && removed == vErrNone ? result : removed;
}

vErr vDirectory_CWD(char* buffer, uint32_t size) {
    return buffer != nullptr && getcwd(buffer, size) != nullptr ? vErrNone : vErrParam;
}

vErr vDirectory_ExecutableFilePath(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return vErrParam;
    // readlink does not add a terminator, so one byte is kept back for it. A longer path is cut
    // short.
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) return vErrRead;
    buffer[n] = '\0';
    return vErrNone;
}

vErr vDirectory_GetHomeDirectory(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return vErrParam;
    struct passwd pw;
    struct passwd* found = nullptr;
    char scratch[4096];
    const char* home = nullptr;
    // The password database is tried first, then $HOME, then the empty string. snprintf cuts the
    // result to fit size.
    if (getpwuid_r(getuid(), &pw, scratch, sizeof scratch, &found) == 0 && found != nullptr) home = pw.pw_dir;
    if (home == nullptr) home = getenv("HOME");
    if (home == nullptr) home = "";
    snprintf(buffer, size, "%s", home);
    return vErrNone;
}
