// helixport-update-server: serves firmware builds, recovery information and device tokens from a
// repository directory on "/cgi/u".

#include <errno.h>
#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "helixport_version.h"
#include "tools/update-server/DeviceToken.h"
#include "tools/update-server/UpdateService.h"

namespace {
const char kUsage[] =
    "Usage: helixport-update-server --repo DIR [--host ADDR] [--port N] [--cert FILE --key FILE]\n"
    "                               [--jwt-key-file FILE]\n"
    "  --repo DIR           repository directory (devices/, models/, recovery.map)\n"
    "  --host ADDR          address to listen on (default 127.0.0.1)\n"
    "  --port N             port (default 8080; 0 picks a free port)\n"
    "  --cert/--key FILE    serve https with this certificate and private key (PEM)\n"
    "  --jwt-key-file FILE  key that signs device tokens (else $HELIXPORT_JWT_KEY)\n"
    "  --help, --version    this text, the version\n"
    "On start it prints one line \"listening on <url>\" with the endpoint's URL.\n";

struct Options {
    std::string repo, host = "127.0.0.1", cert, key, jwtKeyFile;
    int port = 8080;
    bool help = false, version = false;
};

/// False for wrong usage (the reason is on standard error); true with help or version set when
/// one was asked for (nothing else is checked then).
bool _parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help or version ends parsing at once: later options are ignored and the repo and cert
        // checks below are skipped.
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            (arg == "--version" ? o.version : o.help) = true;
            return true;
        }
        // Every other option takes the next argument as its value, so "--repo --port" sets the
        // repository to "--port".
        if (i + 1 >= argc) {
            fprintf(stderr, "helixport-update-server: %s needs a value\n", arg.c_str());
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--repo") {
            o.repo = value;
        } else if (arg == "--host") {
            o.host = value;
        } else if (arg == "--cert") {
            o.cert = value;
        } else if (arg == "--key") {
            o.key = value;
        } else if (arg == "--jwt-key-file") {
            o.jwtKeyFile = value;
        } else if (arg == "--port") {
            // Empty text, trailing characters and out-of-range numbers are refused: "80x" and
            // "65536" fail, while "0" passes and later asks for a free port.
            char* end = nullptr;
            long port = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
                fprintf(stderr, "helixport-update-server: bad port '%s'\n", value.c_str());
                return false;
            }
            o.port = static_cast<int>(port);
        } else {
            fprintf(stderr, "helixport-update-server: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // Both problems are reported before returning, so one run lists them together.
    if (o.repo.empty()) fprintf(stderr, "helixport-update-server: --repo is required\n");
    if (o.cert.empty() != o.key.empty())
        fprintf(stderr, "helixport-update-server: --cert and --key go together\n");
    return !o.repo.empty() && o.cert.empty() == o.key.empty();
}
}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!_parse(argc, argv, o)) {
        // Usage errors exit with 2; runtime failures below exit with 1.
        fputs(kUsage, stderr);
        return 2;
    }
    if (o.help || o.version) {
        fputs(o.help ? kUsage : "helixport-update-server " HELIXPORT_VERSION "\n", stdout);
        return 0;
    }
    std::error_code ec;
    // The error_code overload keeps a permission or lookup failure from throwing; it just counts
    // as not a directory.
    if (!std::filesystem::is_directory(o.repo, ec)) {
        fprintf(stderr, "helixport-update-server: repository %s is not a directory\n", o.repo.c_str());
        return 1;
    }
    std::optional<std::string> signingKey;
    try {
        // A key that cannot be loaded stops the server. Having no key only makes op=ent_jwt answer
        // 503.
        signingKey = LoadSigningKey(o.jwtKeyFile);
    } catch (const std::exception& e) {
        fprintf(stderr, "helixport-update-server: %s\n", e.what());
        return 1;
    }
    if (!signingKey)
        fprintf(stderr, "helixport-update-server: no signing key, device tokens are not served\n");

    // SIGINT and SIGTERM are taken by one waiter thread, which stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread is created, so every thread started later, the library's and the
    // listener included, inherits the mask. The signals then stay pending for sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<httplib::Server> server;
    if (o.cert.empty())
        server = std::make_unique<httplib::Server>();
    else
        server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    // For https, this fails when the certificate or key cannot be loaded.
    if (!server->is_valid()) {
        fprintf(stderr, "helixport-update-server: cannot load certificate %s or key %s\n", o.cert.c_str(),
                o.key.c_str());
        return 1;
    }

    UpdateService service(UpdateRepository(o.repo), signingKey);
    // The lambda captures the local service by reference. It stays valid because main returns only
    // before listening starts or after the listener thread has been joined.
    server->Get("/cgi/u", [&service](const httplib::Request& request, httplib::Response& response) {
        // Copied into the multimap Answer expects, keeping repeated keys so that Answer can reject
        // them.
        std::multimap<std::string, std::string> params(request.params.begin(), request.params.end());
        ServiceAnswer answer = service.Answer(params);
        response.status = answer.status;
        response.set_content(answer.body, "text/plain");
    });
    server->set_logger([](const httplib::Request& request, const httplib::Response& response) {
        fprintf(stderr, "%s GET %s -> %d (%zu bytes)\n", request.remote_addr.c_str(), request.target.c_str(),
                response.status, response.body.size());
    });

    // Only SO_REUSEADDR (a restart while old connections linger): the library's default also sets
    // SO_REUSEPORT, with which a second server on a port in use binds and the two share requests.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int port = o.port;
    // Cleared so that a bind failure which leaves errno untouched gets the generic message instead
    // of a stale error.
    errno = 0;
    if (port == 0) {
        // bind_to_any_port returns the chosen port, or a negative value on failure, which the
        // check below handles like a failed bind_to_port.
        port = server->bind_to_any_port(o.host);
    } else if (!server->bind_to_port(o.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        int error = errno;
        if (error == EADDRINUSE)
            fprintf(stderr,
                    "helixport-update-server: cannot listen on %s port %d: the port is already in use "
                    "(another server?); stop it or choose another --port\n",
                    o.host.c_str(), o.port);
        else
            fprintf(stderr, "helixport-update-server: cannot listen on %s port %d: %s\n", o.host.c_str(),
                    o.port, error != 0 ? strerror(error) : "the address could not be bound");
        return 1;
    }
    std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    printf("listening on %s://%s:%d/cgi/u\n", o.cert.empty() ? "http" : "https", host.c_str(), port);
    // Flushed at once so that a reader on a pipe sees the line while the server keeps running.
    fflush(stdout);

    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    std::promise<void> listenEnded;
    std::future<void> listened = listenEnded.get_future();
    // The listener runs the accept loop, while the main thread only waits for a stop signal.
    std::thread listener([&] {
        server->listen_after_bind();
        // Fulfilled first so that the main thread's stop loop sees the end.
        listenEnded.set_value();
        // Ended on its own (not stopped): wake the signal wait below.
        if (!stopping.exchange(true)) {
            failed = true;
            kill(getpid(), SIGTERM);
        }
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // From here on, an end of the listener counts as asked for, not as a failure.
    stopping = true;
    // A stop that comes before the listener's accept loop has started is lost: repeat it until
    // the listener has ended (at most 5 s).
    for (int i = 0; i < 500 && listened.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++i)
        server->stop();
    // After 500 rounds of 10 ms the listener is given up on.
    if (listened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        fprintf(stderr, "helixport-update-server: the listener did not stop\n");
        // _exit skips destructors; destroying the still-joinable listener thread would call
        // std::terminate.
        _exit(1);
    }
    listener.join();
    // A listener that ended on its own exits 1, even though the SIGTERM it sent was taken like a
    // normal stop.
    if (failed) {
        fprintf(stderr, "helixport-update-server: the listener ended unexpectedly\n");
        return 1;
    }
    fprintf(stderr, "helixport-update-server: stopped\n");
    return 0;
}
