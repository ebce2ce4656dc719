#pragma once
// A program run as a child process by the tests and the benchmarks: its arguments, its environment,
// its standard output and error captured (or passed through, or dropped), a wait for a ready line, and
// a stop that sends SIGTERM and then SIGKILL. Every wait has a deadline. A reader thread drains the
// pipes while the child runs, so a child never blocks on a full pipe, and notices the child's end
// through a pidfd (poll(2), no sleeping in between).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// How a child ended, as far as a wait saw. A child that could not start ended with exit code 127, as
/// a shell reports a command it cannot run.
struct ChildExit {
    bool ended = false;     ///< the child ended and was reaped; false when it still ran
    bool timedOut = false;  ///< the wait's deadline passed first (a stop then signalled the child)
    int waitStatus = 0;     ///< as waitpid(2) reports it, when ended

    /// The exit code when the child called exit() before the deadline; -1 otherwise.
    int code() const;
    /// The signal that ended the child; 0 when none did.
    int signal() const;
    /// The exit code, or 128 + the signal that ended the child (as a shell reports it); -1 when it
    /// had not ended.
    int shellStatus() const;
};

/// Where a standard stream of the child goes.
enum class ChildStream {
    Capture,  ///< into a pipe that this process reads (out(), err())
    Inherit,  ///< the same as this process's
    Null,     ///< /dev/null
    IntoOut,  ///< standard error only: wherever standard output goes
};

struct ChildOptions {
    /// "NAME=value" sets or replaces a variable of this process's environment; "NAME" removes it.
    std::vector<std::string> env = {};
    ChildStream out = ChildStream::Capture;
    ChildStream err = ChildStream::Capture;
    /// Standard input from /dev/null; otherwise this process's.
    bool nullInput = true;
};

class ChildProcess {
  public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kGrace{5000};

    /// Starts argv[0] (searched on PATH when it has no slash) with argv; started() says whether it runs.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    /// Stops the child (Stop()) when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    /// Why the child did not start ("cannot run NAME: No such file or directory"); empty once started.
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    /// The arguments joined by spaces, for messages.
    const std::string& command() const { return command_; }

    /// Standard output (with IntoOut, and standard error) captured so far.
    std::string out() const;
    /// Standard error captured so far.
    std::string err() const;

    /// Waits at most timeout until a whole line of standard output satisfies match; that line (without
    /// its newline), or nothing when the deadline passed or the output ended first.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                           Duration timeout) const;
    /// Waits at most timeout until line is a whole line of standard output.
    bool WaitForLine(const std::string& line, Duration timeout) const;
    /// Waits at most timeout until text shows in standard output (with inErr, in standard error);
    /// false when the deadline passed or the stream ended without it.
    bool WaitForText(const std::string& text, Duration timeout, bool inErr = false) const;

    /// Waits at most timeout for the child to end; it keeps running when it does not.
    ChildExit Wait(Duration timeout);
    /// Waits at most timeout for the child to end; then sends SIGTERM, and SIGKILL after grace.
    ChildExit Finish(Duration timeout, Duration grace = kGrace);
    /// Sends SIGTERM, and SIGKILL when the child has not ended after grace; timedOut says it needed that.
    ChildExit Stop(Duration grace = kGrace);
    /// Sends sig to the child while it runs; false when it has ended (or never started).
    bool Signal(int sig);

  private:
    using Clock = std::chrono::steady_clock;
    void Read();
    ChildExit WaitUntil(Clock::time_point deadline);
    bool Finished() const;
    ChildExit ExitLocked() const;

    pid_t pid_ = -1;
    std::string command_;
    std::string error_;
    int pidfd_ = -1;
    int wake_[2] = {-1, -1};  ///< written by the destructor to end the reader thread
    int outFd_ = -1;
    int errFd_ = -1;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::string out_;              // guarded by lock_
    std::string err_;              // guarded by lock_
    bool outOpen_ = false;         // guarded by lock_
    bool errOpen_ = false;         // guarded by lock_
    bool ended_ = false;           // guarded by lock_
    int waitStatus_ = 0;           // guarded by lock_
    Clock::time_point endedAt_{};  // guarded by lock_
    std::thread reader_;
};

/// The path of the running program (for tests and benchmarks that run themselves again in another
/// setting); empty when it cannot be read.
std::string selfExecutable();
