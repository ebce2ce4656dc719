#pragma once
// Test peers of the update-server client: the real helixport-update-server as a child process, a
// repository laid out for it, and a scripted server for answers the real one never gives.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

/// Writes build's bird file (an info block with build and version, and payload as its firmware)
/// into the repository folder dir (relative to repo); returns the file's bytes.
std::string WriteBuild(const TempDir& repo, const std::string& dir, unsigned int build,
                       const std::string& version, const std::string& payload = "firmware");

/// helixport-update-server started on 127.0.0.1, port 0, with args added (and env, "NAME=value", added to
/// its environment); stopped (SIGTERM, then SIGKILL) on destruction.
class UpdateServerProcess {
  public:
    UpdateServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~UpdateServerProcess();
    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;
    /// The endpoint URL the server printed; empty when it did not start.
    const std::string& url() const { return url_; }
    /// The server's standard error so far (its request log and messages).
    std::string Log() const;
    /// Whether text shows up in Log() within 5 s (the server logs a request after answering it).
    bool LogShows(const std::string& text) const;
    /// Waits up to 10 s for the server to exit; its exit status (128 + signal when a signal ended it), or -1.
    int Wait();
    /// Sends SIGTERM and waits up to 10 s; the exit status, or -1 (and SIGKILL) when it did not end.
    int Stop();

  private:
    ChildProcess child_;
    std::string url_;
};

/// An HTTP server on 127.0.0.1 answering "/cgi/u" with a set status and body, recording what it was asked.
class ScriptedServer {
  public:
    ScriptedServer();
    ~ScriptedServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
    /// Every later request gets status and body; with chunks, the body goes out as those chunks.
    void Answer(int status, const std::string& body, const std::vector<std::string>& chunks = {});
    /// The request target ("/cgi/u?...") and the decoded parameters of the last request.
    std::string LastTarget();
    std::multimap<std::string, std::string> LastParams();

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    int status_ = 200;
    std::string body_;
    std::vector<std::string> chunks_;
    std::string target_;
    std::multimap<std::string, std::string> params_;
};

/// A socket listening on 127.0.0.1 that never accepts: connections complete and then see nothing.
/// With a full backlog, new connections do not even complete (their SYNs are dropped).
class SilentListener {
  public:
    explicit SilentListener(bool fullBacklog = false);
    ~SilentListener();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

/// An HTTP server on 127.0.0.1 that answers every connection with status 200 and a long body sent a
/// few bytes a second, for ever; one connection at a time.
class TricklingServer {
  public:
    explicit TricklingServer(int bytesPerSecond);
    ~TricklingServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    void Run();
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    int intervalMS_;
    std::thread thread_;
};

/// A URL on 127.0.0.1 where nothing listens.
std::string RefusingURL();
