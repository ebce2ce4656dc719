/*
 * Turns argv into a Parameters record, driven by one table of OptionRow entries that option_table
 * builds once. _get_params resets the record and reads each word. It splits off an optional
 * "=value", resolves the name with find_option, and takes a value from the same word or the next.
 * It then hands the row to apply_option, which switches on the row's action to set command bits,
 * flags or fields. The hexadecimal, decimal and -X readers all go through read_number, which
 * accepts only whole digit strings that fit in 32 bits. Refusals print through the display and
 * make the result 1, unless a help or version option ends the scan.
 */
#include "app/CommandLine.h"

#include <string.h>

#include "common/vDirectory.h"
#include "report/Log.h"

namespace {

using Row = OptionRow;
// Short aliases that keep each table row on its line: NONE marks a flag, and VALUE marks an option
// whose value is the next word or the text after '='.
constexpr OptionArgument NONE = OptionArgument::None;
constexpr OptionArgument VALUE = OptionArgument::Required;

/// The log packages as the usage text lists them: groups separated by blank lines.
std::vector<std::string> log_mask_description() {
    struct Package {
        const char* name;
        uint32_t value;
    };
    // Each group has six slots. A group with fewer entries has its remaining slots zero-filled, so
    // a null name marks its end; a full group simply runs out.
    static const Package groups[][6] = {
        {{"DEBUG_Updater", DEBUG_Updater},
         {"DEBUG_History", DEBUG_History},
         {"DEBUG_Attributes", DEBUG_Attributes},
         {"DEBUG_BirdFile", DEBUG_BirdFile},
         {"DEBUG_Network", DEBUG_Network_Legacy},
         {"DEBUG_ServerComm", DEBUG_ServerComm}},
        {{"DEBUG_Network", DEBUG_Network},
         {"DEBUG_Network_SR", DEBUG_Network_SR},
         {"DEBUG_Network_FIRM", DEBUG_Network_FIRM}},
        {{"DEBUG_NXPSerial", DEBUG_NXPSerial},
         {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E},
         {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR}},
        {{"DEBUG_APP", DEBUG_APP}},
        {{"DEBUG_iMXSerial", DEBUG_iMXSerial}},
    };
    // The heading comes first, then one line per package.
    std::vector<std::string> lines = {"Bitmask for Logging"};
    for (const auto& group : groups) {
        for (const Package& package : group) {
            if (package.name == nullptr) break;
            char line[64];
            // The name is left-aligned in 19 columns and followed by its value as 0x and eight
            // uppercase hexadecimal digits; snprintf truncates anything longer than the buffer.
            snprintf(line, sizeof line, "%-19s 0x%08X", package.name, package.value);
            lines.push_back(line);
        }
        // Every group is followed by a blank line here, the last one included.
        lines.push_back("");
    }
    lines.pop_back();  // the entry's own blank line follows the last group
    return lines;
}

// Builds the rows in usage order, with the hidden rows last. Text rows name their Parameters field
// by member pointer, and Command rows carry their COMMANDS bit. The -X row takes its description
// lines from log_mask_description.
std::vector<Row> build_table() {
    using enum OptionId;
    using enum UsageSection;
    using A = OptionAction;
    // The host literal is joined to "Default: " at compile time, and the port is appended as
    // decimal text after a colon.
    const std::string server_default =
        "Default: " DEFAULT_SERVER_HOST ":" + std::to_string(DEFAULT_SERVER_PORT);
    // clang-format off
    return {
        // text, id, argument, usage section, option column, description lines, blank line after, action, ...
        {"-i", Parameter, VALUE, Parameters, "-i <veltrane_directory>",
         {"The Veltrane directory used for storage of ",
          "firmware files. [Default: ~/.veltrane ]."}, false, A::Text, 0, &Parameters::storeDirectory},
        {"-b", Parameter, VALUE, Parameters, "-b <build number>",
         {"Build version of the firmware to transfer.",
          "[Default: latest version available]."}, false, A::Build},
        {"-d", Parameter, VALUE, Parameters, "-d <device>",
         {"Device serial number of the device to access."}, false, A::Serial},
        {"-t", Parameter, VALUE, Parameters, "-t <transport type>",
         {"communications method [USB,TCP,RECOVER]."}, false, A::Transport},
        {"-f", Parameter, VALUE, Parameters, "-f <bird file>",
         {"Firmware file to be transferred to device."}, false, A::Text, 0, &Parameters::birdFile},
        {"-r", Parameter, VALUE, Parameters, "-r <router serial>",
         {"indirect connection through router device"}, false, A::RouterSerial},
        {"-s", Parameter, VALUE, Parameters, "-s <serial port>",
         {"name of serial port to use for recovery"}, false, A::Text, 0, &Parameters::serialPort},
        {"-o", Parameter, VALUE, Parameters, "-o <baud rate>",
         {"baud rate for serial port (2400, 4800, 9600,",
          "19200, 38400, 57600, 115200, 230400)"}, false, A::BaudRate},

        {"-B", Command, NONE, Commands, "-B",
         {"list the Builds available for given device."}, true, A::Command, CMD_LIST_BUILDS},
        {"-L", Command, NONE, Commands, "-L",
         {"list the local Builds available for given device."}, true, A::Command, CMD_LIST_LOCAL},
        {"-D", Command, NONE, Commands, "-D",
         {"Discover devices that are currently connected."}, true, A::Command, CMD_DISCOVER},
        {"-G", Command, NONE, Commands, "-G",
         {"Get build file from the Veltrane server and",
          "store on local machine for download to device.",
          "Must specify a specific device [\"-d\" option].",
          "Default is to obtain the latest build for the",
          "given device, override with \"-b\" option."}, true, A::Command, CMD_GET_BUILD},
        {"-U", Command, NONE, Commands, "-U",
         {"Update the firmware on device specified.",
          "Must specify a specific device [\"-d\" option].",
          "Default is to download the latest build for the",
          "given device, override with \"-b\" option or",
          "specify specific BIRD file using \"-f\" option."}, false, A::Command, CMD_UPDATE},
        {"-J", Command, NONE, Commands, "-J",
         {"Get a JWT containing the devices software features"}, false, A::Command, CMD_GET_JWT},
        {"-H", Help, NONE, Commands, "-H or -h",
         {"Display extended usage information."}, true, A::Help},

        {"-e", Parameter, VALUE, ExtendedParameters, "-e",
         {"echoing of bytes enabled during recovery."}, true, A::Echo},
        {"-l", Parameter, VALUE, ExtendedParameters, "-l 'log message'",
         {"message to place in device history log"}, false, A::Text, 0, &Parameters::logMessage},
        {"-k", Parameter, VALUE, ExtendedParameters, "-k <filename>",
         {"log messages written into given filename",
          "Default:[APP.log]"}, false, A::Text, 0, &Parameters::logFile},
        {"-u", Parameter, VALUE, ExtendedParameters, "-u <host:port>",
         {"The hostname and port of the update server",
          server_default}, false, A::ServerUrl},

        {"-I", Command, NONE, ExtendedCommands, "-I",
         {"View stored device information.",
          "Must either use DISCOVER command [\"-D\"] or",
          "specify a specific device [\"-d\" option]."}, true, A::Command, CMD_VIEW_INFO},
        {"-OVERRIDE", Command, NONE, ExtendedCommands, "-OVERRIDE",
         {"Override the model checks for BIRD firmware files.",
          "This option should only be used when authorized by",
          "Veltrane development engineers."}, true, A::Override},
        {"-N", Command, NONE, ExtendedCommands, "-N",
         {"Get fingerprint from a device, requires -s"}, true, A::Command, CMD_FINGERPRINT},
        {"-X", Parameter, VALUE, ExtendedCommands, "-X <BIT_MASK>",
         log_mask_description(), true, A::LogMask},
        {"-C", Command, NONE, ExtendedCommands, "-C",
         {"Check the given BIRDFILE"}, false, A::Command, CMD_CHECK_BIRD},

        {"--json", Parameter, NONE, Output, "--json",
         {"Machine-readable output: one JSON document on",
          "standard output, the banner and all other text on",
          "standard error (keys: see the README). Works with",
          "-D, -B, -L, -J, -G, -U and -N."}, true, A::Json},

        // Accepted, not listed by the usage text; the manual page shows these columns and descriptions.
        {"-Y", Command, NONE, Hidden, "-Y",
         {"Refused: the command line fails with \"Unhandled command\"."}, false, A::Unhandled},
        {"-h", Help, NONE, Hidden, "-h", {"The same as -H."}, false, A::Help},
        {"-n", Parameter, NONE, Hidden, "-n", {"Accepted and ignored."}, false, A::FlagN},
        {"-Z", Parameter, VALUE, Hidden, "-Z <value>", {"Accepted and ignored."}, false, A::OptionZ},
        {"--help", Help, NONE, Hidden, "--help", {"The same as -H."}, false, A::Help},
        {"--version", Version, NONE, Hidden, "--version",
         {"Print the version banner and exit."}, false, A::Version},
    };
    // clang-format on
}

/// Reads text as an unsigned 32-bit number of the given digits; false when it has another character
/// or does not fit.
bool read_number(const char* text, const char* digits, unsigned base, uint32_t& value, const char*& stop) {
    // Accumulates in 64 bits so the UINT32_MAX check runs before any 32-bit wrap. Each step
    // multiplies a value no greater than UINT32_MAX by at most 16, which still fits.
    uint64_t result = 0;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        // A digit's position in the digits string is its value. The first character not in the
        // string ends the scan.
        const char* digit = strchr(digits, *p);
        if (digit == nullptr) break;
        // In the hexadecimal string 'F' sits at 15 and 'f' at 21, which becomes 15, so "1f" reads
        // 1*16+15 = 31.
        unsigned d = static_cast<unsigned>(digit - digits);
        if (d >= base) d -= 6;  // lowercase hexadecimal digits follow the uppercase ones
        result = result * base + d;
        // On overflow stop is reset to the start of text, so callers see no digits consumed. For
        // example, hexadecimal "100000000" passes UINT32_MAX at its ninth digit.
        if (result > UINT32_MAX) {
            stop = text;
            return false;
        }
    }
    stop = p;
    value = static_cast<uint32_t>(result);
    // True only when every character was a digit. Empty text also yields true, with value 0.
    return *p == '\0';
}

