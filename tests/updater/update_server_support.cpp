/*
 * Fixtures for the update client. WriteBuild puts bird files into a repository directory,
 * UpdateServerProcess runs the real update server as a child and learns its URL from its first
 * output line, and ScriptedServer answers /cgi/u in-process with a status and body the test sets.
 * SilentListener, TricklingServer and RefusingURL give endpoints that never answer, send very
 * slowly, or have nothing listening. The socket fixtures share _boundSocket for a free loopback
 * port, and each releases its thread or descriptors in its destructor.
 */
#include "tests/updater/update_server_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "updater/BirdLayout.h"

extern char** environ;

namespace fs = std::filesystem;

// Writes DIR/BUILD.bird under the repository, with the payload as a firmware block at address 0
// and an info block with serial 0 and model HX-200. It returns the file's bytes so they can be
// compared with a download.
std::string WriteBuild(const TempDir& repo, const std::string& dir, unsigned int build,
                       const std::string& version, const std::string& payload) {
    std::vector<uint8_t> file =
        BirdBuilder()
            .Info(build, version, 0, "HX-200")
            .Firmware(0, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))
            .File();
    std::string bytes(file.begin(), file.end());
    repo.Write(dir + "/" + std::to_string(build) + ".bird", bytes);
    return bytes;
}

UpdateServerProcess::UpdateServerProcess(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) {
    // Port 0 lets the server pick a free port, which it then reports on standard output.
    std::vector<std::string> argv = {HELIXPORT_BIN_DIR "/helixport-update-server", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Under ThreadSanitizer the server's HTTP library is not instrumented: its reports are suppressed
    // (the variable is ignored by a build without the sanitizer).
    const std::string tsanKey = "TSAN_OPTIONS=";
    const std::string suppressions = "suppressions=" HELIXPORT_SOURCE_DIR "/tests/updater/httplib.tsan.supp";
    std::vector<std::string> envText = {tsanKey + suppressions};
    // An inherited TSAN_OPTIONS keeps its value with the suppressions appended after a space;
    // otherwise the new entry placed first stays. The caller's env entries follow the inherited
    // ones.
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind(tsanKey, 0) == 0)
            envText[0] = *e + std::string(" ") + suppressions;
        else
            envText.push_back(*e);
    }
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (std::string& e : envText) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2];
    // Both pipe ends are close-on-exec. The dup2 onto descriptor 1 gives the child a copy without
    // that flag, so the child holds only its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string logPath = dir_.path() + "/stderr";
    // Standard error goes to a file in dir_, which Log and LogShows read later.
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end of file once the child exits.
    close(out[1]);
    if (rc != 0) {
        // A failed spawn leaves pid_ at -1 and url_ empty, so Stop and Wait return -1.
        pid_ = -1;
        close(out[0]);
        return;
    }
    // The first line on standard output names the endpoint; wait for it at most 10 s.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until a newline arrives, the deadline passes, or the pipe reaches end of file or
    // fails; each poll waits only for the time that is left.
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const std::string prefix = "listening on ";
    if (text.compare(0, prefix.size(), prefix) == 0 && text.find('\n') != std::string::npos)
        url_ = text.substr(prefix.size(), text.find('\n') - prefix.size());
}

int UpdateServerProcess::Stop() {
    // Sends SIGTERM and returns the child's status from Wait. It returns -1 if there is no child
    // or the child did not exit in time.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return Wait();
}

