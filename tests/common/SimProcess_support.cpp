/*
 * Starts the simulator as a child process with its stdout on a pipe. Output is read one byte at a
 * time until the line "helixport-sim: ready" or a 10 s deadline. Lines are collected for output(),
 * and each module line's serial and TCP port are kept for port(). The destructor sends SIGTERM and
 * reaps the child.
 */
#include "SimProcess_support.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace linktest {

std::string SimProcess::binary() {
    // The HELIXPORT_SIM environment variable, when set, replaces the built-in path.
    const char* override = getenv("HELIXPORT_SIM");
    return override != nullptr ? override : std::string(HELIXPORT_BIN_DIR) + "/helixport-sim";
}

SimProcess::SimProcess(const std::vector<std::string>& args) : SimProcess({}, args) {}

SimProcess::SimProcess(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    const std::string path = binary();
    pid_ = fork();
    // The child points stdout at the pipe and puts any prefix command first. execvp searches PATH.
    // Exit code 127 means the exec itself failed.
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& a : prefix) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its write end, so read() sees end of file once the child's stdout closes.
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        output_ += line + "\n";
        unsigned serial = 0, port = 0;
        if (sscanf(line.c_str(), "helixport-sim: module %x tcp %*[^:]:%u", &serial, &port) == 2)
            ports_[serial] = static_cast<uint16_t>(port);
        if (line == "helixport-sim: ready") ready_ = true;
        line.clear();
    }
    close(out[0]);
}

SimProcess::~SimProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

uint16_t SimProcess::port(uint32_t serial) const {
    auto it = ports_.find(serial);
    return it == ports_.end() ? 0 : it->second;
}

std::string selfExecutable() {
    char path[4096];
    // readlink does not null-terminate, so its returned length sizes the string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace linktest