// Uppercase digits must precede lowercase ones, because read_number folds positions 16 to 21 back
// onto 10 to 15.
constexpr const char* HEX_DIGITS = "0123456789ABCDEFabcdef";
constexpr const char* DECIMAL_DIGITS = "0123456789";

// Shared by _get_hex_arg and _get_int_arg. A failed read returns 0 and leaves *end as the caller
// set it, so callers tell a parsed zero from a failure only by whether *end changed.
uint32_t get_arg(const char* text, char** end, const char* digits, unsigned base) {
    if (end == nullptr || text == nullptr) return 0;
    uint32_t value = 0;
    const char* stop = text;
    if (!read_number(text, digits, base, value, stop)) return 0;
    *end = const_cast<char*>(stop);
    return value;
}

/// Removes a leading "0x" or "0X".
const char* skip_hex_prefix(const char* text, bool& removed) {
    // text[1] is read only after text[0] matched '0', so an empty or one-character text is never
    // read past its terminator.
    removed = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return removed ? text + 2 : text;
}

/// -X: the log mask in base 16 after "0x", else base 10. Returns the unprocessed text, or null
/// when the whole value was read. A value without digits or too large for 32 bits is unprocessed whole.
const char* read_log_mask(const char* text, uint32_t& mask) {
    bool hex = false;
    const char* digits = skip_hex_prefix(text, hex);
    const char* stop = digits;
    uint32_t value = 0;
    bool whole = read_number(digits, hex ? HEX_DIGITS : DECIMAL_DIGITS, hex ? 16 : 10, value, stop);
    // For example, "0x1F" sets mask to 31 and returns null, and "12ab" sets mask to 12 and returns
    // "ab". "0xZZ", an empty value, or a value over 32 bits leave mask alone and return the whole
    // text, because stop then equals digits.
    if (stop == digits) return text;
    mask = value;
    return whole ? nullptr : stop;
}

