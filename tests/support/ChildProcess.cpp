/*
 * Runs a child program through posix_spawnp with optional captured stdout and stderr, and watches
 * it from a reader thread. The constructor spawns the child and starts Read(), which polls a wake
 * pipe, the output pipes and a pidfd, appending output and recording the end under lock_ and
 * notifying changed_ after each change. Waiters (WaitForLine, WaitForText, WaitUntil) sleep on
 * changed_ under the same lock; Stop() escalates from SIGTERM to SIGKILL. The destructor stops a
 * running child, wakes the reader through the wake pipe, joins it and closes every descriptor.
 */
#include "tests/support/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace {

/// How long a wait goes on reading after the child ended, for output that its own children still
/// hold open.
constexpr std::chrono::milliseconds kDrainAfterEnd{1000};
/// How long a stop waits for the end after SIGKILL.
constexpr std::chrono::milliseconds kAfterKill{10000};
/// What a child that could not start reports: exit code 127, as a shell does.
constexpr ChildExit kNotStarted{.ended = true, .timedOut = false, .waitStatus = 127 << 8};
/// The period of the exit check where the kernel has no pidfd (old kernels, some emulators).
constexpr int kNoPidfdPeriodMs = 20;

/// This process's environment with the changes ("NAME=value" or "NAME") applied.
std::vector<std::string> _environment(const std::vector<std::string>& changes) {
    // Each change removes every entry starting with "NAME="; the trailing "=" keeps "PATH" from
    // matching "PATHX". A change with "=" is then appended, a bare name only removes: "A=1"
    // replaces A, "A" unsets it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string key = change.substr(0, change.find('=')) + "=";
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The pointers point into strings, so the vector must not change while they are used; the nullptr
// ends the list as exec expects.
std::vector<char*> _pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Setting each end to -1 makes a second call, or a call on pipes never made, do nothing.
void _closeBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
}

}  // namespace

