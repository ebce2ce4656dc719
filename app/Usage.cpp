// The banner and the usage text, drawn from the option table.
#include <string.h>

#include "app/CommandLine.h"

namespace {

/// One sample command line and what it does.
struct Sample {
    const char* command;
    // Each entry is one printed line; the first sits beside the command when the command fits its
    // field.
    std::vector<const char*> description;
};

// Printed only in the extended full usage, after the extended commands.
const Sample SAMPLES[] = {
    {"-D",
     {"Discover all devices connected by either USB or TCPIP.",
      "Records the device information into the settings for that device."}},
    {"-D -t USB",
     {"Discover all the devices connected by USB. Records the",
      "device information into the settings for that device."}},
    {"-D -t USB -d 0F5849A", {"Discover settings of the specific device (serial number 0x40F5849A)"}},
    {"-G -d 40F5849A",
     {"Get the latest firmware for the given device.",
      "Downloads the firmware file into the updater specific device directory."}},
    {"-U -d 40F5849A",
     {"Update the firmware on the specific device.", "Without other options, this command will try to locate",
      "the latest firmware version to be used for updating the device."}},
    {"-G -d 40F5849A -b 99528558",
     {"Get the specified build's firmware for the given device.",
      "Downloads the firmware file into the updater's specific",
      "device directory with the build number as the filename."}},
    {"-G -U -d 40F5849A",
     {"Get the latest firmware for the given device.",
      "Downloads the firmware file into the updater specific",
      "device directory. After download, update the firmware", "using the latest release."}},
    {"-U -t RECOVER -s /dev/serial",
     {"Update the firmware as described above, but uses the serial interface",
      "in communicating with the device to install the latest firmware."}},
};

const Sample NETWORK_SAMPLES[] = {
    {"-D -r D272031D",
     {"Discover all devices connected to the I2C Helixport network",
      "of the given routing device D272031D."}},
    {"-G -U -d 2181F0EE -r D272031D",
     {"Get and Update to the latest firmware for device 2181F0EE",
      "indirectly through routing device D272031D."}},
};

// Options print 5 spaces plus a column padded to 25 plus "- ", so descriptions start at column 32,
// matching DESCRIPTION_INDENT; a longer column is not cut and pushes its first line right.
constexpr int ENTRY_INDENT = 5;         // spaces before the option column
constexpr int OPTION_COLUMN = 25;       // width of the option column
constexpr int DESCRIPTION_INDENT = 32;  // continuation lines of an option's description
constexpr int SAMPLE_INDENT = 2;        // spaces before a sample command line
constexpr int SAMPLE_COLUMN = 31;       // field of the command line, and indent of continuations

/// Writes text on its own line indented by indent; an empty text gives a blank line.
void write_continuation(FILE* out, int indent, const char* text) {
    // An empty text writes a bare newline, so blank lines carry no trailing spaces.
    if (text[0] == '\0')
        fputs("\n", out);
    else
        fprintf(out, "%*s%s\n", indent, "", text);
}

/// Writes a heading, after a blank line unless one was just written.
void write_heading(FILE* out, const char* heading, bool& blank) {
    // blank is shared by every writer through a reference and is true when the last line written
    // was blank, so headings never get two blank lines before them.
    if (!blank) fputs("\n", out);
    fprintf(out, "%s\n", heading);
    blank = false;
}

void write_section(FILE* out, UsageSection section, const char* heading, bool& blank) {
    write_heading(out, heading, blank);
    for (const OptionRow& row : option_table()) {
        if (row.section != section) continue;
        // A row with no description still prints its column and the dash.
        const char* first = row.description.empty() ? "" : row.description[0].c_str();
        fprintf(out, "%*s%-*s- %s\n", ENTRY_INDENT, "", OPTION_COLUMN, row.column, first);
        for (size_t i = 1; i < row.description.size(); ++i)
            write_continuation(out, DESCRIPTION_INDENT, row.description[i].c_str());
        // The last row of a section decides whether the next heading needs its own leading blank
        // line.
        blank = row.blankAfter;
        if (row.blankAfter) fputs("\n", out);
    }
}

void write_samples(FILE* out, const char* heading, const Sample* samples, size_t count, bool& blank) {
    write_heading(out, heading, blank);
    for (size_t s = 0; s < count; ++s) {
        const Sample& sample = samples[s];
        std::string field = std::string(SAMPLE_INDENT, ' ') + sample.command;
        size_t next = 0;
        // A command line that fills its field stands alone; its description starts on the next line.
        if (field.size() < static_cast<size_t>(SAMPLE_COLUMN))
            fprintf(out, "%-*s%s\n", SAMPLE_COLUMN, field.c_str(), sample.description[next++]);
        else
            fprintf(out, "%s\n", field.c_str());
        for (; next < sample.description.size(); ++next)
            write_continuation(out, SAMPLE_COLUMN, sample.description[next]);
        // Each sample ends with a blank line, so blank is true after the samples and the next
        // heading adds none.
        fputs("\n", out);
        blank = true;
    }
}

}  // namespace

// Goes through the display at Info level, so a muted display prints nothing.
void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", APP_NAME, APP_VERSION);
}

// The banner is always written; full adds parameters and commands, and extended, honoured only
// with full, adds the extended options, the samples and the script output section.
void _display_usage(bool extended, bool full, FILE* out) {
    fprintf(
        out,
        "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
        "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
        "  Helixport Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n",
        APP_NAME);
    if (!full) return;
    // The banner ends with a blank line, so the first heading must not add another.
    bool blank = true;
    write_section(out, UsageSection::Parameters, "  Parameters to commands:", blank);
    write_section(out, UsageSection::Commands, "  Commands:", blank);
    if (!extended) return;
    write_section(out, UsageSection::ExtendedParameters, "  Extended Parameters:", blank);
    write_section(out, UsageSection::ExtendedCommands, "  Extended Commands:", blank);
    write_samples(out, " Sample usage:", SAMPLES, std::size(SAMPLES), blank);
    write_samples(out, " Sample usage for network discovery and updates:", NETWORK_SAMPLES,
                  std::size(NETWORK_SAMPLES), blank);
    write_section(out, UsageSection::Output, "  Output for scripts:", blank);
}