/// Applies one matched option; false when it is refused.
bool apply_option(UpdaterDisplayInterface& display, const Row& row, const char* value, Parameters& params) {
    using A = OptionAction;
    constexpr auto ERROR = UpdaterDisplayInterface::Error;
    // Every action returns from its own case, so the code after the switch runs only for a value
    // outside the listed actions.
    switch (row.action) {
        case A::Help:
            // Help sets both CMD_HELP and helpRequested, and _get_params stops scanning right
            // after a Help row.
            params.commands.Set(CMD_HELP);
            params.helpRequested = true;
            return true;
        case A::Command:
            // The row's command field holds the COMMANDS bit from the table, for example
            // CMD_DISCOVER for -D.
            params.commands.Set(static_cast<COMMANDS>(row.command));
            return true;
        case A::Override:
            params.overrideModelCheck = true;
            return true;
        case A::Unhandled:
            // Returning false makes _get_params return 1, even though find_option matched -Y.
            display.message(ERROR, "Unhandled command: [%s]", row.text);
            return false;
        case A::FlagN:
            params.flagN = true;
            return true;
        case A::LogMask: {
            // This is set before the value is read, so even a malformed -X value sets
            // extendedHelp.
            params.extendedHelp = true;
            uint32_t mask = 0;
            if (const char* rest = read_log_mask(value, mask)) {
                // A value with unread characters is reported but not refused: the option still
                // returns true, and logMask is left unchanged and the log packages are not
                // activated.
                display.message(ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                                row.text, rest);
                return true;
            }
            params.logMask = mask;
            Log::ActivatePackage(mask);
            return true;
        }
        case A::OptionZ:
            params.commands.Set(CMD_OPTION_Z);
            return true;
        case A::Echo:
            params.echo = true;
            return true;
        case A::Build: {
            // A number is kept as its decimal text (007 becomes 7). Other text is kept as given, so
            // that a download names it in its error, while an update reads it as 0, the latest.
            char* end = nullptr;
            unsigned int number = _get_int_arg(value, &end);
            // end stays null when the text has a non-digit or exceeds 32 bits. An empty value
            // reads as 0 and is stored as "0".
            params.build = end != nullptr ? std::to_string(number) : std::string(value);
            return true;
        }
        case A::Serial:
        case A::RouterSerial: {
            bool router = row.action == A::RouterSerial;
            bool removed = false;
            // A leading 0x is dropped before reading, so "0x00A1B2C3" and "00A1B2C3" both give
            // 0x00A1B2C3.
            const char* digits = skip_hex_prefix(value, removed);
            if (removed)
                Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                               : "Discarding '0x' serial number prefix\n");
            char* end = nullptr;
            uint32_t serial = _get_hex_arg(digits, &end);
            // Zero is refused whether the text was not hexadecimal, too large for 32 bits, empty
            // after the prefix, or literally zero.
            if (serial == 0) {
                display.message(ERROR,
                                router ? "Invalid router serial number obtained from argument [%s]"
                                       : "Invalid serial number obtained from argument [%s]",
                                digits);
                return false;
            }
            (router ? params.routerSerial : params.serialNumber) = serial;
            return true;
        }
        case A::Transport:
            // transportGiven is set even when the name is refused below.
            params.transportGiven = true;
            for (const TransportName& name : transport_names()) {
                // Only the name's length is compared, so a value that begins with a name matches:
                // "TCPIP" selects TCP and "USB2" selects USB. Names are tried in table order, and
                // the comparison is case-sensitive.
                if (strncmp(value, name.text, strlen(name.text)) == 0) {
                    params.transport = name.transport;
                    return true;
                }
            }
            params.transport = linkTypeInvalid;
            display.message(ERROR,
                            "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                            value);
            return false;
        case A::BaudRate: {
            char* end = nullptr;
            // The rate is not compared with serial_line_rates here. Text that is not all decimal
            // digits, or is too large, stores 0.
            params.baudRate = _get_int_arg(value, &end);
            return true;
        }
        case A::Text:
            // Stores through the member pointer of the row; every Text row in the table supplies
            // one, so -f writes birdFile.
            params.*row.field = value;
            return true;
        case A::ServerUrl:
            params.serverUrl = server_url_from_argument(value);
            return true;
        case A::Json:
            params.json = true;
            return true;
        case A::Version:
            params.versionRequested = true;
            return true;
    }
    // Reached only for an action value the switch does not list. Flag rows arrive here with a null
    // value.
    if (value != nullptr)
        display.message(ERROR, "Unhandled option: [%s][%s]", row.text, value);
    else
        display.message(ERROR, "Unhandled option: [%s]", row.text);
    return false;
}

