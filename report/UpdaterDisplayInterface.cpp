/*
 * Holds the parts of the display that are not virtual. printable_text masks control characters.
 * update_transfer maps a byte count onto the progress bar or the spinner. message and message_text
 * mask the text, record Error lines in errorsShown and pass the text to the subclass's
 * error_message or info_message.
 */
#include "report/UpdaterDisplayInterface.h"

#include <stdarg.h>
#include <stdio.h>

std::string printable_text(const std::string& text, bool keepNewlines) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass unchanged, so multibyte UTF-8 survives. For example
        // "a\x1b[2Jb" becomes "a?[2Jb", since only the escape byte is below 0x20.
        if ((byte < 0x20 && byte != '\t' && !(keepNewlines && byte == '\n')) || byte == 0x7F) c = '?';
    }
    return out;
}

void UpdaterDisplayInterface::update_transfer(uint64_t done, uint64_t total, const char* label) {
    if (total == 0)
        update_spinner(true, label);
    else
        update_progress(double(done) / double(total), label);
}

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    const std::string text = printable_text(buffer, true);
    if (level == Error) {
        errorsShown.push_back(text);
        error_message(text.c_str());
    } else {
        info_message(text.c_str());
    }
}

void UpdaterDisplayInterface::message_text(Level level, const std::string& text) {
    if (muted) return;
    const std::string shown = printable_text(text, false);
    if (level == Error) errorsShown.push_back(shown);
    if (level == Error)
        error_message(shown.c_str());
    else
        info_message(shown.c_str());
}
