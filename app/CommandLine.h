#pragma once
/// The command line: one option table drives the scanner, the option handlers and the usage text.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "app/Parameters.h"
#include "helixport_version.h"
#include "report/UpdaterDisplayInterface.h"

/// The application name and version of the banner.
#define APP_NAME "Updater"
#define APP_VERSION "Version: " HELIXPORT_VERSION " Sep 13 2024"

/// What an option is: help stops the parse, a command sets a command bit, a parameter feeds one;
/// version, like help, stops the parse.
enum class OptionId { Help = 0, Command = 1, Parameter = 2, Version = 3 };
/// Whether an option takes a value (the next word, or the text after "=").
enum class OptionArgument { None, Required };
/// Where the usage text lists an option; Hidden options are accepted but not listed there (the
/// manual page lists them with their column and description). Output is listed after the samples of
/// the extended usage, outside the fixed blocks.
enum class UsageSection { Hidden, Parameters, Commands, ExtendedParameters, ExtendedCommands, Output };

/// What the parser does with an option once matched.
enum class OptionAction {
    Help,
    Command,       ///< sets the row's command bit
    Override,      ///< -OVERRIDE
    Unhandled,     ///< -Y: accepted by the scanner, refused by the parser
    FlagN,         ///< -n
    LogMask,       ///< -X
    OptionZ,       ///< -Z
    Echo,          ///< -e
    Text,          ///< stores the value in the row's text field (-i, -f, -s, -l, -k)
    Build,         ///< -b
    Serial,        ///< -d
    RouterSerial,  ///< -r
    Transport,     ///< -t
    BaudRate,      ///< -o
    ServerUrl,     ///< -u
    Json,          ///< --json
    Version,       ///< --version
};

/// One option: how it is matched and handled, and how the usage text shows it.
struct OptionRow {
    const char* text;  ///< the option as typed ("-d", "--help")
    OptionId id;
    OptionArgument argument;
    UsageSection section;
    const char* column;                    ///< option column of the usage text
    std::vector<std::string> description;  ///< usage lines; an empty line prints as a blank line
    bool blankAfter;                       ///< a blank line follows the entry in the usage text
    OptionAction action;
    uint32_t command = 0;                      ///< the COMMANDS bit of a Command row
    std::string Parameters::*field = nullptr;  ///< where a Text row stores its value
};

/// The options, in the order of the usage text (options it does not list come last).
const std::vector<OptionRow>& option_table();

/// A -t value: a transport name matches a value that begins with it.
struct TransportName {
    const char* text;
    uint32_t transport;  ///< a linkType value, or TRANSPORT_RECOVER
};
/// The transports that -t accepts, in the order of its error message.
const std::vector<TransportName>& transport_names();

/// The serial line rates that -o is meant for (the recovery serial port).
const std::vector<uint32_t>& serial_line_rates();

/// The option that name selects: the entry equal to it, else the only entry that it is a prefix of.
/// Null when none or several match.
const OptionRow* find_option(const char* name);

/// Fills params with the defaults and then from argv. Returns 0 when the command line was accepted
/// (always when help was asked for), 1 when any option was refused; refusals are printed on display.
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params);

/// The value of text in base 16 when every character is a hexadecimal digit and the value fits in
/// 32 bits, with *end set past it; otherwise 0 and *end untouched. 0 when end is null.
uint32_t _get_hex_arg(const char* text, char** end);
/// The same in base 10 with the decimal digits.
uint32_t _get_int_arg(const char* text, char** end);

/// The server URL for a -u value: kept when it names a scheme, otherwise "http://" + value + "/cgi/u".
std::string server_url_from_argument(const char* value);

/// Prints the banner: "Updater (Version: ...)".
void _display_app_version(UpdaterDisplayInterface& display);
/// Writes the usage text to out: the short block, with full also the parameters and commands,
/// with full and extended also the extended options and the samples.
void _display_usage(bool extended, bool full, FILE* out = stderr);