UpdateServerProcess::~UpdateServerProcess() {
    if (pid_ > 0) {
        // A child still running after Stop's wait is killed and then reaped with a blocking
        // waitpid.
        if (Stop() == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

int UpdateServerProcess::Wait() {
    if (pid_ <= 0) return -1;
    // Checks without blocking up to 1000 times, 10 ms apart, about 10 s in all.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A normal exit gives its code, and a signal gives 128 plus its number, so SIGTERM
            // (15) gives 143. pid_ is cleared so that the child is reaped only once.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    return -1;
}

std::string UpdateServerProcess::Log() const {
    // Reads the whole stderr file again on each call.
    std::ifstream in(dir_.path() + "/stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool UpdateServerProcess::LogShows(const std::string& text) const {
    // Retries for about 5 s, 500 tries 10 ms apart, since the child may not have written the line
    // yet.
    for (int i = 0; i < 500; ++i) {
        if (Log().find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

ScriptedServer::ScriptedServer() {
    // Runs on the server's thread. It records the request target (path and query) and the
    // parameters for LastTarget and LastParams, then answers with the set status.
    server_.Get("/cgi/u", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = request.target;
        params_ = std::multimap<std::string, std::string>(request.params.begin(), request.params.end());
        response.status = status_;
        if (chunks_.empty()) {
            response.set_content(body_, "text/plain");
            return;
        }
        // The chunks are copied into a shared vector, so the provider runs after the handler
        // returns and outside the lock without reading chunks_, which Answer may change meanwhile.
        auto chunks = std::make_shared<std::vector<std::string>>(chunks_);
        response.set_chunked_content_provider("text/plain", [chunks](size_t, httplib::DataSink& sink) {
            for (const std::string& chunk : *chunks) sink.write(chunk.data(), chunk.size());
            sink.done();
            return true;
        });
    });
    // Binds before the thread starts, so port_ is known as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("scripted server cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

ScriptedServer::~ScriptedServer() {
    // stop makes listen_after_bind return, so the join can finish.
    server_.stop();
    thread_.join();
}

void ScriptedServer::Answer(int status, const std::string& body, const std::vector<std::string>& chunks) {
    // Takes effect from the next request on; it uses the same lock as the handler.
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    body_ = body;
    chunks_ = chunks;
}

std::string ScriptedServer::LastTarget() {
    std::lock_guard<std::mutex> hold(lock_);
    return target_;
}

std::multimap<std::string, std::string> ScriptedServer::LastParams() {
    std::lock_guard<std::mutex> hold(lock_);
    return params_;
}

namespace {
/// A TCP socket bound to 127.0.0.1 on a free port; its port in *port.
int _boundSocket(int* port) {
    // The zeroed address has port 0, so bind picks a free port and getsockname reads which one.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    *port = ntohs(address.sin_port);
    return fd;
}
}  // namespace

SilentListener::SilentListener(bool fullBacklog) {
    fd_ = _boundSocket(&port_);
    // No connection is ever accepted. With fullBacklog the queue length is 0, and three
    // nonblocking connects are made to occupy it before any client arrives. Otherwise up to 8
    // connections wait in the queue and are never answered.
    if (listen(fd_, fullBacklog ? 0 : 8) != 0) throw std::runtime_error("listen failed");
    if (!fullBacklog) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // completes or stays pending
        fillers_.push_back(fd);
    }
    usleep(100000);  // let the handshakes that can complete fill the queue
}

SilentListener::~SilentListener() {
    // The filler sockets are closed before the listening socket.
    for (int fd : fillers_) close(fd);
    close(fd_);
}

// intervalMS_ is the pause between single bytes: 4 bytes per second gives 250 ms.
TricklingServer::TricklingServer(int bytesPerSecond) : intervalMS_(1000 / bytesPerSecond) {
    fd_ = _boundSocket(&port_);
    if (listen(fd_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { Run(); });
}

TricklingServer::~TricklingServer() {
    // One byte on the stop pipe wakes the polls in Run, which then returns so the join finishes.
    if (write(stop_[1], "x", 1) != 1) perror("TricklingServer stop");
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(fd_);
}

void TricklingServer::Run() {
    // The head promises a 1,000,000-byte body but sends only ok and a newline of it, so the client
    // keeps waiting for the rest.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\nok\n";
    while (true) {
        pollfd waits[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        // Waits at most 5 s at a time and loops on a timeout; any event on the stop pipe, or a
        // poll error, ends the thread.
        if (poll(waits, 2, 5000) < 0 || waits[0].revents != 0) return;
        if (waits[1].revents == 0) continue;
        // Clients are served one at a time; the next is accepted only after this one leaves.
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // MSG_NOSIGNAL turns a send to a closed client into an error instead of a SIGPIPE.
        bool open = send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        while (open) {
            pollfd wait[2] = {{stop_[0], POLLIN, 0}, {client, POLLIN, 0}};
            int n = poll(wait, 2, intervalMS_);
            if (n < 0 || wait[0].revents != 0) {
                close(client);
                return;
            }
            char ignored[512];
            // The request bytes are read and dropped; end of file or an error: the client went away.
            if (wait[1].revents != 0 && recv(client, ignored, sizeof ignored, 0) <= 0) break;
            // A timeout (n == 0) sends one more x. Traffic from the client wakes poll early and
            // skips the byte for that round.
            if (n == 0) open = send(client, "x", 1, MSG_NOSIGNAL) == 1;
        }
        close(client);
    }
}

std::string RefusingURL() {
    // Binds a free port and closes it at once, so nothing listens there and a connection to the
    // URL is refused while the port stays unused.
    int port = 0;
    int fd = _boundSocket(&port);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
}
