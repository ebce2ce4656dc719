/*
 * Provides peers for the update-server client's tests. WriteBuild builds a bird file with
 * BirdBuilder and stores it in a TempDir repository. UpdateServerProcess runs the real server as a
 * child and takes its URL from the first output line. ScriptedServer runs httplib on its own
 * thread, where the handler records each request and reads the scripted answer under one mutex
 * that the test thread also takes. The other peers use raw loopback sockets to give a port that
 * never answers, one that answers too slowly, and one that refuses connections.
 */
#include "tests/support/UpdateServerPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "updater/BirdLayout.h"

// The model is fixed to HX-200 and the firmware address to 0; the file goes to dir/<build>.bird,
// so dir "beta" with build 1200 gives beta/1200.bird.
std::string WriteBuild(const TempDir& repo, const std::string& dir, unsigned int build,
                       const std::string& version, const std::string& payload) {
    std::vector<uint8_t> file =
        BirdBuilder()
            .Info(build, version, 0, "HX-200")
            .Firmware(0, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))
            .File();
    // The bytes are also returned, so a caller can compare them with what it downloads without
    // rereading the file.
    std::string bytes(file.begin(), file.end());
    repo.Write(dir + "/" + std::to_string(build) + ".bird", bytes);
    return bytes;
}

namespace {
/// helixport-update-server on 127.0.0.1, port 0, with args added.
std::vector<std::string> _serverCommand(const std::vector<std::string>& args) {
    // Port 0 lets the kernel choose a free port; the server reports the one it got on its first
    // output line, which the constructor parses.
    std::vector<std::string> argv = {HELIXPORT_BIN_DIR "/helixport-update-server", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/// This process's environment changes for the server: env, and under ThreadSanitizer the suppressions
/// for the server's HTTP library, which is not instrumented (a build without the sanitizer ignores
/// the variable).
ChildOptions _serverOptions(const std::vector<std::string>& env) {
    // An existing TSAN_OPTIONS value is kept and the suppressions are appended after a space, so
    // "halt_on_error=1" becomes "halt_on_error=1 suppressions=…".
    const char* tsan = getenv("TSAN_OPTIONS");
    const std::string suppressions = "suppressions=" HELIXPORT_SOURCE_DIR "/tests/updater/httplib.tsan.supp";
    ChildOptions options;
    options.env = {"TSAN_OPTIONS=" + (tsan != nullptr ? std::string(tsan) + " " : std::string()) +
                   suppressions};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
}
}  // namespace

UpdateServerProcess::UpdateServerProcess(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env)
    : child_(_serverCommand(args), _serverOptions(env)) {
    // The first line on standard output names the endpoint; wait for it at most 10 s.
    const std::string prefix = "listening on ";
    // The predicate accepts any line, so only the first line counts; when it lacks the prefix, or
    // nothing arrives within 10 s, url_ stays empty.
    const std::optional<std::string> first =
        child_.WaitForLine([](const std::string&) { return true; }, std::chrono::seconds(10));
    if (first && first->compare(0, prefix.size(), prefix) == 0) url_ = first->substr(prefix.size());
}

int UpdateServerProcess::Stop() {
    const ChildExit exit = child_.Stop(std::chrono::seconds(10));
    // A stop that runs out of time is reported as -1 rather than as an exit status.
    return exit.timedOut ? -1 : exit.shellStatus();
}

UpdateServerProcess::~UpdateServerProcess() = default;

int UpdateServerProcess::Wait() {
    return child_.Wait(std::chrono::seconds(10)).shellStatus();
}

std::string UpdateServerProcess::Log() const {
    return child_.err();
}

bool UpdateServerProcess::LogShows(const std::string& text) const {
    // This waits up to 5 s instead of checking once, because a request may be logged only after
    // its reply has reached the client.
    return child_.WaitForText(text, std::chrono::seconds(5), true);
}

ScriptedServer::ScriptedServer() {
    // The handler runs on the server thread; it writes the record and reads the answer under
    // lock_, so Answer and the Last readers on the test thread never see half an update.
    server_.Get("/cgi/u", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = request.target;
        // The parameters are kept as a multimap, so a name sent twice keeps both values.
        params_ = std::multimap<std::string, std::string>(request.params.begin(), request.params.end());
        response.status = status_;
        if (chunks_.empty()) {
            response.set_content(body_, "text/plain");
            return;
        }
        // The chunks are copied into a shared_ptr owned by the provider, so the body outlives this
        // handler and the lock, and a later Answer cannot change a response already under way.
        auto chunks = std::make_shared<std::vector<std::string>>(chunks_);
        response.set_chunked_content_provider("text/plain", [chunks](size_t, httplib::DataSink& sink) {
            // One call writes every chunk, each as its own write, and done() then ends the chunked
            // body; the offset argument is ignored.
            for (const std::string& chunk : *chunks) sink.write(chunk.data(), chunk.size());
            sink.done();
            return true;
        });
    });
    // Binding before the thread starts means port_, and so url(), is valid as soon as the
    // constructor returns; a result of 0 or less means the bind failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("scripted server cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

ScriptedServer::~ScriptedServer() {
    // stop() makes listen_after_bind return, so the join below can finish.
    server_.stop();
    thread_.join();
}

void ScriptedServer::Answer(int status, const std::string& body, const std::vector<std::string>& chunks) {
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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 gets a free port, and getsockname reads back which one; a failed socket()
    // call reaches the same throw through fd < 0.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    *port = ntohs(address.sin_port);
    return fd;
}
}  // namespace

SilentListener::SilentListener(bool fullBacklog) {
    fd_ = _boundSocket(&port_);
    // With fullBacklog the backlog is 0, the smallest queue the kernel allows, so the few
    // connections made below are enough to fill it.
    if (listen(fd_, fullBacklog ? 0 : 8) != 0) throw std::runtime_error("listen failed");
    if (!fullBacklog) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    // The connects are nonblocking; the ones the queue admits complete without an accept and the
    // rest stay pending, and all stay open in fillers_ so that the queue stays full.
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // completes or stays pending
        fillers_.push_back(fd);
    }
    usleep(100000);  // let the handshakes that can complete fill the queue
}

