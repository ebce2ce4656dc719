// The ISP parsers on both sides: the client's reply-line parsers (return code, uudecode) and the ROM
// simulator's command and data-line parser, fed the input after a synchronisation.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/isp-sim/IspRom.h"
#include "updater/NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string line = text.substr(0, text.find('\0'));
    NXPSerialClass::ReturnCode(line.c_str());
    NXPSerialClass::GetErrorText(line.c_str());
    unsigned char decoded[64];
    NXPSerialClass::uudecode(decoded, sizeof decoded, line.c_str());
    hxisp::Bytes back;
    hxisp::uuDecodeLine(line, &back);

    hxisp::IspRomConfig config;
    hxisp::IspRom rom(config);
    size_t out = 0;
    rom.setOutput([&out](const uint8_t*, size_t n) { out += n; });
    static const char kSync[] = "?Synchronized\r\n14746\r\nU 23130\r\n";
    rom.hostBytes(reinterpret_cast<const uint8_t*>(kSync), sizeof kSync - 1);
    rom.hostBytes(data, size);
    return 0;
}
