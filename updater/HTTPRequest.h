#pragma once
/// HTTP GET to the update server over libcurl's easy interface.

#include <stddef.h>

#include <stdint.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>

/// URL, status and body of one HTTP GET.
class HTTPResponse {
  public:
    /// A response for request: status 0, empty body.
    explicit HTTPResponse(const char* request) : request_(request ? request : "") {}

    /// Appends length bytes to the body, as they arrived.
    void process(const char* data, unsigned int length) { response_.append(data, length); }
    void set_status(long status) { status_ = status; }
    /// The HTTP status libcurl reported; 0 until a transfer completed.
    long get_status() const { return status_; }
    const std::string& get_response() const { return response_; }
    const std::string& get_request() const { return request_; }
    /// Largest body _rcv_data accepts; a longer one aborts the transfer.
    void set_body_limit(size_t limit) { limit_ = limit; }
    size_t get_body_limit() const { return limit_; }

  private:
    std::string request_;
    long status_ = 0;
    std::string response_;
    size_t limit_ = static_cast<size_t>(-1);
};

/// Transfer limits of every GET. The defaults suit a real server; tests shorten them.
struct HTTPSettings {
    /// Longest wait for the TCP (and TLS) connection.
    long connectTimeoutMS = 15000;
    /// A transfer slower than lowSpeedLimit bytes/s for lowSpeedTimeS seconds is aborted,
    /// so a server that accepts and then stalls or trickles cannot hang the tool.
    long lowSpeedLimit = 1024;
    long lowSpeedTimeS = 20;
    /// Largest body accepted; a longer answer fails the transfer.
    size_t maxBodyBytes = 64u << 20;
    /// Every request ends within totalBaseMS plus totalPerChunkMS for each 256 KiB (begun) of the
    /// body it may carry (the smaller of maxBodyBytes and the request's own cap).
    long totalBaseMS = 30000;
    long totalPerChunkMS = 1000;
    /// CA certificates (PEM) that verify an https server; empty: the variable HELIXPORT_CA_FILE,
    /// else the system's store.
    std::string caFile;
};

/// How far a GET has come, written by the transfer and read by any thread: bytes of the body
/// received, and the size the server announced (0 until known, or when it announced none).
struct HTTPProgress {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> expected{0};
};

/// Thrown when a request hit one of its time limits; the text names the server and the limit.
class HTTPTimeLimit : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HTTPRequest {
  public:
    /// One GET of url with params appended in key order as "key=value&" each; the answer may carry
    /// at most bodyCap bytes (0: the settings' maxBodyBytes), which also sets its total time limit.
    /// Returns the response whatever its HTTP status; throws HTTPTimeLimit when a time limit ended
    /// it and std::runtime_error with libcurl's text for other failures (name resolution,
    /// connection, TLS verification).
    /// With progress, the transfer reports there how far it has come.
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params, size_t bodyCap = 0,
                            HTTPProgress* progress = nullptr);

    /// The total time limit of a request that may carry bodyCap bytes under settings.
    static long TotalTimeoutMS(const HTTPSettings& settings, size_t bodyCap);

    /// url, then "?" and "key=value&" for each pair when params is not empty. Inserted as they are.
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& params);

    /// text with every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
    static std::string Escape(const std::string& text);

    /// Replaces the limits of every later GET (thread-safe).
    static void Configure(const HTTPSettings& settings);
    static HTTPSettings Settings();
};

/// The libcurl write callback: appends size * count bytes to the HTTPResponse at response.
/// Returns the count taken; less than offered (which aborts the transfer) past the body limit.
size_t _rcv_data(void* data, size_t size, size_t count, void* response);
