#pragma once
// The diagnostic log (Log::log) captured in memory while a test runs.

#include <stdint.h>
#include <stdio.h>

#include <string>

/// Captures the log lines of the given packages (and package 0) while alive; then restores the
/// log's output and package mask as they were.
class LogCapture {
  public:
    explicit LogCapture(uint32_t packages);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    /// What was logged so far.
    std::string Text();

  private:
    FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* previous_out_;
    uint32_t previous_mask_;
};
