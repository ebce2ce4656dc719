// Update-server answers: any body, split into lines and given to every operation's parser.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "updater/UpdateServerAnswer.h"

// Only answers that IsOk accepts reach the per-operation parsers, whose results are ignored; a is
// reused as the output of several of them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    UpdateServerAnswer::Lines lines = UpdateServerAnswer::Split(body);
    if (!UpdateServerAnswer::IsOk(lines)) return 0;
    std::string a, b;
    std::map<std::string, std::string> builds;
    unsigned int serial = 0, build = 0;
    UpdateServerAnswer::QueryBuild(lines, a, b);
    UpdateServerAnswer::BuildList(lines, builds);
    UpdateServerAnswer::Build(lines, a);
    UpdateServerAnswer::RecoveryInfo(lines, &serial, &build);
    UpdateServerAnswer::DeviceJWT(lines, a);
    return 0;
}