// Keeps what follows the last '/' or '\', so "/usr/bin/upd" gives "upd". A trailing separator or a
// null argv0 gives an empty name.
std::string application_name(const char* argv0) {
    if (argv0 == nullptr) return "";
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

}  // namespace

const std::vector<OptionRow>& option_table() {
    // Function-local static: built on the first call and shared by every later call.
    static const std::vector<OptionRow> table = build_table();
    return table;
}

const std::vector<TransportName>& transport_names() {
    // Order matters, because apply_option accepts the first name that the value begins with.
    static const std::vector<TransportName> names = {
        {"USB", linkTypeUSB}, {"TCP", linkTypeTCPIP}, {"RECOVER", TRANSPORT_RECOVER}};
    return names;
}

const std::vector<uint32_t>& serial_line_rates() {
    static const std::vector<uint32_t> rates = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return rates;
}

// An exact match wins at once; otherwise name must be a prefix of exactly one row's text. "--j"
// selects --json and "-OV" selects -OVERRIDE, but "--" matches --json, --help and --version and
// yields null. The comparison is case-sensitive.
const OptionRow* find_option(const char* name) {
    const OptionRow* prefixed = nullptr;
    int prefix_count = 0;
    size_t length = strlen(name);
    for (const OptionRow& row : option_table()) {
        if (strcmp(row.text, name) == 0) return &row;
        if (strncmp(row.text, name, length) == 0) {
            prefixed = &row;
            ++prefix_count;
        }
    }
    return prefix_count == 1 ? prefixed : nullptr;
}

