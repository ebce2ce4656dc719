/*
 * Turns the simulator's command line, configuration files and comma-separated module option
 * strings into a SimConfig, and then checks the whole config. parseCommandLine handles the
 * top-level options and hands --config files to parseConfigText and --module and --bus-module
 * strings to parseModuleOptions; both end in applyModuleOption, which checks one key and its value
 * with the number, flag, version and fault parsers. Every parser stops at the first error, fills
 * *error when it is non-null and returns false. validateConfig runs on the finished config and
 * enforces the rules that span several modules: unique serials and ports, transports, and bus
 * modules reached only through their router.
 */
#include "tools/sim/SimConfig.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>

namespace hxsim {

namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank string becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

/// Unsigned number in decimal or 0x hexadecimal, at most `max`.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull would itself skip leading blanks and accept a sign (negating a '-' value), so a
    // leading sign or space is refused here first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and a leading-0 octal form: "0x7F" gives 127, while
    // "08" fails because the parse stops at '8'.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // The whole text must be consumed and the value must fit in max; errno catches values beyond
    // unsigned long long.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Accepts 1/yes/true/on and 0/no/false/off, case-sensitive; any other text leaves *out unchanged
// and returns false.
bool parseBool(const std::string& text, bool* out) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false" || text == "off") {
        *out = false;
        return true;
    }
    return false;
}

// Lets the callers write "return fail(...)" in one step; a null error pointer just drops the
// message.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The request kinds a drop-reply fault may name; the list matches the one in the usage text.
const char* const kRequestKinds[] = {"sync", "heartbeat", "uei",     "build", "introspect", "echo",  "i2c",
                                     "slot", "init",      "prepare", "data",  "sum",        "write", "load"};

bool parseFault(const std::string& text, Fault* fault, std::string* error) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ':')) parts.push_back(part);
    if (parts.empty()) return fail(error, "empty fault");
    const std::string& kind = parts[0];
    struct Simple {
        const char* name;
        FaultKind kind;
        bool needsNumber;
        bool allowsNumber;
        // needsNumber makes the number mandatory, allowsNumber permits one; min and max bound it,
        // so for latency 0 is allowed but counts start at 1.
        uint64_t min, max;  // the number's range
    };
    static const Simple kSimple[] = {
        {"short-data", FaultKind::ShortData, true, true, 1, 0xFFFFFFFF},
        {"bad-sum", FaultKind::BadSum, true, true, 1, 0xFFFFFFFF},
        {"refuse-prepare", FaultKind::RefusePrepare, false, true, 0, 0xFFFFFFFF},
        {"drop-link", FaultKind::DropLink, true, true, 1, 0xFFFFFFFF},
        {"no-return-load", FaultKind::NoReturnLoad, false, false, 0, 0},
        {"no-return-reboot", FaultKind::NoReturnReboot, false, false, 0, 0},
        {"load-reply", FaultKind::LoadReply, true, true, 0, 600000},
        {"corrupt", FaultKind::CorruptByte, true, true, 1, 0xFFFFFFFF},
        {"insert", FaultKind::InsertByte, true, true, 1, 0xFFFFFFFF},
        {"latency", FaultKind::Latency, true, true, 0, 60000},
        {"busy", FaultKind::Busy, false, false, 0, 0},
        {"short-build", FaultKind::ShortBuild, false, false, 0, 0},
        {"flood", FaultKind::Flood, false, false, 0, 0},
        {"i2c-status", FaultKind::I2CStatus, true, true, 0, 255},
        {"version-width", FaultKind::VersionWidth, true, true, 0, 24},
    };
    // drop-reply is the one fault with two fields: "drop-reply:sum:3" drops the reply to the third
    // sum request, while "drop-reply:sum" or an unknown kind is refused.
    if (kind == "drop-reply") {
        if (parts.size() != 3) return fail(error, "fault drop-reply needs KIND:N (" + text + ")");
        bool known = false;
        for (const char* k : kRequestKinds) known = known || parts[1] == k;
        if (!known) return fail(error, "unknown request kind '" + parts[1] + "' in fault " + text);
        uint64_t n = 0;
        if (!parseNumber(parts[2], 0xFFFFFFFF, &n) || n == 0)
            return fail(error, "fault " + text + ": N must be a number from 1");
        fault->kind = FaultKind::DropReply;
        fault->requestKind = parts[1];
        fault->n = uint32_t(n);
        return true;
    }
    for (const Simple& s : kSimple) {
        if (kind != s.name) continue;
        fault->kind = s.kind;
        // n stays 0 for a kind given without a number, e.g. "refuse-prepare" refuses every
        // PREPARE, while "refuse-prepare:2" refuses only the second.
        fault->n = 0;
        if (parts.size() > 2 || (parts.size() == 2 && !s.allowsNumber))
            return fail(error, "fault " + text + ": too many fields");
        if (parts.size() == 1 && s.needsNumber) return fail(error, "fault " + text + " needs a number");
        if (parts.size() == 2) {
            uint64_t n = 0;
            if (!parseNumber(parts[1], s.max, &n)) return fail(error, "fault " + text + ": bad number");
            if (n < s.min) return fail(error, "fault " + text + ": counts start at 1");
            fault->n = uint32_t(n);
        }
        return true;
    }
    return fail(error, "unknown fault '" + kind + "'");
}

