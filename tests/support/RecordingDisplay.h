/*
 * Implements the display callbacks by appending to three public string lists, which a test reads
 * directly once the code under test has run.
 */
#pragma once
// A test display that records every message and call.

#include <string>
#include <vector>

#include "report/UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override;
    void update_progress(double fraction, const char* text) override;
    void update_spinner(bool active, const char* text) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    std::vector<std::string> info;
    std::vector<std::string> errors;
    // Progress and spinner events share this one list, so a test can check their order against
    // each other.
    std::vector<std::string> calls;
};
