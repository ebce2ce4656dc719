#pragma once
/// The JSON-lines record of what simulated modules received and sent, for tests and users to read.
/// One object per line:
///   {"ms":12,"module":"0A1B2C3D","dir":"in","address":2,"payload":"034820"}
///   {"ms":15,"module":"0A1B2C3D","event":"restart","detail":"loader"}
/// "ms" counts from the start of the run; "module" is the configured serial number; "dir" is "in" for
/// frames from the host and "out" for frames the module sent; "payload" is hex.

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

namespace hxsim {

class Recorder {
  public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// Opens (appends to) `path`; false with `*error` set on failure.
    bool open(const std::string& path, std::string* error);
    void frame(uint32_t module, bool in, uint8_t address, const uint8_t* payload, size_t size);
    void event(uint32_t module, const std::string& name, const std::string& detail);

  private:
    void write(const std::string& line);
    std::mutex mutex_;
    FILE* file_ = nullptr;  // guarded by mutex_
    uint64_t startMs_ = 0;
};

}  // namespace hxsim
