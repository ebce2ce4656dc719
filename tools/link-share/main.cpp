/// helixport-link-share: shares one USB module's link through a link server, so that several
/// processes (helixport-updater is not one of them: it always opens modules directly) can use the
/// module at once. Prints where the server listens and runs until SIGINT or SIGTERM.
///
///   helixport-link-share [-s SERIAL] [--listen ADDRESS [--curve-cert FILE --curve-clients DIR]]

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/Module.h"
#include "common/SystemClass.h"
#include "common/vError.h"
#include "common/vLink.h"
#include "helixport_version.h"

using namespace Veltrane::Helixport;

namespace {

const char kUsage[] =
    "Usage: helixport-link-share [-s SERIAL] [--listen ADDRESS [--curve-cert FILE --curve-clients DIR]]\n"
    "       helixport-link-share --help | --version\n"
    "\n"
    "Shares one Helixport module on USB through a link server, so that several processes can use it.\n"
    "\n"
    "  -s, --serial SERIAL    the module's serial number (8 hexadecimal digits); default: the first\n"
    "                         module found on USB\n"
    "  --listen ADDRESS       listen on this IPv4 address of this machine, findable by beacons there;\n"
    "                         default: 127.0.0.1 only, findable by this machine's processes\n"
    "  --curve-cert FILE      with --listen: require ZeroMQ CURVE; FILE is the server's zcert secret file\n"
    "  --curve-clients DIR    with --curve-cert: the folder of the public zcert files of the clients\n"
    "                         that may connect\n"
    "  -h, --help             this text\n"
    "  --version              the version\n"
    "\n"
    "Without --curve-cert, every host that reaches a server on --listen can send any packet to the\n"
    "module, a firmware upgrade included.\n";

int Fail(const std::string& message) {
    fprintf(stderr, "helixport-link-share: %s\n", message.c_str());
    return 1;
}

// Accepts exactly eight hexadecimal digits, so "1A2B3C4D" passes while "0x1A2B3C" or "1A2B3C4" is
// refused before strtoul runs.
bool ParseSerial(const char* text, uint32_t* serial) {
    if (strlen(text) != 8) return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    *serial = static_cast<uint32_t>(strtoul(text, nullptr, 16));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t serial = 0;
    std::string listen, curveCert, curveClients;
    // Options are parsed in order; --help or --version anywhere on the line ends the program
    // before any later option is checked.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value but comes last has no value, fails its test below and falls
        // into the unknown-option branch.
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("helixport-link-share %s\n", HELIXPORT_VERSION);
            return 0;
        }
        if ((arg == "-s" || arg == "--serial") && hasValue) {
            // A serial of 0 is refused, because 0 below means that the first module found on USB
            // is used.
            if (!ParseSerial(argv[++i], &serial) || serial == 0)
                return Fail(std::string("bad serial number '") + argv[i] + "': give 8 hexadecimal digits");
        } else if (arg == "--listen" && hasValue) {
            listen = argv[++i];
        } else if (arg == "--curve-cert" && hasValue) {
            curveCert = argv[++i];
        } else if (arg == "--curve-clients" && hasValue) {
            curveClients = argv[++i];
        } else {
            fputs(kUsage, stderr);
            return Fail("unknown option or missing value: '" + arg + "'");
        }
    }
    in_addr address{};
    // The text form of --listen is checked here, and address keeps its binary form for the link
    // configuration below.
    if (!listen.empty() && inet_pton(AF_INET, listen.c_str(), &address) != 1)
        return Fail("bad address '" + listen + "': give an IPv4 address of this machine");
    // The two CURVE options must both be given or both be left out.
    if (curveCert.empty() != curveClients.empty())
        return Fail("--curve-cert and --curve-clients go together");
    if (!curveCert.empty() && listen.empty()) return Fail("--curve-cert needs --listen");
    // Any error from setting up CURVE is reported as CURVE being unavailable in this build.
    if (!curveCert.empty() && vLink_SetServerCurve(curveCert.c_str(), curveClients.c_str()) != vErrNone)
        return Fail("CURVE is not available in this build");

    // SIGINT and SIGTERM are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocking the signals before the module starts any thread makes sigwait below the only
    // receiver of SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Module module(2, 0);
    vEtherConfig config;
    config.enabled = 1;
    config.fallback = 0;  // never another process's server instead of the module on USB
    // Without --listen the server binds to the loopback interface only; with it, it binds to the
    // parsed address.
    config.localOnly = listen.empty() ? 1 : 0;
    config.networkInterface = listen.empty() ? 0x0100007Fu : address.s_addr;
    module.setConfig(config);
    // A given serial connects to that module; otherwise the first module discovered on USB is
    // taken.
    const vErr err =
        serial != 0 ? module.connect(linkTypeUSB, serial) : module.discoverAndConnect(linkTypeUSB, 0);
    if (err != vErrNone) {
        char which[32];
        // The format has no conversion when no serial was given, so the serial argument is ignored
        // in that case.
        snprintf(which, sizeof which, serial != 0 ? "module %08X" : "a module on USB", serial);
        return Fail(std::string("cannot share ") + which + ": " + vError_GetErrorText(err) +
                    ". Check that it is attached and that no other process holds it" +
                    (curveCert.empty() ? "" : ", and that the CURVE files can be read"));
    }
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    // The model is read only for the printed line; a failed query leaves it printed as 0x00.
    system.getModel(&model);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    // The config is read back after connecting, so the printed address and port are the ones the
    // link ended up with.
    module.getConfig(&config);
    char text[INET_ADDRSTRLEN] = "?";
    const in_addr listening{config.networkInterface};
    inet_ntop(AF_INET, &listening, text, sizeof text);
    // The line goes out and is flushed before the wait, so a process reading stdout learns where
    // to connect while the server runs.
    printf("Sharing module %08X (model 0x%02X) at tcp://%s:%u%s\n", spec.serialNumber, model, text,
           config.port, curveCert.empty() ? "" : " (CURVE)");
    fflush(stdout);
    int signal = 0;
    // Blocks until SIGINT or SIGTERM arrives; which one it was does not change the exit.
    sigwait(&stop, &signal);
    // Disconnecting stops the sharing before the program exits with status 0.
    module.disconnect();
    return 0;
}