bool parseVersion(const std::string& text, uint32_t* out) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    // The trailing %c makes the conversion count 4 when anything follows the third number, so
    // "1.2.3x" fails here and again in parseNumber below.
    if (sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3 && a < 256 && b < 256 && c < 256) {
        *out = packVersion(a, b, c);
        return true;
    }
    uint64_t v = 0;
    // Otherwise the text is taken as the already packed 32-bit word, in decimal or 0x hexadecimal.
    if (parseNumber(text, 0xFFFFFFFF, &v)) {
        *out = uint32_t(v);
        return true;
    }
    return false;
}

}  // namespace

uint32_t packVersion(uint32_t major, uint32_t minor, uint32_t patch) {
    major &= 0xFF;
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | major << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
    return major << 28 | (minor & 0xF) << 24 | (patch & 0xFF);
}

bool applyModuleOption(const std::string& rawKey, const std::string& rawValue, ModuleConfig* m,
                       std::string* error) {
    // Key and value are trimmed here, so callers may pass them with the blanks around '='.
    const std::string key = trim(rawKey);
    const std::string value = trim(rawValue);
    uint64_t n = 0;
    bool b = false;
    auto bad = [&](const char* what) { return fail(error, "option " + key + "=" + value + ": " + what); };
    if (key == "serial") {
        char* end = nullptr;
        errno = 0;
        // Base 16 without a length check would accept a value past 32 bits; the size limit of 8
        // digits keeps the serial to one word, and 0 is refused because validateConfig treats 0 as
        // no serial.
        unsigned long v = strtoul(value.c_str(), &end, 16);
        if (value.empty() || value.size() > 8 || *end != '\0' || errno != 0 || v == 0)
            return bad("expected 1 to 8 hexadecimal digits, not 0");
        m->serial = uint32_t(v);
    } else if (key == "model") {
        if (!parseNumber(value, 0x7F, &n)) return bad("expected a model code 0 to 0x7F");
        m->model = uint8_t(n);
    } else if (key == "address") {
        // Bus addresses must be even and non-zero: 3 and 0 are refused, 2 and 254 are accepted.
        if (!parseNumber(value, 254, &n) || n == 0 || (n & 1))
            return bad("expected an even address 2 to 254");
        m->address = uint8_t(n);
    } else if (key == "build") {
        if (!parseNumber(value, 0xFFFFFFFF, &n)) return bad("expected a 32-bit number");
        m->build = uint32_t(n);
    } else if (key == "version") {
        if (!parseVersion(value, &m->version)) return bad("expected MAJOR.MINOR.PATCH or a packed number");
    } else if (key == "name") {
        if (value.size() > 128) return bad("longer than 128 bytes");
        m->name = value;
    } else if (key.rfind("system.", 0) == 0) {
        uint64_t opt = 0;
        // The option number follows "system.", so "system.12" sets option 12; an empty or
        // non-numeric rest is refused.
        if (!parseNumber(key.substr(7), 63, &opt)) return bad("expected system.OPTION with OPTION 0 to 63");
        int64_t sv = 0;
        char* end = nullptr;
        errno = 0;
        sv = strtoll(value.c_str(), &end, 0);
        // Both signed and unsigned 32-bit values are accepted and stored as a uint32_t: -1 becomes
        // 0xFFFFFFFF, and 0x100000000 is refused.
        if (value.empty() || *end != '\0' || errno != 0 || sv < INT32_MIN || sv > int64_t(UINT32_MAX))
            return bad("expected a 32-bit number");
        m->systemValues[uint8_t(opt)] = uint32_t(sv);
    } else if (key == "usb") {
        if (!parseBool(value, &m->usb)) return bad("expected yes or no");
    } else if (key == "kernel-node") {
        if (!parseBool(value, &m->kernelNode)) return bad("expected yes or no");
    } else if (key == "usb-busy") {
        if (!parseBool(value, &m->usbBusy)) return bad("expected yes or no");
    } else if (key == "tcp") {
        // yes/no only switches the listener, keeping the stored address and port; anything else
        // must be ADDRESS:PORT.
        if (parseBool(value, &b)) {
            m->tcp = b;
            return true;
        }
        // The last colon splits off the port, so only the text after it must be a port number; a
        // leading colon, meaning an empty address, is refused.
        size_t colon = value.rfind(':');
        if (colon == std::string::npos || colon == 0) return bad("expected ADDRESS:PORT or yes/no");
        if (!parseNumber(value.substr(colon + 1), 65535, &n)) return bad("bad port");
        m->tcp = true;
        m->tcpAddress = value.substr(0, colon);
        m->tcpPort = uint16_t(n);
    } else if (key == "tcp-new-port") {
        if (!parseBool(value, &m->tcpNewPort)) return bad("expected yes or no");
    } else if (key == "heartbeat-ms") {
        if (!parseNumber(value, 25500, &n)) return bad("expected 0 to 25500");
        m->heartbeatMs = uint32_t(n);
    } else if (key == "block-size") {
        if (!parseNumber(value, 4096, &n) || n < 26) return bad("expected 26 to 4096");
        m->blockSize = uint16_t(n);
    } else if (key == "restart-ms") {
        if (!parseNumber(value, 60000, &n)) return bad("expected 0 to 60000");
        m->restartMs = uint32_t(n);
    } else if (key == "flash") {
        if (value == "empty") {
            m->emptyFlash = true;
        } else if (value == "image") {
            m->emptyFlash = false;
        } else {
            return bad("expected image or empty");
        }
    } else if (key == "identifiers") {
        std::stringstream words(value);
        std::string word;
        int count = 0;
        while (std::getline(words, word, ':')) {
            char* end = nullptr;
            errno = 0;
            unsigned long v = strtoul(word.c_str(), &end, 16);
            // The count test refuses a fifth word before the store, so identifiers[] is never
            // written past index 3; each word is 1 to 8 hex digits.
            if (count >= 4 || word.empty() || word.size() > 8 || *end != '\0' || errno != 0)
                return bad("expected four hexadecimal words W:X:Y:Z");
            m->identifiers[count++] = uint32_t(v);
        }
        // Fewer than four words, including an empty value, are refused as well.
        if (count != 4) return bad("expected four hexadecimal words W:X:Y:Z");
    } else if (key == "sdp-uart") {
        if (value.empty()) return bad("expected a path");
        m->sdpUart = value;
    } else if (key == "sdp-hid") {
        if (!parseBool(value, &m->sdpHid)) return bad("expected yes or no");
    } else if (key == "sdp-fault") {
        std::string why;
        // The ROM's own fault parser checks the text, and its message is wrapped in this option's
        // key=value prefix.
        if (!hxsdp::parseFault(value, &m->sdpFaults, &why)) return bad(why.c_str());
    } else if (key == "fault") {
        Fault f;
        // parseFault writes straight to *error, so its message goes out without the key=value
        // prefix.
        if (!parseFault(value, &f, error)) return false;
        // fault=busy also sets usb-busy, which makes the two spellings equal.
        if (f.kind == FaultKind::Busy) m->usbBusy = true;
        m->faults.push_back(f);
    } else {
        return fail(error, "unknown module option '" + key + "'");
    }
    return true;
}

