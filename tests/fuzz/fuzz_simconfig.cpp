// Feeds arbitrary text to the module simulator's configuration parsers (a config file and the
// key=value list of --module); whatever parses must also pass or fail validation cleanly.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/sim/SimConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    hxsim::SimConfig config;
    if (hxsim::parseConfigText(text, &config, &error)) hxsim::validateConfig(config, &error);
    hxsim::ModuleConfig module;
    hxsim::parseModuleOptions(text, &module, &error);
    return 0;
}
