/// helixport-bird: shows and builds bird files (firmware release files).
///
///   helixport-bird info FILE
///   helixport-bird build -o OUT [block and info options, see the usage text]
///   helixport-bird image -o OUT --build N --version X.Y.Z --model-code CODE [options]
///
/// Blocks are written in the order of the options. Files this tool builds carry the CRC-32 of their
/// body as the file checksum (see BirdChecksum); `info` shows a file's checksum beside that CRC-32
/// without judging the file by it, because the maker's server computes its own.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/vDefs.h"
#include "common/vFile.h"
#include "common/vVersion.h"
#include "helixport_version.h"
#include "tools/sim/FirmwareImage.h"
#include "updater/BirdLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// A bad argument or file: the message goes to standard error and the exit status is 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses an unsigned number in the given base, where base 0 accepts 0x hex and leading-0 octal
// (0x10 is 16, 010 is 8). It throws UsageError naming what when the text is empty, signed, has
// trailing characters, overflows or exceeds max.
uint32_t ParseNumber(const std::string& text, const char* what, uint32_t max = UINT32_MAX, int base = 0) {
    // strtoull would skip leading space and accept a sign, turning -1 into a huge value, so these
    // forms are refused before parsing.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        throw UsageError(std::string("bad ") + what + " '" + text + "'");
    }
    // errno is cleared so that an ERANGE left by an earlier call is not taken for an overflow
    // here.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    // *end must be the terminator, so 12ab is refused; with max 7, the value 8 is refused as well.
    if (errno != 0 || *end != '\0' || value > max)
        throw UsageError(std::string("bad ") + what + " '" + text + "'");
    return static_cast<uint32_t>(value);
}

// Splits at every separator and always returns at least one part: empty text gives one empty part,
// and a::b gives a, an empty part, then b.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        // When no separator is left, at is npos and substr takes the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Reads a whole file as bytes. Files larger than kBirdMaxBodySize are refused, so no block taken
// from a file can exceed a body.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read '" + path + "'");
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad catches a read error after the file opened; reaching end of file alone is not one.
    if (in.bad()) throw UsageError("cannot read '" + path + "'");
    if (bytes.size() > kBirdMaxBodySize) throw UsageError("'" + path + "' is larger than a bird body may be");
    return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    // Any result other than vErrNone becomes a UsageError naming the path.
    if (vFile_WriteAtomic(path.c_str(), bytes.data(), bytes.size()) != vErrNone)
        throw UsageError("cannot write '" + path + "'");
}

const char* TypeName(uint8_t type) {
    switch (type) {
        case kBirdBlockLoader:
            return "loader";
        case kBirdBlockFirmware:
            return "firmware";
        case kBirdBlockSerialOffsets:
            return "serial-offsets";
        case kBirdBlockInfo:
            return "info";
        case kBirdBlockStartAddress:
            return "start-address";
        default:
            return "other";
    }
}

