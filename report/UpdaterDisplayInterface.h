#pragma once
/// The sink of all user-facing output: messages at two levels, a progress bar and a spinner.

#include <stdint.h>

#include <string>
#include <vector>

/// text with every control character (below 0x20 except tab, and 0x7F) replaced by '?', so that
/// text from a server or a module cannot drive the terminal; newlines are kept when keepNewlines.
std::string printable_text(const std::string& text, bool keepNewlines);

class UpdaterDisplayInterface {
  public:
    enum Level { Info = 0, Error = 1 };

    virtual ~UpdaterDisplayInterface() = default;

    /// Shows (true) or clears (false) the progress line.
    virtual void display_progress(bool show) = 0;
    /// Draws the progress bar at fraction (0..1) with an optional short label.
    virtual void update_progress(double fraction, const char* label) = 0;
    /// Shows how far a byte transfer has come: done of total bytes (total 0: the size is unknown).
    /// By default the progress bar at done / total, or the spinner when the size is unknown.
    virtual void update_transfer(uint64_t done, uint64_t total, const char* label);
    /// Advances (active) or clears (not active) the spinner, with an optional label.
    virtual void update_spinner(bool active, const char* label) = 0;
    /// Writes an information line (the newline is added).
    virtual void info_message(const char* text) = 0;
    /// Writes an error line (the newline is added).
    virtual void error_message(const char* text) = 0;

    /// While muted, message() writes nothing.
    void mute_messages(bool mute) { muted = mute; }
    /// Formats (cut to 2047 characters), replaces control characters other than newlines (see
    /// printable_text) and passes the text to error_message at Error, else info_message.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    /// Passes text whole, whatever its length, with every control character replaced (newlines too),
    /// to error_message at Error, else info_message. Nothing while muted.
    void message_text(Level level, const std::string& text);

    bool muted = false;
    /// Every error line message() and message_text() passed on, in order (for the history and the
    /// JSON output, which name why a command failed).
    std::vector<std::string> errorsShown;
};
