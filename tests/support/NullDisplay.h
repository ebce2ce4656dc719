#pragma once
// A display that shows nothing: for fuzz targets and benchmarks, where output would only cost time.

#include "app/console/UpdaterDisplayInterface.h"

class NullDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};
