#pragma once
/// Helpers shared by the updater tests: whole-file I/O, a directory listing and a file-size limit.
/// TempDir, RecordingDisplay and LogCapture come from tests/support/.

#include <stdint.h>

#include <string>
#include <vector>

#include "report/UpdaterDisplayInterface.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempDir.h"

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
/// Entry names of a directory, without "." and "..", sorted.
std::vector<std::string> ListNames(const std::string& dir);

/// Limits the size of files this process writes while alive (writes past it fail with EFBIG),
/// to show what a full disk does to a write.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();

  private:
    uint64_t previous_soft_;
};