/// The printable form of an info field: the text as stored, trailing padding dropped.
std::string FieldText(std::string_view field) {
    std::string text;
    // Bytes outside printable ASCII become ?, and only trailing spaces are then removed.
    for (char c : field) text += (c >= 0x20 && c < 0x7F) ? c : '?';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Prints a bird file's header, block table, decoded blocks and checksum. It returns 1 when the
// blocks do not exactly fill the body or their count differs from the stored count, otherwise 0.
int Info(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("info takes exactly one FILE");
    Bytes file = ReadFile(args[0]);
    // At least one byte beyond the header is needed for a body.
    if (file.size() <= kBirdHeaderSize) throw UsageError("'" + args[0] + "' is too short for a bird file");
    printf("file: %s\n", args[0].c_str());
    // The signature is shown as four characters and as the integer that BirdGetInt reads; a wrong
    // one is marked, but the file is still read.
    printf("signature: %c%c%c%c (%08X)%s\n", isprint(file[0]) ? file[0] : '?',
           isprint(file[1]) ? file[1] : '?', isprint(file[2]) ? file[2] : '?',
           isprint(file[3]) ? file[3] : '?', BirdGetInt(file.data()),
           BirdGetInt(file.data()) == BIRD_FILE_SIGNATURE ? "" : " not a bird signature");
    printf("format version: %u.%u\n", file[4], file[5]);
    uint8_t* body = nullptr;
    size_t body_size = 0;
    // The body after the header is inflated, up to kBirdMaxBodySize, into a buffer returned
    // through body; a nonzero rc is the zlib code shown in the message.
    int rc = BirdInflate(file.data() + kBirdHeaderSize, file.size() - kBirdHeaderSize, kBirdMaxBodySize,
                         &body, &body_size);
    if (rc != 0)
        throw UsageError("cannot decompress the body of '" + args[0] + "' (zlib " + std::to_string(rc) + ")");
    printf("body: %zu bytes, compressed %zu\n", body_size, file.size() - kBirdHeaderSize);

    BirdBodyReader reader(body, body_size);
    printf("stored block count: %u\n", reader.StoredCount());
    printf("blocks:\n  %-3s %-4s %-15s %-5s %-10s %s\n", "#", "type", "", "flags", "length", "address");
    BirdBlockView block;
    std::vector<BirdBlockView> blocks;
    // Blocks are listed in stored order and kept, so that the decoded sections print after the
    // whole table.
    while (reader.Next(block)) {
        blocks.push_back(block);
        printf("  %-3zu %-4u %-15s %-5u %-10u ", blocks.size(), block.type, TypeName(block.type), block.flags,
               block.length);
        // The address column is filled only for types that carry an address and for blocks long
        // enough to hold one.
        if (BirdHasAddress(block.type) && block.length >= kBirdAddressSize) {
            printf("0x%08X\n", block.address);
        } else {
            printf("-\n");
        }
    }
    for (const BirdBlockView& b : blocks) {
        if (b.type == kBirdBlockInfo) {
            // Fields are fetched by index 0 to 3 in this order, and each info block present is
            // printed.
            static const char* const kNames[] = {"build", "version", "serial", "model"};
            printf("info:\n");
            for (unsigned i = 0; i < 4; ++i) {
                printf("  %-8s %s\n", kNames[i], FieldText(BirdInfoFieldText(b.data, b.length, i)).c_str());
            }
        } else if (b.type == kBirdBlockSerialOffsets) {
            // A block too short for a word shows 0 for that word.
            printf("serial offsets: serial number 0x%08X, descriptor 0x%08X\n",
                   b.length >= 4 ? BirdGetInt(b.data) : 0, b.length >= 8 ? BirdGetInt(b.data + 4) : 0);
        } else if (b.type == kBirdBlockStartAddress) {
            printf("start address: 0x%08X\n", b.length >= 4 ? BirdGetInt(b.data) : 0);
        }
    }
    uint32_t checksum = 0;
    // ReadChecksum gives the body bytes left over after the blocks. At zero or above, the stored
    // checksum is printed beside the CRC-32 of the body minus its trailing checksum bytes.
    int64_t remaining = reader.ReadChecksum(checksum);
    int status = 0;
    if (remaining >= 0) {
        printf("file checksum: 0x%08X\n", checksum);
        printf("body CRC-32: 0x%08X (the checksum helixport-bird writes)\n",
               BirdChecksum(body, body_size - kBirdChecksumSize));
    }
    // Any leftover or shortfall is an error; only when there is none must the found and stored
    // block counts agree.
    if (remaining != 0) {
        fprintf(stderr, "helixport-bird: the blocks do not fill the body (%lld bytes remaining)\n",
                static_cast<long long>(remaining));
        status = 1;
    } else if (blocks.size() != reader.StoredCount()) {
        fprintf(stderr, "helixport-bird: %zu blocks found, %u stored\n", blocks.size(), reader.StoredCount());
        status = 1;
    }
    // The buffer from BirdInflate is released with free before returning.
    free(body);
    return status;
}

/// What `build` and `image` collect from their options.
struct BuildState {
    // Blocks are appended here as their options are applied, so option order is block order.
    BirdBuilder builder;
    std::string out;
    // Info texts for build: once any is set, the info block is written, with the missing ones as
    // empty text.
    std::optional<std::string> build, version, serial, model;
    // image only
    uint32_t build_number = 0;
    uint32_t major = 0, minor = 0, patch = 0;
    int model_code = -1;
    uint32_t serial_number = hxfw::kUnknownSerial;
    bool generic = false;
    // When set, it replaces the generated payload of payload_size bytes.
    std::optional<Bytes> payload;
    uint32_t payload_size = 4096;
    uint32_t loader_size = 1024;
    uint8_t flags = 0;
    std::optional<uint32_t> start;
};

/// ADDR:FILE[:FLAGS] for loader and firmware blocks; the file name itself may not hold a colon.
void ImageBlock(BuildState& s, uint8_t type, const std::string& value) {
    // Takes exactly two or three colon-separated parts: the address parsed with base 0, the file,
    // and flags from 0 to 7, default 0.
    auto parts = Split(value, ':');
    if (parts.size() < 2 || parts.size() > 3)
        throw UsageError("expected ADDR:FILE[:FLAGS], got '" + value + "'");
    uint32_t address = ParseNumber(parts[0], "address");
    uint8_t flags = parts.size() == 3 ? static_cast<uint8_t>(ParseNumber(parts[2], "flags", 7)) : 0;
    Bytes image = ReadFile(parts[1]);
    if (type == kBirdBlockLoader) {
        s.builder.Loader(address, image, flags);
    } else {
        s.builder.Firmware(address, image, flags);
    }
}

/// One option of a command: its flag, its argument's name and help for the usage text, what it does.
struct Option {
    const char* flag;
    const char* argument;
    const char* help;
    // Receives the option's argument, or an empty string for a flag that takes none.
    void (*apply)(BuildState&, const std::string&);
};

// Table order is the order of the usage text. Each apply acts at once, so the loader, firmware,
// block, serial-offsets and start options add blocks in command-line order, while the info options
// only record text.
const Option kBuildOptions[] = {
    {"-o", "OUT", "the bird file to write (required)",
     [](BuildState& s, const std::string& v) { s.out = v; }},
    {"--loader", "ADDR:FILE[:FLAGS]", "a loader block: load address, image file, flags 0-7",
     [](BuildState& s, const std::string& v) { ImageBlock(s, kBirdBlockLoader, v); }},
    {"--firmware", "ADDR:FILE[:FLAGS]", "a firmware block: load address, image file, flags 0-7",
     [](BuildState& s, const std::string& v) { ImageBlock(s, kBirdBlockFirmware, v); }},
    {"--block", "TYPE:FILE[:FLAGS]", "a block of any type 0-31 holding the file's bytes as they stand",
     [](BuildState& s, const std::string& v) {
         auto parts = Split(v, ':');
         if (parts.size() < 2 || parts.size() > 3)
             throw UsageError("expected TYPE:FILE[:FLAGS], got '" + v + "'");
         uint8_t flags = parts.size() == 3 ? static_cast<uint8_t>(ParseNumber(parts[2], "flags", 7)) : 0;
         s.builder.Raw(static_cast<uint8_t>(ParseNumber(parts[0], "block type", 31)), flags,
                       ReadFile(parts[1]));
     }},
    {"--serial-offsets", "ADDR:ADDR", "serial-number word and descriptor addresses (0 = none)",
     [](BuildState& s, const std::string& v) {
         auto parts = Split(v, ':');
         if (parts.size() != 2) throw UsageError("expected ADDR:ADDR, got '" + v + "'");
         s.builder.SerialOffsets(ParseNumber(parts[0], "address"), ParseNumber(parts[1], "address"));
     }},
    {"--start", "ADDR", "the start-address block",
     [](BuildState& s, const std::string& v) { s.builder.StartAddress(ParseNumber(v, "address")); }},
    {"--build", "N", "info block: build number in decimal",
     [](BuildState& s, const std::string& v) {
         // Parsed in decimal and stored as its decimal text, so 0012 becomes 12.
         s.build = std::to_string(ParseNumber(v, "build", UINT32_MAX, 10));
     }},
    {"--version", "TEXT", "info block: version text (at most 16 characters)",
     [](BuildState& s, const std::string& v) { s.version = v; }},
    {"--serial", "HEX", "info block: serial number in hexadecimal",
     [](BuildState& s, const std::string& v) {
         // Stored as eight uppercase hex digits, zero-padded, so abc becomes 00000ABC.
         char text[16];
         snprintf(text, sizeof text, "%08X", ParseNumber(v, "serial", UINT32_MAX, 16));
         s.serial = text;
     }},
    {"--model", "NAME", "info block: model name (at most 16 characters)",
     [](BuildState& s, const std::string& v) { s.model = v; }},
};

/// Applies every option of args from the command's table; a flag whose argument is "" takes none.
template <size_t N>
void ApplyOptions(const char* command, const Option (&table)[N], const std::vector<std::string>& args,
                  BuildState& s) {
    // Each word is matched exactly against the table's flags. A flag repeated on the command line
    // is applied again, which adds another block or replaces a recorded value.
    for (size_t i = 0; i < args.size(); ++i) {
        const Option* option = nullptr;
        for (const Option& o : table) {
            if (args[i] == o.flag) option = &o;
        }
        if (option == nullptr) throw UsageError(std::string(command) + ": unknown option '" + args[i] + "'");
        if (option->argument[0] == '\0') {
            option->apply(s, "");
            continue;
        }
        if (i + 1 >= args.size()) {
            throw UsageError(std::string(command) + ": " + option->flag + " needs " + option->argument);
        }
        // The next word is taken as the value even when it starts with a dash.
        option->apply(s, args[++i]);
    }
    // -o is checked only after all options are applied, so it may appear anywhere.
    if (s.out.empty()) throw UsageError(std::string(command) + ": -o OUT is required");
}

int Build(const std::vector<std::string>& args) {
    BuildState s;
    ApplyOptions("build", kBuildOptions, args, s);
    // The info block is added last, after every block from options, and only when at least one
    // info option was given.
    if (s.build || s.version || s.serial || s.model) {
        try {
            s.builder.InfoFields(s.build.value_or(""), s.version.value_or(""), s.serial.value_or(""),
                                 s.model.value_or(""));
        } catch (const std::length_error& e) {
            throw UsageError(e.what());
        }
    }
    WriteFile(s.out, s.builder.File());
    return 0;
}

// Unlike the build options, each image option only records a value; Image then assembles the
// blocks in a fixed order.
const Option kImageOptions[] = {
    {"-o", "OUT", "the bird file to write (required)",
     [](BuildState& s, const std::string& v) { s.out = v; }},
    {"--build", "N", "build number (required)",
     [](BuildState& s, const std::string& v) { s.build_number = ParseNumber(v, "build", UINT32_MAX, 10); }},
    {"--version", "X.Y.Z", "firmware version (required)",
     [](BuildState& s, const std::string& v) {
         // Takes exactly three dot-separated decimal parts, each from 0 to 255: 1.2.3 passes,
         // while 1.2 and 1.256.0 fail.
         auto parts = Split(v, '.');
         if (parts.size() != 3) throw UsageError("bad version '" + v + "'");
         s.major = ParseNumber(parts[0], "version", 255, 10);
         s.minor = ParseNumber(parts[1], "version", 255, 10);
         s.patch = ParseNumber(parts[2], "version", 255, 10);
         s.version = v;
     }},
    {"--model-code", "CODE", "the module's model code; the info block gets its model name (required)",
     [](BuildState& s, const std::string& v) {
         // Limited to 0-255 here; Image then refuses a code that has no model name.
         s.model_code = static_cast<int>(ParseNumber(v, "model code", 255));
     }},
    {"--serial", "HEX", "serial number in the info block and the image (default DEADDEAD)",
     [](BuildState& s, const std::string& v) { s.serial_number = ParseNumber(v, "serial", UINT32_MAX, 16); }},
    {"--generic", "", "a generic image: add the serial offsets block that the updater patches",
     [](BuildState& s, const std::string&) { s.generic = true; }},
    {"--payload", "FILE", "the image payload from a file",
     [](BuildState& s, const std::string& v) { s.payload = ReadFile(v); }},
    {"--payload-size", "BYTES", "a generated payload of this size (default 4096)",
     [](BuildState& s, const std::string& v) { s.payload_size = ParseNumber(v, "payload size"); }},
    {"--loader-size", "BYTES", "a generated loader of this size, 0 for none (default 1024)",
     [](BuildState& s, const std::string& v) {
         // Capped at hxfw::kLoaderRamSize, and 0 leaves the loader out.
         s.loader_size = ParseNumber(v, "loader size", hxfw::kLoaderRamSize);
     }},
    {"--flags", "F", "flags 0-7 of the firmware block",
     [](BuildState& s, const std::string& v) { s.flags = static_cast<uint8_t>(ParseNumber(v, "flags", 7)); }},
    {"--start", "ADDR", "a start-address block",
     [](BuildState& s, const std::string& v) { s.start = ParseNumber(v, "address"); }},
};

/// Bytes that differ from build to build, so that two builds never carry the same image.
Bytes Generated(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // A linear congruential step that keeps the top byte of each state: from seed 0, the first
        // state is 0x3C6EF35F, giving byte 0x3C.
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

/// A bird file for the module simulator: a loader for its RAM, then a firmware block at the image
/// base holding a simulated firmware image (tools/sim/FirmwareImage.h) with its header and checksum.
int Image(const std::vector<std::string>& args) {
    BuildState s;
    ApplyOptions("image", kImageOptions, args, s);
    // Build 0 is refused, since 0 also means the option was not given.
    if (s.build_number == 0) throw UsageError("image: --build N is required");
    if (!s.version) throw UsageError("image: --version X.Y.Z is required");
    if (s.model_code < 0) throw UsageError("image: --model-code CODE is required");
    std::string model = vDefs_GetModelName(s.model_code);
    // vDefs_GetModelName gives Unknown for a code without a model.
    if (model == "Unknown") throw UsageError("image: no model has the code " + std::to_string(s.model_code));
    // Without --payload, the payload is generated with the build number as seed.
    Bytes payload = s.payload ? *s.payload : Generated(s.payload_size, s.build_number);
    // The payload starts at kPayloadOffset in flash and must end within kFlashSize.
    if (payload.size() > hxfw::kFlashSize - hxfw::kPayloadOffset) {
        throw UsageError("image: the payload does not fit the flash");
    }
    hxfw::ImageInfo info;
    info.build = s.build_number;
    info.version = vVersion_Pack(s.major, s.minor, s.patch);
    info.model = static_cast<uint32_t>(s.model_code);
    info.serial = s.serial_number;
    // The loader is seeded with the inverted build number, so its bytes come from a different
    // sequence than the generated payload.
    if (s.loader_size > 0)
        s.builder.Loader(hxfw::kLoaderLoadAddress, Generated(s.loader_size, ~s.build_number));
    // Block order is fixed: loader, firmware, then the optional serial-offsets and start-address
    // blocks, then info.
    s.builder.Firmware(hxfw::kImageBase, hxfw::buildImage(info, payload), s.flags);
    if (s.generic) s.builder.SerialOffsets(hxfw::kSerialNumberAddress, hxfw::kSerialDescriptorAddress);
    if (s.start) s.builder.StartAddress(*s.start);
    try {
        // The info block gets the model name looked up from the code and the same serial as the
        // image.
        s.builder.Info(s.build_number, *s.version, s.serial_number, model);
    } catch (const std::length_error& e) {
        throw UsageError(e.what());
    }
    WriteFile(s.out, s.builder.File());
    return 0;
}

// run gets the arguments after the command name; options and option_count are used only by Usage.
struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    int (*run)(const std::vector<std::string>&);
    const Option* options;
    size_t option_count;
};

const Command kCommands[] = {
    {"info", "FILE", "print the header, blocks, info fields, serial offsets and checksum", Info, nullptr, 0},
    {"build", "OPTIONS", "assemble a bird file: blocks in the order given, then the info block", Build,
     kBuildOptions, std::size(kBuildOptions)},
    {"image", "OPTIONS", "a bird file that the module simulator boots: loader, firmware image, info block",
     Image, kImageOptions, std::size(kImageOptions)},
};

void Usage(FILE* to) {
    fprintf(to, "usage: helixport-bird --help | --version | COMMAND ARGS\n");
    for (const Command& c : kCommands) {
        fprintf(to, "  helixport-bird %s %s\n      %s\n", c.name, c.usage, c.summary);
        for (size_t i = 0; i < c.option_count; ++i) {
            std::string form = std::string(c.options[i].flag) + " " + c.options[i].argument;
            fprintf(to, "        %-34s %s\n", form.c_str(), c.options[i].help);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments it is an error, with usage on stderr and status 1; -h or --help asks for
    // usage, which goes to stdout with status 0.
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("helixport-bird %s\n", HELIXPORT_VERSION);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        // Any std::exception from a command, UsageError or another, is printed and gives status 1.
        try {
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& e) {
            fprintf(stderr, "helixport-bird: %s\n", e.what());
            return 1;
        }
    }
    fprintf(stderr, "helixport-bird: unknown command '%s'\n", argv[1]);
    Usage(stderr);
    return 1;
}
