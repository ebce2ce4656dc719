#include "tools/sim/usb/Preload.h"

#include <errno.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/sim/usb/UsbTestbed.h"

namespace hxsim {

namespace {

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

/// Prepends the preload library to LD_PRELOAD; lets ASan start behind it.
void setPreloadEnvironment() {
    const char* old = getenv("LD_PRELOAD");
    std::string value = kPreloadLibrary;
    if (old && *old) value += std::string(":") + old;
    setenv("LD_PRELOAD", value.c_str(), 1);
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
}

/// Without CAP_SYS_ADMIN the child sees a busy kernel node refuse its open with EBUSY, as the
/// driver does; nothing the tool does needs that capability.
void dropAdminCapability() {
    prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
}

}  // namespace

int runPreloadedChild(char** command, const std::string& root, bool dropAdmin, std::string* error) {
    if (!command || !command[0]) {
        setError(error, "no command to run");
        return -1;
    }
    struct sigaction ignore = {}, oldInt = {}, oldQuit = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);  // the child gets the terminal's signals; we clean up after it
    sigaction(SIGQUIT, &ignore, &oldQuit);
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        setenv("UMOCKDEV_DIR", root.c_str(), 1);
        setPreloadEnvironment();
        if (dropAdmin) dropAdminCapability();
        execvp(command[0], command);
        fprintf(stderr, "cannot run %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    int result = -1;
    if (pid < 0) {
        setError(error, std::string("fork: ") + strerror(errno));
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return result;
}

bool underUmockdevPreload() {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps))
        found = strstr(line, "libumockdev-preload.so") != nullptr;
    fclose(maps);
    return found;
}

bool reexecUnderUmockdevPreload(char** argv, std::string* error) {
    if (underUmockdevPreload()) return true;
    if (getenv("HXSIM_PRELOAD_TRIED")) {  // the exec happened and the library still is not there
        setError(error, std::string(kPreloadLibrary) + " did not load");
        return false;
    }
    setenv("HXSIM_PRELOAD_TRIED", "1", 1);
    setPreloadEnvironment();
    execv("/proc/self/exe", argv);
    setError(error, std::string("cannot re-execute under the umockdev preload: ") + strerror(errno));
    return false;
}

}  // namespace hxsim
