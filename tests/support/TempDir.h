#pragma once
// A fresh directory under /tmp for one test, removed with everything in it.

#include <string>

class TempDir {
  public:
    /// Makes the directory; throws std::runtime_error when it cannot.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    /// Writes content to path() + "/" + relative, creating the folders on the way; returns the full path.
    std::string Write(const std::string& relative, const std::string& content) const;

  private:
    std::string path_;
};
