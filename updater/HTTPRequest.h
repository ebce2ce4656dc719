#pragma once
/// HTTP GET to the update server over libcurl's easy interface.

#include <stddef.h>

#include <map>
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
    /// so a server that accepts and then stalls cannot hang the tool.
    long lowSpeedLimit = 1;
    long lowSpeedTimeS = 60;
    /// Largest body accepted; a longer answer fails the transfer.
    size_t maxBodyBytes = 64u << 20;
    /// CA certificates (PEM) that verify an https server; empty: the variable HELIXPORT_CA_FILE,
    /// else the system's store.
    std::string caFile;
};

class HTTPRequest {
  public:
    /// One GET of url with params appended in key order as "key=value&" each.
    /// Returns the response whatever its HTTP status; throws std::runtime_error with libcurl's
    /// text when the transfer fails (name resolution, connection, TLS verification, time-out).
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params);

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
