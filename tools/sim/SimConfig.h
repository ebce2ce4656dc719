#pragma once
/// Configuration of the module simulator: the modules it runs, their identities, transports and
/// injected faults, read from a small text file and from command-line options.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tools/sim/rom/SdpRom.h"

namespace hxsim {

/// The kinds of injected faults (see `faultHelp()` for their option syntax).
enum class FaultKind {
    DropReply,       ///< drop the reply to the Nth request of a kind ("drop-reply:KIND:N")
    ShortData,       ///< report one byte short for the Nth upgrade DATA packet, taking none of it
    BadSum,          ///< add one to the byte sum reported at the Kth SUM
    RefusePrepare,   ///< non-zero status for the Nth PREPARE (0: every PREPARE)
    DropLink,        ///< drop the link instead of answering the Kth firmware DATA packet (loader mode)
    NoReturnLoad,    ///< never come back after LOAD
    NoReturnReboot,  ///< never come back after REBOOT
    LoadReply,       ///< answer LOAD, then restart after N ms
    CorruptByte,     ///< make the address byte of the Nth sent frame odd (forces a host resync)
    InsertByte,      ///< insert a stray odd byte before the Nth sent frame (forces a host resync)
    Latency,         ///< delay every reply by N ms
    Busy,            ///< USB: the interface is already claimed by someone else
    ShortBuild,      ///< answer the build query [49 FF] with four bytes (the build's low half)
    Flood,           ///< once a host connects: stop reading its bytes and send heartbeats nonstop
    I2CStatus,       ///< answer every I2C write with status byte N (0x80: error bit, code 0)
    VersionWidth,    ///< answer the version get with N value bytes (N 0-24) in place of 4
};

struct Fault {
    FaultKind kind = FaultKind::Latency;
    std::string requestKind;  ///< DropReply only: sync, heartbeat, uei, build, introspect, echo, i2c,
                              ///< slot, init, prepare, data, sum, write, load
    uint32_t n = 0;           ///< the N, K or milliseconds of the fault
};

/// One simulated module. Bus modules sit on a router's I2C bus at their (even) module address.
struct ModuleConfig {
    uint32_t serial = 0;
    uint8_t model = 0x13;
    uint8_t address = 2;  ///< module address (even, non-zero); the bus address of a bus module
    uint32_t build = 1;
    uint32_t version = 0;                      ///< packed firmware version
    std::string name;                          ///< the system entity's name (option 32)
    std::map<uint8_t, uint32_t> systemValues;  ///< system entity option -> value overrides

    bool usb = false;         ///< present on the emulated USB bus
    bool kernelNode = false;  ///< also as /dev/helixport.%08X (USB only)
    bool usbBusy = false;     ///< the USB interface is claimed by another process

    bool tcp = false;                      ///< reachable by TCP
    std::string tcpAddress = "127.0.0.1";  ///< listen address
    uint16_t tcpPort = 0;                  ///< 0 = ephemeral, printed on start
    bool tcpNewPort = false;               ///< after each restart, listen on a new ephemeral port

    uint32_t heartbeatMs = 1000;  ///< heartbeat interval while a host is connected; 0 = none
    uint16_t blockSize = 256;     ///< flash write block size the loader announces
    uint32_t restartMs = 300;     ///< time a restarting module is away
    bool emptyFlash = false;      ///< start with no valid image (the module comes up in its loader)
    /// System entity option 39, sub-indices 0 to 3 (a recovery loader's identifier words).
    uint32_t identifiers[4] = {0, 0, 0, 0};
    /// When set, the module is a recovery loader behind an i.MX serial download ROM whose UART is a
    /// pseudo-terminal linked at this path: it is off the USB bus until the ROM jumps.
    std::string sdpUart;
    /// The module is a recovery loader behind an i.MX serial download ROM on the emulated USB bus
    /// (a hidraw device, 1FC9:0130): off the bus until the ROM jumps, when the ROM's device leaves.
    bool sdpHid = false;
    /// Faults of the ROM before the module (sdp-uart or sdp-hid).
    hxsdp::SdpFaults sdpFaults;

    std::vector<Fault> faults;
    std::vector<ModuleConfig> busModules;  ///< for a router: modules on its I2C bus
};

/// The whole simulator run.
struct SimConfig {
    std::vector<ModuleConfig> modules;
    std::string recordPath;            ///< JSON-lines record of every module's traffic ("" = none)
    bool discovery = false;            ///< answer UDP discovery (only inside a network namespace)
    bool usbMode = false;              ///< --usb: run `command` under the USB testbed
    std::vector<std::string> command;  ///< after "--"
};

/// Parses "key=value,key=value" module options (the keys of the config file) into `module`.
bool parseModuleOptions(const std::string& text, ModuleConfig* module, std::string* error);

/// Parses one option line "key = value" (or "key=value") into `module`.
bool applyModuleOption(const std::string& key, const std::string& value, ModuleConfig* module,
                       std::string* error);

/// Parses a configuration file's text ([module] and [bus-module] sections of key = value lines).
bool parseConfigText(const std::string& text, SimConfig* config, std::string* error);

/// Parses the program's command line. `*help` is set for --help (nothing else is required then).
bool parseCommandLine(int argc, char** argv, SimConfig* config, bool* help, std::string* error);

/// Checks a parsed configuration (unique serials, even addresses, transports present, ...).
bool validateConfig(const SimConfig& config, std::string* error);

/// The usage text of the program: configuration keys, transports, faults.
std::string usageText();

/// Packs a version "major.minor.patch" as modules report it.
uint32_t packVersion(uint32_t major, uint32_t minor, uint32_t patch);

}  // namespace hxsim
