/*
 * Writes one JSON object per line to an append-mode file, each stamped with milliseconds since
 * `open`. `frame` and `event` build the line and hand it to `write`, which holds the mutex for the
 * whole line and flushes it, so lines from different module threads do not interleave and a reader
 * sees each as soon as it is written.
 */
#include "tools/sim/core/Recorder.h"

#include <errno.h>
#include <string.h>
#include <time.h>

namespace hxsim {

namespace {

uint64_t nowMs() {
    timespec ts{};
    // The monotonic clock keeps the offsets from jumping when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

Recorder::~Recorder() {
    if (file_) fclose(file_);
}

bool Recorder::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = fopen(path.c_str(), "a");
    if (!file_) {
        if (error) *error = "cannot open record file " + path + ": " + strerror(errno);
        return false;
    }
    startMs_ = nowMs();
    return true;
}

void Recorder::write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before a successful `open`, lines are dropped.
    if (!file_) return;
    fputs(line.c_str(), file_);
    fputc('\n', file_);
    // Flushed per line so the record can be read while the run goes on.
    fflush(file_);
}

void Recorder::frame(uint32_t module, bool in, uint8_t address, const uint8_t* payload, size_t size) {
    char head[96];
    snprintf(head, sizeof head,
             "{\"ms\":%llu,\"module\":\"%08X\",\"dir\":\"%s\",\"address\":%u,\"payload\":\"",
             (unsigned long long)(nowMs() - startMs_), module, in ? "in" : "out", address);
    std::string line = head;
    for (size_t i = 0; i < size; ++i) {
        char b[4];
        snprintf(b, sizeof b, "%02X", payload[i]);
        line += b;
    }
    write(line + "\"}");
}

void Recorder::event(uint32_t module, const std::string& name, const std::string& detail) {
    char head[64];
    snprintf(head, sizeof head,
             "{\"ms\":%llu,\"module\":\"%08X\",\"event\":", (unsigned long long)(nowMs() - startMs_), module);
    write(std::string(head) + jsonString(name) + ",\"detail\":" + jsonString(detail) + "}");
}

}  // namespace hxsim