bool parseModuleOptions(const std::string& text, ModuleConfig* module, std::string* error) {
    std::stringstream ss(text);
    std::string item;
    // Items are split on ',' before '=' is looked for, so no value given this way can hold a
    // comma; blank items, as from a trailing comma, are skipped.
    while (std::getline(ss, item, ',')) {
        if (trim(item).empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return fail(error, "expected key=value, got '" + item + "'");
        if (!applyModuleOption(item.substr(0, eq), item.substr(eq + 1), module, error)) return false;
    }
    return true;
}

bool parseConfigText(const std::string& text, SimConfig* config, std::string* error) {
    std::stringstream ss(text);
    std::string line;
    int lineNo = 0;
    // Null until the first section header; keys before it may only be the top-level settings.
    ModuleConfig* current = nullptr;
    while (std::getline(ss, line)) {
        ++lineNo;
        std::string t = trim(line);
        // '#' starts a comment only as a line's first non-blank character; later on a line it
        // stays part of the value.
        if (t.empty() || t[0] == '#') continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (t == "[module]") {
            config->modules.emplace_back();
            // The pointer is re-taken after every emplace_back, because growing the vector may
            // move the modules it points into.
            current = &config->modules.back();
            continue;
        }
        if (t == "[bus-module]") {
            // Checks the whole config, so a file may start with [bus-module] when an earlier
            // --module already added a router; the bus module is then attached to that router.
            if (config->modules.empty()) return fail(error, where + "[bus-module] before any [module]");
            config->modules.back().busModules.emplace_back();
            current = &config->modules.back().busModules.back();
            // Bus modules start with heartbeats off; a heartbeat-ms key in the section can still
            // set them.
            current->heartbeatMs = 0;
            continue;
        }
        if (t[0] == '[') return fail(error, where + "unknown section " + t);
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail(error, where + "expected key = value");
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (!current) {
            if (key == "record") {
                config->recordPath = value;
            } else if (key == "discovery") {
                if (!parseBool(value, &config->discovery)) return fail(error, where + "discovery: yes or no");
            } else {
                return fail(error, where + "unknown setting '" + key + "' (module keys belong in [module])");
            }
            continue;
        }
        std::string e;
        if (!applyModuleOption(key, value, current, &e)) return fail(error, where + e);
    }
    return true;
}

bool parseCommandLine(int argc, char** argv, SimConfig* config, bool* help, std::string* error) {
    *help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as this option's value; as the last argument, the option is
        // reported as needing one.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return fail(error, arg + " needs a value");
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            *help = true;
            // --help returns at once, so no argument after it is parsed or checked.
            return true;
        } else if (arg == "--config") {
            if (!value(&v)) return false;
            std::ifstream in(v);
            if (!in) return fail(error, "cannot read config file " + v + ": " + strerror(errno));
            std::stringstream content;
            content << in.rdbuf();
            std::string e;
            // Several --config files may be given; their modules are appended to the ones already
            // in config, in order of the command line.
            if (!parseConfigText(content.str(), config, &e)) return fail(error, v + ": " + e);
        } else if (arg == "--module") {
            if (!value(&v)) return false;
            config->modules.emplace_back();
            // The module is appended before its options are parsed, so a failure leaves a partly
            // filled module behind, though the false return ends the parse.
            if (!parseModuleOptions(v, &config->modules.back(), error)) return false;
        } else if (arg == "--bus-module") {
            if (!value(&v)) return false;
            if (config->modules.empty()) return fail(error, "--bus-module before any --module");
            // The bus module is built apart and added to the last --module only once all its
            // options have parsed.
            ModuleConfig bus;
            bus.heartbeatMs = 0;
            if (!parseModuleOptions(v, &bus, error)) return false;
            config->modules.back().busModules.push_back(bus);
        } else if (arg == "--record") {
            if (!value(&config->recordPath)) return false;
        } else if (arg == "--discovery") {
            config->discovery = true;
        } else if (arg == "--usb") {
            config->usbMode = true;
        } else if (arg == "--") {
            // Everything after "--" is the command to run, even arguments that look like options.
            for (++i; i < argc; ++i) config->command.push_back(argv[i]);
        } else {
            return fail(error, "unknown argument '" + arg + "' (see --help)");
        }
    }
    return true;
}

