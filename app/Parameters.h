#pragma once
/// What the command line asks for: the command bits and the parameters of the commands.

#include <stdint.h>

#include <string>
#include <vector>

#include "common/linkSpec.h"

/// Command bits, one per command option.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x00000001,     ///< -D
    CMD_UPDATE = 0x00000002,       ///< -U
    CMD_LIST_BUILDS = 0x00000004,  ///< -B
    CMD_GET_BUILD = 0x00000008,    ///< -G
    CMD_VIEW_INFO = 0x00000010,    ///< -I (no action is attached)
    CMD_CHECK_BIRD = 0x00000020,   ///< -C (no action is attached)
    CMD_FINGERPRINT = 0x00000040,  ///< -N
    CMD_OPTION_Z = 0x00000080,     ///< -Z (no action is attached)
    CMD_GET_JWT = 0x00000100,      ///< -J
    CMD_LIST_LOCAL = 0x00000200,   ///< -L
    CMD_HELP = 0x80000000,         ///< -h, -H, --help
};

/// The mask that tells whether any command was given (bits 0 to 10, 16 and 17).
constexpr uint32_t CMD_ANY_MASK = 0x000307FF;

/// The set of commands given.
class CommandsClass {
  public:
    /// Adds a command.
    void Set(COMMANDS bit) { bits |= bit; }
    /// True when any bit of mask is set.
    bool IsSet(uint32_t mask) const { return (bits & mask) != 0; }

    uint32_t bits = 0;
};

/// The transport value of -t RECOVER: recovery through a ROM bootloader.
constexpr uint32_t TRANSPORT_RECOVER = 255;

/// The update server used when -u is not given.
#define DEFAULT_SERVER_HOST "updates.veltrane.example"
#define DEFAULT_SERVER_PORT 80
#define DEFAULT_SERVER_URL "http://" DEFAULT_SERVER_HOST "/cgi/u"

struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;                   ///< -d
    uint32_t routerSerial = 0;                   ///< -r
    uint32_t transport = linkTypeUSB;            ///< -t: a linkType value, or TRANSPORT_RECOVER
    bool transportGiven = false;                 ///< -t
    std::string serialPort;                      ///< -s
    uint32_t baudRate = 115200;                  ///< -o
    uint8_t moduleAddress = 0;                   ///< 0: the update flow finds it
    std::string birdFile;                        ///< -f
    std::string logMessage;                      ///< -l (stored, not used)
    std::string build;                           ///< -b, as decimal text
    bool echo = false;                           ///< -e (stored, not used)
    std::string serverUrl = DEFAULT_SERVER_URL;  ///< -u
    bool flagN = false;                          ///< -n (stored, not used)
    std::string storeDirectory;                  ///< -i
    std::string applicationName;                 ///< argv[0] after its last "/" or "\"
    std::string homeDirectory;                   ///< the user's home directory
    std::string logMode = "a+";                  ///< (stored, not used)
    std::string logFile = "Updater.log";         ///< -k (stored, not used)
    bool overrideModelCheck = false;             ///< -OVERRIDE
    uint32_t logMask = 0;                        ///< -X
    bool extendedHelp = false;                   ///< -X
    bool helpRequested = false;                  ///< -h, -H, --help
    bool versionRequested = false;               ///< --version
    bool json = false;                           ///< --json: one JSON document on standard output
    std::vector<std::string> droppedWords;       ///< words the scanner set aside (each was warned about)
};
