/*
 * Keeps the history as one JSON object per line. Line builds the text; Append writes it under an
 * exclusive flock and first rotates the file to a ".1" sibling when it would grow past maxBytes;
 * Read scans the rotated file and then the current one, keeping only lines for one serial. Writers
 * coordinate only through the lock and _open_locked's check that the locked file is still the one
 * at the path.
 */
#include "updater/UpdateHistory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

std::string _serial_text(uint32_t serial) {
    // Eight hex digits plus the terminating NUL; 255 becomes "000000FF", the text Line writes and
    // _read_file matches.
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

/// Opens path for appending and takes its exclusive lock; -1 (errno set) on failure. A file that
/// another writer rotated away while this one waited for the lock is let go and path opened again.
int _open_locked(const std::string& path) {
    // Each pass that finds the path naming another file starts over; after eight such passes it
    // gives up with EBUSY.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        // Same device and inode means the locked descriptor is still the file at path; after a
        // rotation the path names a new file, and this descriptor is dropped.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    errno = EBUSY;
    return -1;
}

void _read_file(const std::string& path, uint32_t serial, std::vector<HistoryEntry>& into) {
    std::ifstream in(path);
    const std::string wanted = _serial_text(serial);
    for (std::string line; std::getline(in, line);) {
        // With allow_exceptions false, a line that does not parse yields a discarded value, which
        // is not an object and is skipped like a line for another serial.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("serial", "") != wanted) continue;
        HistoryEntry e;
        e.serial = serial;
        e.time = j.value("time", "");
        e.action = j.value("action", "");
        e.fromBuild = j["from_build"].is_number_unsigned() ? j["from_build"].get<uint32_t>() : 0;
        e.toBuild = j["to_build"].is_number_unsigned() ? j["to_build"].get<uint32_t>() : 0;
        e.transport = j.value("transport", "");
        e.ok = j.value("result", "") == "ok";
        e.seconds = j["duration_s"].is_number() ? j["duration_s"].get<double>() : 0.0;
        e.error = j["error"].is_string() ? j["error"].get<std::string>() : "";
        into.push_back(e);
    }
}

}  // namespace

namespace UpdateHistory {

std::string Now() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string Line(const HistoryEntry& entry) {
    nlohmann::ordered_json j;
    j["time"] = entry.time;
    j["action"] = entry.action;
    j["serial"] = _serial_text(entry.serial);
    // 0 means not known, so it is written as JSON null rather than as 0.
    j["from_build"] = entry.fromBuild != 0 ? nlohmann::ordered_json(entry.fromBuild) : nullptr;
    j["to_build"] = entry.toBuild != 0 ? nlohmann::ordered_json(entry.toBuild) : nullptr;
    j["transport"] = entry.transport;
    j["result"] = entry.ok ? "ok" : "failed";
    // Rounds to milliseconds: 1.23456 s gives 1234.56 + 0.5, truncated to 1235, written as 1.235.
    j["duration_s"] = static_cast<double>(static_cast<long long>(entry.seconds * 1000 + 0.5)) / 1000.0;
    j["error"] = entry.error.empty() ? nullptr : nlohmann::ordered_json(entry.error);
    // Texts from modules and servers may hold anything: invalid UTF-8 is replaced, not thrown at.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Append(const std::string& storeRoot, const HistoryEntry& entry, std::string* problem, size_t maxBytes) {
    const std::string path = storeRoot + "/" + kFileName;
    const std::string line = Line(entry) + "\n";
    auto fail = [&](const char* what) {
        if (problem != nullptr) *problem = std::string(what) + " " + path + ": " + strerror(errno);
        return false;
    };
    int fd = _open_locked(path);
    if (fd < 0) return fail("could not open");
    struct stat st;
    // An empty file is never rotated, so a single line longer than maxBytes is still written. With
    // the default 262144, a 262100-byte file and a 60-byte line make 262160, so the file is
    // rotated first, and rename replaces any older ".1".
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) + line.size() > maxBytes) {
        // Rotate under the lock; writers waiting on the old file see it renamed and open the new one.
        if (rename(path.c_str(), (path + ".1").c_str()) != 0) {
            close(fd);
            return fail("could not rotate");
        }
        close(fd);
        if ((fd = _open_locked(path)) < 0) return fail("could not open");
    }
    // One write on an O_APPEND descriptor under the lock, so lines from writers using Append do
    // not interleave; a short write counts as failure.
    const ssize_t written = write(fd, line.data(), line.size());
    const int error = errno;
    close(fd);
    errno = error;
    if (written != static_cast<ssize_t>(line.size())) return fail("could not write");
    return true;
}

std::vector<HistoryEntry> Read(const std::string& storeRoot, uint32_t serial, size_t count) {
    std::vector<HistoryEntry> entries;
    const std::string path = storeRoot + "/" + kFileName;
    // The rotated file is read first so entries come out oldest first; a missing file adds
    // nothing.
    _read_file(path + ".1", serial, entries);
    _read_file(path, serial, entries);
    // Keeps the newest count entries: 7 found with count 5 drops the first two.
    if (entries.size() > count) entries.erase(entries.begin(), entries.end() - static_cast<long>(count));
    return entries;
}

}  // namespace UpdateHistory
