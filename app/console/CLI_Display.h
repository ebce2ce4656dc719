#pragma once
/// The console implementation of the display: messages on standard output and standard error, and a
/// progress bar and spinner drawn only when standard output is a terminal.

#include <stdio.h>

#include "report/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    /// The process console: standard output and standard error, both made unbuffered; the bar and
    /// spinner are drawn when standard output is a terminal.
    CLI_Display();
    /// A display on the given streams; terminal says whether bar and spinner are drawn on out.
    CLI_Display(FILE* out, FILE* err, bool terminal);

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    /// On a terminal: the bar, its label followed by the bytes done and total (or, with the size
    /// unknown, the spinner and the bytes received). Otherwise one line each time another tenth is
    /// done: "<label>: 40% (4096 of 10240 bytes)".
    void update_transfer(uint64_t done, uint64_t total, const char* label) override;
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    /// Width of the bar without a label; a label takes its length plus four from it.
    static constexpr int BAR_WIDTH = 69;
    /// Spaces written between two carriage returns to clear the progress line.
    static constexpr int CLEAR_WIDTH = 88;

  private:
    void clear_line();

    FILE* out_;
    FILE* err_;
    bool terminal_;
    unsigned spinner_ = 0;  ///< current spinner frame, 0 to 7
    int tenthShown_ = -1;   ///< the last tenth of a transfer written as a line (off a terminal)
};
