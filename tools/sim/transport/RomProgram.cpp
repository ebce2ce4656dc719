#include "tools/sim/transport/RomProgram.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

namespace hxsim {

bool parseRomNumber(const char* text, unsigned long max, unsigned long* value, int base) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
    *value = v;
    return true;
}

int romUsageError(const char* program, const std::string& text) {
    fprintf(stderr, "%s: %s\n", program, text.c_str());
    return 2;
}

bool serveUntilStopped(const char* program, PtyTransport& transport, std::string* error) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!transport.start(error)) return false;
    printf("%s: pty %s\n", program, transport.slavePath().c_str());
    printf("%s: ready\n", program);
    fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    transport.stop();
    return true;
}

}  // namespace hxsim