uint32_t _get_hex_arg(const char* text, char** end) {
    return get_arg(text, end, HEX_DIGITS, 16);
}

uint32_t _get_int_arg(const char* text, char** end) {
    return get_arg(text, end, DECIMAL_DIGITS, 10);
}

std::string server_url_from_argument(const char* value) {
    if (strstr(value, "://") != nullptr) return value;
    return std::string("http://") + value + "/cgi/u";
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
    *params = Parameters{};
    params->applicationName = application_name(argc > 0 ? argv[0] : nullptr);
    char home[2048];
    // homeDirectory stays empty when the lookup fails.
    if (vDirectory_GetHomeDirectory(home, sizeof home) == vErrNone) params->homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", params->homeDirectory.c_str());

    // The scanner drops what it cannot use, but never silently: each dropped word is named on
    // standard error, and an update refuses to run on such a command line.
    auto drop = [&](const char* word, const char* why) {
        display.message(UpdaterDisplayInterface::Error, "ignoring '%s': %s", word, why);
        // Dropped words are recorded but leave result unchanged.
        params->droppedWords.emplace_back(word);
    };
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // An empty argument also lands here, because its first character is the terminator.
        if (word[0] != '-') {
            drop(word, "not an option (options begin with '-')");
            continue;
        }
        // option=value names the option before the "=".
        const char* equals = strchr(word, '=');
        // For example, "-d=00A1B2C3" looks up "-d" with value "00A1B2C3", while a word without '='
        // is looked up whole.
        std::string name = equals ? std::string(word, equals) : std::string(word);
        const OptionRow* row = find_option(name.c_str());
        if (row == nullptr) {
            drop(word, "unknown option");
            continue;
        }
        const char* value = equals ? equals + 1 : nullptr;
        // A flag written with '=', such as "--json=1", is dropped rather than refused.
        if (row->argument == OptionArgument::None) {
            if (value != nullptr) {
                drop(word, "it takes no value");
                continue;
            }
        } else if (value == nullptr) {
            // The next word becomes the value only when it exists and does not begin with '-', so
            // a value starting with '-' must follow '='.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                drop(word, "it needs a value");
                continue;
            }
            // Advances i past the consumed value so it is not scanned as an option.
            value = argv[++i];
        }
        // A refusal does not stop the scan, so later words are still applied.
        if (!apply_option(display, *row, value, *params)) result = 1;
        // Words after a help or version option are neither applied nor dropped.
        if (row->id == OptionId::Help || row->id == OptionId::Version) {
            result = 0;  // help (or the version) is shown whatever was refused before it
            break;
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->applicationName.c_str());
    // Logs every argument, including any left unscanned after help or version.
    for (int i = 1; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    return result;
}