// -1 unless the child ended by itself with an exit code: a timeout or a signal gives -1 even when
// a status is known.
int ChildExit::code() const {
    return ended && !timedOut && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

int ChildExit::signal() const {
    return ended && WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

// A signal maps as a shell would: SIGKILL (9) gives 128 + 9 = 137; kNotStarted's 127 << 8 gives
// 127.
int ChildExit::shellStatus() const {
    if (!ended) return -1;
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// command_ is built before the empty check; args is copied because _pointers needs mutable
// strings.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    for (const std::string& a : argv) command_ += (command_.empty() ? "" : " ") + a;
    if (argv.empty()) {
        error_ = "cannot run a child: no program named";
        return;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = _environment(options.env);
    std::vector<char*> cargs = _pointers(args), cenv = _pointers(env);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // The read ends are close-on-exec so they do not leak into the child; the dup2 actions give
    // the child plain descriptors 1 and 2. The || chain stops at the first failure, and _closeBoth
    // skips pipes never made.
    if ((options.out == ChildStream::Capture && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.err == ChildStream::Capture && pipe2(errPipe, O_CLOEXEC) != 0) ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("cannot run ") + argv[0] + ": pipe: " + strerror(errno);
        _closeBoth(outPipe);
        _closeBoth(errPipe);
        _closeBoth(wake_);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.out == ChildStream::Capture) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (options.out == ChildStream::Null)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.err == ChildStream::Capture) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (options.err == ChildStream::Null)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in order, so stderr joins stdout after stdout has already been pointed at
    // its pipe or /dev/null.
    if (options.err == ChildStream::IntoOut) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The child starts with the usual dispositions, whatever this process ignores or blocks (a
    // benchmark ignores SIGPIPE, for example).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawnp searches PATH and returns an error number itself instead of setting errno,
    // hence strerror(rc).
    const int rc = posix_spawnp(&pid_, cargs[0], &actions, &attributes, cargs.data(), cenv.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends at once, or the reader would never see end-of-file on the
    // pipes.
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (errPipe[1] >= 0) close(errPipe[1]);
    if (rc != 0) {
        pid_ = -1;
        error_ = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
        if (outPipe[0] >= 0) close(outPipe[0]);
        if (errPipe[0] >= 0) close(errPipe[0]);
        _closeBoth(wake_);
        return;
    }
    // On kernels without pidfd_open this is -1, and Read() falls back to checking waitpid every
    // kNoPidfdPeriodMs.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    outOpen_ = outFd_ >= 0;
    errOpen_ = errFd_ >= 0;
    // The thread starts only after every field it reads is set; it captures this, so the object
    // must stay in place while it runs.
    reader_ = std::thread([this] { Read(); });
}

// ended_ is read under the lock because the reader thread writes it. The byte on the wake pipe
// makes Read() return at its next poll, even with output still unread, so join() cannot hang.
ChildProcess::~ChildProcess() {
    if (!started()) return;
    bool running;
    {
        std::lock_guard<std::mutex> hold(lock_);
        running = !ended_;
    }
    if (running) Stop();
    if (write(wake_[1], "x", 1) != 1) {
        // The thread still ends: it stops once the child ended and its pipes closed.
    }
    reader_.join();
    for (int fd : {pidfd_, wake_[0], wake_[1], outFd_, errFd_})
        if (fd >= 0) close(fd);
}

void ChildProcess::Read() {
    bool reaped = false;
    // The loop goes on until both pipes are closed and the child is reaped. Entries of fds are
    // optional, so each position is recorded; the wake pipe is always fds[0].
    while (outFd_ >= 0 || errFd_ >= 0 || !reaped) {
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {wake_[0], POLLIN, 0};
        const nfds_t outAt = count;
        if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
        const nfds_t errAt = count;
        if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
        const nfds_t pidAt = count;
        if (!reaped && pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
        // -1 blocks until an event; without a pidfd nothing signals the end, so the loop wakes
        // every 20 ms to try waitpid.
        const int timeout = !reaped && pidfd_ < 0 ? kNoPidfdPeriodMs : -1;
        const int ready = poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        // Any poll error other than EINTR, or a byte on the wake pipe, ends the thread.
        if (ready < 0 || fds[0].revents != 0) return;

        for (auto [fd, at, text, open] : {std::make_tuple(&outFd_, outAt, &out_, &outOpen_),
                                          std::make_tuple(&errFd_, errAt, &err_, &errOpen_)}) {
            // Hangup also sets revents and then read returns 0; both end-of-file and a read error
            // close the pipe and clear its open flag, which lets waiters stop waiting for text.
            if (*fd < 0 || fds[at].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = read(*fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::lock_guard<std::mutex> hold(lock_);
            if (n > 0) {
                text->append(buffer, static_cast<size_t>(n));
            } else {
                close(*fd);
                *fd = -1;
                *open = false;
            }
            changed_.notify_all();
        }

        // ECHILD means the pid is no longer this process's child, which is treated as ended with
        // status 0.
        if (!reaped && (pidfd_ < 0 || fds[pidAt].revents != 0)) {
            // Reaped under the lock, so Signal() never signals a pid that is gone.
            std::lock_guard<std::mutex> hold(lock_);
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno == ECHILD)) {
                reaped = ended_ = true;
                waitStatus_ = done == pid_ ? status : 0;
                endedAt_ = Clock::now();
                changed_.notify_all();
            }
        }
    }
}

// Returns a copy taken under the lock, since the reader thread appends to out_.
std::string ChildProcess::out() const {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
}

// Only complete, newline-ended lines are matched, without their newline; scanned keeps the
// position so lines are not tried twice after a wake. Gives up when stdout is closed or the
// deadline passes.
std::optional<std::string> ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                                                     Duration timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> hold(lock_);
    size_t scanned = 0;
    while (true) {
        for (size_t end; (end = out_.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
            std::string line = out_.substr(scanned, end - scanned);
            if (match(line)) return line;
        }
        if (!outOpen_ || Clock::now() >= deadline) return std::nullopt;
        changed_.wait_until(hold, deadline);
    }
}

// The line must equal the text whole.
bool ChildProcess::WaitForLine(const std::string& line, Duration timeout) const {
    return WaitForLine([&](const std::string& l) { return l == line; }, timeout).has_value();
}

// Searches the whole collected stream, so text split over several reads is still found; stream and
// open are read only while the lock is held.
bool ChildProcess::WaitForText(const std::string& text, Duration timeout, bool inErr) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> hold(lock_);
    const std::string& stream = inErr ? err_ : out_;
    const bool& open = inErr ? errOpen_ : outOpen_;
    while (stream.find(text) == std::string::npos) {
        if (!open || Clock::now() >= deadline) return false;
        changed_.wait_until(hold, deadline);
    }
    return true;
}

// Callers hold lock_. Ended, and either both pipes closed or one second passed since the end, for
// output held open by the child's own children.
bool ChildProcess::Finished() const {
    return ended_ && ((!outOpen_ && !errOpen_) || Clock::now() >= endedAt_ + kDrainAfterEnd);
}

// Callers hold lock_; timedOut is simply the child not having ended yet.
ChildExit ChildProcess::ExitLocked() const {
    ChildExit exit;
    exit.ended = ended_;
    exit.timedOut = !ended_;
    exit.waitStatus = waitStatus_;
    return exit;
}

// Before the end it waits up to deadline; after the end only until the one-second drain, whichever
// is earlier. kNotStarted reports a failed spawn.
ChildExit ChildProcess::WaitUntil(Clock::time_point deadline) {
    if (!started()) return kNotStarted;
    std::unique_lock<std::mutex> hold(lock_);
    while (!Finished()) {
        const Clock::time_point until = ended_ ? std::min(deadline, endedAt_ + kDrainAfterEnd) : deadline;
        if (Clock::now() >= until) break;
        changed_.wait_until(hold, until);
    }
    return ExitLocked();
}

ChildExit ChildProcess::Wait(Duration timeout) {
    return WaitUntil(Clock::now() + timeout);
}

// If the child outlives timeout it is stopped, and the result is marked timed out even when
// SIGTERM ended it.
ChildExit ChildProcess::Finish(Duration timeout, Duration grace) {
    ChildExit exit = Wait(timeout);
    if (exit.ended) return exit;
    exit = Stop(grace);
    exit.timedOut = true;
    return exit;
}

// SIGTERM first, then SIGKILL after grace with up to ten more seconds to end; after the kill the
// result is always marked timed out.
ChildExit ChildProcess::Stop(Duration grace) {
    if (!started()) return kNotStarted;
    Signal(SIGTERM);
    ChildExit exit = Wait(grace);
    if (exit.ended) return exit;
    Signal(SIGKILL);
    exit = Wait(kAfterKill);
    exit.timedOut = true;
    return exit;
}

// Holding the lock that reaping also takes means the pid is never signalled after being reaped;
// false when not started, ended, or kill fails.
bool ChildProcess::Signal(int sig) {
    std::lock_guard<std::mutex> hold(lock_);
    return started() && !ended_ && kill(pid_, sig) == 0;
}

// readlink adds no terminator, so exactly n bytes are taken; an empty string means it failed.
std::string selfExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}