SilentListener::~SilentListener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
}

// intervalMS_ is the gap between one-byte sends: 4 bytes per second gives 1000 / 4 = 250 ms.
TricklingServer::TricklingServer(int bytesPerSecond) : intervalMS_(1000 / bytesPerSecond) {
    fd_ = _boundSocket(&port_);
    // The pipe lets the destructor wake Run out of either poll.
    if (listen(fd_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { Run(); });
}

TricklingServer::~TricklingServer() {
    // One byte makes the pipe's read end readable, which both polls in Run treat as the order to
    // return.
    if (write(stop_[1], "x", 1) != 1) perror("TricklingServer stop");
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(fd_);
}

void TricklingServer::Run() {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\nok\n";
    while (true) {
        pollfd waits[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        // Each wait lasts at most 5 s; a poll error or any event on the stop pipe ends the thread,
        // and a timeout just polls again.
        if (poll(waits, 2, 5000) < 0 || waits[0].revents != 0) return;
        if (waits[1].revents == 0) continue;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The head promises 1000000 body bytes but sends only "ok\n" at once, so the response
        // never completes; MSG_NOSIGNAL turns a closed peer into a failed send rather than
        // SIGPIPE.
        bool open = send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        while (open) {
            pollfd wait[2] = {{stop_[0], POLLIN, 0}, {client, POLLIN, 0}};
            // The timeout sets the pace: a byte goes out only in a round with no event (n == 0),
            // so incoming request bytes put off the next byte.
            int n = poll(wait, 2, intervalMS_);
            if (n < 0 || wait[0].revents != 0) {
                close(client);
                return;
            }
            char ignored[512];
            // The request bytes are read and dropped; end of file or an error: the client went away.
            if (wait[1].revents != 0 && recv(client, ignored, sizeof ignored, 0) <= 0) break;
            if (n == 0) open = send(client, "x", 1, MSG_NOSIGNAL) == 1;
        }
        // After a client leaves or a send fails, the loop goes back to accepting the next
        // connection.
        close(client);
    }
}

std::string RefusingURL() {
    int port = 0;
    // The port is bound and released at once, so connects to it are refused unless something else
    // takes that port first.
    int fd = _boundSocket(&port);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
}
