/*
 * Writes the process log. Static state chosen before logging decides where lines go (fh), which
 * packages are logged (package_bitmask) and whether a UTC timestamp prefix is added. A line is
 * dropped when its package is filtered out or no file is set.
 */
#include "app/console/Log.h"

#include "app/console/UpdaterDisplayInterface.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

FILE* Log::fh = nullptr;
uint32_t Log::package_bitmask = 0;
bool Log::timestamped = false;
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

void Log::log(unsigned package, const char* format, ...) {
    // Package 0 is always logged; any other package needs one of its bits set in the mask.
    if (package != 0 && (package & package_bitmask) == 0) return;
    // The timestamp is written to standard output, not to fh, and only for formats longer than ten
    // characters.
    if (timestamped && strlen(format) > 10) {
        char stamp[128];
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        size_t n = strftime(stamp, sizeof stamp, TIMESTAMP_FORMAT, &utc);
        fwrite(stamp, 1, n, stdout);
        fputs(SEPARATOR, stdout);
    }
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0 || fh == nullptr) return;
    // vsnprintf returns the full length it wanted, so long lines are cut to the 2047 characters
    // held in the buffer.
    size_t len = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    // Log lines carry server answers and module bytes: no escape sequence reaches the terminal.
    const std::string text = printable_text(std::string(buffer, len), true);
    fwrite(text.data(), 1, text.size(), fh);
}
