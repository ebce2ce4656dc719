#pragma once
/// A fresh directory under /tmp for one test, removed with everything in it.

#include <string>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// path() + "/" + relative.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    /// Writes content to path() + "/" + relative, creating the folders on the way.
    std::string Write(const std::string& relative, const std::string& content) const;

  private:
    std::string path_;
};