bool validateConfig(const SimConfig& config, std::string* error) {
    if (config.modules.empty()) return fail(error, "no module configured (use --module or --config)");
    // One set holds the serials of routers and bus modules alike, so a serial must be unique
    // across both.
    std::set<uint32_t> serials;
    std::set<std::pair<std::string, uint16_t>> ports;
    auto hex = [](uint32_t s) {
        char b[16];
        snprintf(b, sizeof b, "%08X", s);
        return std::string(b);
    };
    for (const ModuleConfig& m : config.modules) {
        if (m.serial == 0) return fail(error, "a module has no serial number");
        // insert's second member is false when the serial is already in the set, which marks a
        // duplicate.
        if (!serials.insert(m.serial).second) return fail(error, "serial " + hex(m.serial) + " used twice");
        if (!m.tcp && !m.usb)
            return fail(error, "module " + hex(m.serial) + " has no transport (tcp=... or usb=yes)");
        if (m.kernelNode && !m.usb)
            return fail(error, "module " + hex(m.serial) + ": kernel-node needs usb=yes");
        if (!m.sdpUart.empty() && !m.usb)
            return fail(error, "module " + hex(m.serial) + ": sdp-uart needs usb=yes");
        if (m.sdpHid && !m.usb) return fail(error, "module " + hex(m.serial) + ": sdp-hid needs usb=yes");
        if (m.sdpHid && !m.sdpUart.empty())
            return fail(error, "module " + hex(m.serial) + ": sdp-hid and sdp-uart exclude each other");
        const hxsdp::SdpFaults& f = m.sdpFaults;
        if ((f.noAnswer || f.badStatus || f.busyData) && !m.sdpHid && m.sdpUart.empty())
            return fail(error, "module " + hex(m.serial) + ": sdp-fault needs sdp-uart or sdp-hid");
        // Port 0 asks for an ephemeral port, so only fixed ports are checked, per address: the
        // same port on two addresses is allowed.
        if (m.tcp && m.tcpPort != 0 && !ports.insert({m.tcpAddress, m.tcpPort}).second)
            return fail(error, "module " + hex(m.serial) + ": TCP port used twice");
        // Bus addresses need only be unique under one router; two routers may each have a bus
        // module at the same address.
        std::set<uint8_t> busAddresses;
        for (const ModuleConfig& b : m.busModules) {
            if (b.serial == 0)
                return fail(error, "a bus module of " + hex(m.serial) + " has no serial number");
            if (!serials.insert(b.serial).second)
                return fail(error, "serial " + hex(b.serial) + " used twice");
            if (b.address == m.address)
                return fail(error, "bus module " + hex(b.serial) + " has the router's own address");
            if (!busAddresses.insert(b.address).second)
                return fail(error, "two bus modules at address " + std::to_string(b.address));
            // A bus module may have no transport of its own and no bus modules of its own, so the
            // nesting is one level deep.
            if (b.tcp || b.usb || !b.busModules.empty())
                return fail(error, "bus module " + hex(b.serial) + " is reached only through its router");
        }
    }
    // --usb and a command after -- must come together; either one alone is refused.
    if (config.usbMode && config.command.empty()) return fail(error, "--usb needs a command after --");
    if (!config.usbMode && !config.command.empty()) return fail(error, "a command after -- needs --usb");
    return true;
}

