/*
 * Formats a message into a 2048-byte buffer, cutting anything longer, and passes it to
 * error_message for Error or to info_message for every other level. Setting muted silences both
 * message and message_text.
 */
#include "app/console/UpdaterDisplayInterface.h"

#include <stdarg.h>
#include <stdio.h>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (level == Error)
        error_message(buffer);
    else
        info_message(buffer);
}

void UpdaterDisplayInterface::message_text(Level level, const std::string& text) {
    if (muted) return;
    if (level == Error)
        error_message(text.c_str());
    else
        info_message(text.c_str());
}
