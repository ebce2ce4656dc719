/*
 * Runs helixport-isp-sim from the build's binary directory as a child process whose standard
 * output feeds a pipe, and collects everything it prints in output_. The constructor waits up to
 * 10 s for the ready line and takes the pseudo-terminal path from the "pty " line. ReadUntil is
 * the only reader, and Stop sends SIGTERM, reads the closing line, then reaps the child. After the
 * first Stop, later calls and the destructor just return the saved output.
 */
#include "tests/app/isp_sim_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;
}

IspSimProcess::IspSimProcess(const std::vector<std::string>& args) {
    int pipeFds[2];
    // If the pipe cannot be made, pid_ stays -1, so ready() is false and Stop returns empty
    // output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {std::string(HELIXPORT_BIN_DIR) + "/helixport-isp-sim"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        // The child's stdout becomes the pipe's write end; the original pipe descriptors close on
        // exec because of O_CLOEXEC.
        dup2(pipeFds[1], 1);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // If execv fails, the child exits with 127. The parent then reads end-of-file, and ready_
        // stays false.
        _exit(127);
    }
    // The parent closes its write end so that read sees end-of-file once the child exits.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    ReadUntil("helixport-isp-sim: ready\n", 10000);
    ready_ = output_.find("helixport-isp-sim: ready\n") != std::string::npos;
    const std::string key = "helixport-isp-sim: pty ";
    size_t at = output_.find(key);
    if (at != std::string::npos)
        pty_ = output_.substr(at + key.size(), output_.find('\n', at) - at - key.size());
}

void IspSimProcess::ReadUntil(const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_ >= 0 && output_.find(text) == std::string::npos && Clock::now() < deadline) {
        struct pollfd p = {out_, POLLIN, 0};
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // The timeout is at least 1 ms. On a timeout or interruption, the loop checks the deadline
        // again.
        if (poll(&p, 1, left < 1 ? 1 : left) <= 0) continue;
        char buffer[512];
        ssize_t n = read(out_, buffer, sizeof buffer);
        // End-of-file or a read error ends the wait early.
        if (n <= 0) break;
        output_.append(buffer, size_t(n));
    }
}

std::string IspSimProcess::Stop() {
    if (pid_ <= 0) return output_;
    kill(pid_, SIGTERM);
    // Reading continues until the closing line containing "started " is complete, for up to 11 s
    // in all.
    ReadUntil("started ", 10000);
    ReadUntil("\n", 1000);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The child is polled every 10 ms. After 10 s it is killed and waited for without a timeout.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return output_;
}

IspSimProcess::~IspSimProcess() {
    Stop();
}
