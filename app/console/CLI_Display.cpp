/*
 * Draws the updater's console output: messages go to the output and error streams, while the bar
 * and the spinner redraw a single line with carriage returns, which clear_line blanks. Off a
 * terminal, a transfer is reported as one line per tenth done instead. tenthShown_ remembers the
 * last tenth written; display_progress and update_spinner(false) reset it so the next transfer
 * starts again at 0%.
 */
#include "app/console/CLI_Display.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

namespace {
// Eight frames that grow and then shrink, so the dots pulse; spinner_ wraps at this count.
const char* const SPINNER_FRAMES[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
constexpr unsigned SPINNER_FRAME_COUNT = sizeof SPINNER_FRAMES / sizeof SPINNER_FRAMES[0];
// The bar is printed as the first filled characters of this run of '=' through %.*s; the assert
// keeps its length equal to BAR_WIDTH.
const char BAR[] = "=====================================================================";
static_assert(sizeof BAR - 1 == CLI_Display::BAR_WIDTH);

bool has_label(const char* label) {
    return label != nullptr && label[0] != '\0';
}
}  // namespace

// Both streams are unbuffered, so a bar or spinner line that ends in a carriage return instead of
// a newline shows at once.
CLI_Display::CLI_Display() : out_(stdout), err_(stderr), terminal_(isatty(fileno(stdout)) == 1) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

CLI_Display::CLI_Display(FILE* out, FILE* err, bool terminal) : out_(out), err_(err), terminal_(terminal) {}

void CLI_Display::clear_line() {
    fprintf(out_, "\r%*s\r", CLEAR_WIDTH, "");
}

void CLI_Display::display_progress(bool show) {
    // Resetting to -1 makes the next off-terminal transfer write its 0% line again.
    tenthShown_ = -1;
    if (terminal_ && !show) clear_line();
}

void CLI_Display::update_transfer(uint64_t done, uint64_t total, const char* label) {
    const char* name = has_label(label) ? label : "Transfer";
    char text[96];
    // A total of 0 means the size is unknown: a spinner with the byte count on a terminal, and
    // nothing otherwise.
    if (total == 0) {
        if (!terminal_) return;
        snprintf(text, sizeof text, "%s: %llu bytes received", name, static_cast<unsigned long long>(done));
        update_spinner(true, text);
        return;
    }
    if (done > total) done = total;
    if (terminal_) {
        snprintf(text, sizeof text, "%s %llu/%llu bytes", name, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total));
        update_progress(double(done) / double(total), text);
        return;
    }
    // Off a terminal (a CI log): a line for each tenth reached, and none for a tenth already written.
    const int tenth = static_cast<int>(done * 10 / total);
    if (tenth <= tenthShown_) return;
    tenthShown_ = tenth;
    fprintf(out_, "%s: %d%% (%llu of %llu bytes)\n", name, tenth * 10, static_cast<unsigned long long>(done),
            static_cast<unsigned long long>(total));
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!terminal_) return;
    // Out-of-range fractions (and NaN) would overrun the bar: draw them as empty or full.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    int width = BAR_WIDTH;
    if (has_label(label)) {
        // A label too long for the line leaves no bar, only the arrow.
        size_t taken = strlen(label) + 4;
        // The label is printed as " (label) ", its length plus four; "Transfer 4096/10240 bytes"
        // (25 characters) takes 29, leaving a bar 40 wide.
        width = taken >= static_cast<size_t>(BAR_WIDTH) ? 0 : BAR_WIDTH - static_cast<int>(taken);
    }
    // Rounded down: a width of 40 at 0.4 gives 16 '=', then the arrow and 23 spaces.
    int filled = static_cast<int>(static_cast<unsigned>(width * fraction));
    int rest = width - filled;
    int percent = static_cast<int>(fraction * 100);
    // A width of rest - 1 over an empty text gives rest - 1 spaces, and one space when rest is 0.
    if (has_label(label))
        fprintf(out_, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, BAR, rest - 1, "", percent);
    else
        fprintf(out_, "\r[%.*s>%*s] (%3d%% ) ", filled, BAR, rest - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
    // The reset happens even off a terminal, so a spinner ending between transfers restarts the
    // tenth lines.
    if (!active) tenthShown_ = -1;
    if (!terminal_) return;
    if (!active) {
        clear_line();
        return;
    }
    const char* frame = SPINNER_FRAMES[spinner_];
    if (has_label(label))
        fprintf(out_, "\r (%s) %s      \r", label, frame);
    else
        fprintf(out_, "\r %s      \r", frame);
    // The six spaces after each frame cover the dots left by a longer frame before it.
    spinner_ = (spinner_ + 1) % SPINNER_FRAME_COUNT;
}

void CLI_Display::info_message(const char* text) {
    fprintf(out_, "%s\n", text);
}

void CLI_Display::error_message(const char* text) {
    fprintf(err_, "%s\n", text);
}