std::string usageText() {
    // Several ranges this text names (address, name length, heartbeat-ms, restart-ms, the fault
    // numbers) are the ones applyModuleOption and parseFault enforce, so a change to either
    // belongs in both.
    return R"(Usage: helixport-sim [OPTIONS] [--usb -- COMMAND ARGS...]

Runs simulated Helixport modules: firmware and loader, flash, system entity, store slots, the
upgrade command, routers with modules on their I2C bus, and injected faults.

Options:
  --config FILE        read modules from a configuration file (format below)
  --module KEY=V,...   add a module (keys below)
  --bus-module KEY=V,...
                       add a module on the I2C bus of the last --module (a router); its address
                       is its bus address
  --record FILE        append a JSON line per frame received and sent and per module event
  --discovery          answer UDP discovery probes (group 232.2.2.2, port 9888; replies to the
                       sender's port 9889). Refused outside a network namespace (ip netns exec).
  --usb -- COMMAND ARGS
                       run COMMAND in an emulated USB testbed holding the usb=yes modules and
                       exit with its status
  --help               this text
  --version            the version (alone on the command line)

Module keys (--module, --bus-module, and [module] / [bus-module] sections of a config file):
  serial=HEX           serial number, 1 to 8 hex digits (required, unique)
  model=N              model code (default 0x13; also the USB product id)
  address=N            module address, even 2..254 (default 2)
  build=N              firmware build number (default 1)
  version=A.B.C|N      firmware version, or the packed 32-bit word
  name=TEXT            system entity name (option 32), up to 128 bytes
  system.OPT=N         value of system entity option OPT (e.g. system.12=5000000 input voltage)
  tcp=ADDR:PORT|yes|no TCP listener; port 0 = ephemeral (default address 127.0.0.1). Addresses
                       other than 127.x are refused outside a network namespace.
  tcp-new-port=yes|no  after each restart the TCP listener takes a new ephemeral port (as a module
                       whose address is handed out afresh); discovery reports the new one
  usb=yes|no           present on the emulated USB bus (needs --usb)
  kernel-node=yes|no   also present the kernel-driver node /dev/helixport.%08X
  usb-busy=yes|no      the USB interface is already claimed (same as fault=busy)
  heartbeat-ms=N       heartbeat interval while a host is connected; 0 = off (default 1000)
  block-size=N         flash write block size the loader announces (default 256)
  restart-ms=N         how long a restarting module is away (default 300)
  flash=image|empty    start with a valid image built from the keys above (default) or with empty
                       flash, so the module comes up in its loader with serial DEADDEAD
  identifiers=W:X:Y:Z  system option 39 at sub-indices 0 to 3, hexadecimal (default 0:0:0:0)
  sdp-uart=PATH        an i.MX serial download ROM on a pseudo-terminal linked at PATH stands
                       before the module: it is off the USB bus until the ROM jumps to the
                       loaded program (with --usb; use flash=empty for a recovery loader)
  sdp-hid=yes|no       the same with the ROM on the emulated USB bus as a hidraw device
                       (1FC9:0130), which leaves the bus when the ROM jumps
  sdp-fault=KIND       a fault of that ROM (repeatable): no-answer, bad-status (the write file
                       ends with a status other than complete), busy-data (an error report
                       during the data phase)
  fault=KIND[:ARGS]    inject a fault (repeatable; see below)

Config file: "key = value" lines; '#' starts a comment; top-level keys "record = FILE" and
"discovery = yes"; each "[module]" starts a module, each "[bus-module]" adds one to the
preceding [module].

Faults (counts start at 1 and run over the module's life):
  drop-reply:KIND:N    no reply to the Nth request of KIND: sync, heartbeat, uei, build,
                       introspect, echo, i2c, slot, init, prepare, data, sum, write,
                       load (the loader's start announcement, see below)
  short-data:N         the Nth upgrade DATA packet is answered one byte short and not taken
  bad-sum:K            the Kth SUM reports the byte sum plus one
  refuse-prepare[:N]   PREPARE is refused (status vErrMode); with N only the Nth
  drop-link:K          at the Kth firmware DATA packet (loader mode) the link drops without a
                       reply; the module stays in its loader
  no-return-load       after LOAD the module never comes back
  no-return-reboot     after REBOOT the module never comes back
  load-reply:MS        LOAD is answered [5F 02 00], then the module restarts after MS ms
  corrupt:N            the Nth frame sent goes out with an odd address byte (host must resync)
  insert:N             a stray byte 0xFF goes out before the Nth frame sent (host must resync)
  latency:MS           every reply is delayed by MS ms
  busy                 USB: the interface is already claimed by another process
  short-build          the build query [49 FF] is answered with 4 bytes [49 FF] + the build's low
                       16 bits, in place of the 6-byte answer
  flood                TCP: once a host connects, its bytes are no longer read and heartbeats go
                       out as fast as the link takes them
  i2c-status:N         every I2C write is answered with status byte N (0x80: error bit, code 0)
  version-width:N      the version get is answered with N value bytes (0-24) in place of 4

Transports print one line each on start, for scripts to read:
  helixport-sim: module SERIAL tcp ADDRESS:PORT
followed by "helixport-sim: ready". The simulator runs until SIGINT or SIGTERM.

Modules: the sync probe [AD 00] is answered [A 00]; heartbeats [A 02 00 00] while a host is
connected; system entity (command 3), build query [49 FF], I2C write (8), store slots (4),
introspection (73), echo (23), upgrade command (5F). LOAD restarts into the loader without a
reply (TCP: connections close and the port listens again; USB: the device re-enumerates);
Once the host is back (its first sync probe; at once for a bus module) the loader announces
itself with [5F 02 00], the answer the host awaits again after reconnecting. REBOOT boots what
flash holds, or stays in the loader when flash holds no valid image.
)";
}

}  // namespace hxsim
