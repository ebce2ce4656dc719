#pragma once
// A test display that records every message and call.

#include <string>
#include <vector>

#include "report/UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override { calls.push_back(show ? "progress on" : "progress off"); }
    void update_progress(double fraction, const char*) override {
        calls.push_back("progress " + std::to_string(fraction));
    }
    void update_spinner(bool active, const char*) override { calls.push_back(active ? "spin" : "spin off"); }
    void info_message(const char* text) override { info.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::vector<std::string> calls;
};
