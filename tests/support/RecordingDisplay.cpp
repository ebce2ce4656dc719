/*
 * Stores each display callback as a string: progress and spinner events go into calls in arrival
 * order, info and error texts into their own lists, and the texts passed with progress and spinner
 * are dropped.
 */
#include "tests/support/RecordingDisplay.h"

void RecordingDisplay::display_progress(bool show) {
    calls.push_back(show ? "progress on" : "progress off");
}

void RecordingDisplay::update_progress(double fraction, const char*) {
    // std::to_string prints six decimals, so a fraction of 0.5 is recorded as "progress 0.500000".
    calls.push_back("progress " + std::to_string(fraction));
}

void RecordingDisplay::update_spinner(bool active, const char*) {
    calls.push_back(active ? "spin" : "spin off");
}

void RecordingDisplay::info_message(const char* text) {
    info.push_back(text);
}

void RecordingDisplay::error_message(const char* text) {
    errors.push_back(text);
}
