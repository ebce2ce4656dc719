/*
 * Performs HTTP GET requests with libcurl under process-wide limits held behind a mutex. Configure
 * replaces those limits, and each GET takes its own snapshot, so a concurrent change does not
 * affect a running transfer. GET builds the URL, applies the limits and lets _rcv_data stream the
 * body into an HTTPResponse up to a byte limit; _transfer_info optionally reports progress. A
 * time-limit failure becomes HTTPTimeLimit with a message from _limitText, and any other failure
 * becomes std::runtime_error.
 */
#include "updater/HTTPRequest.h"

#include <curl/curl.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "report/Log.h"

namespace {
std::mutex settingsLock;
HTTPSettings settings;  // guarded by settingsLock
}  // namespace

size_t _rcv_data(void* data, size_t size, size_t count, void* ref) {
    auto* response = static_cast<HTTPResponse*>(ref);
    size_t n = size * count;
    int shown = n < 100 ? static_cast<int>(n) : 100;
    Log::log(DEBUG_ServerComm, "rcv_data called (%p, %zu, %zu, %p) [%.*s]\n", data, size, count, ref, shown,
             static_cast<const char*>(data));
    // The body never exceeds the limit, because each accepted chunk fits, so this subtraction
    // cannot wrap. Returning 0, which is less than n, makes libcurl abort the transfer with a
    // write error.
    if (n > response->get_body_limit() - response->get_response().size()) {
        Log::log(DEBUG_ServerComm, "rcv_data: body exceeds %zu bytes\n", response->get_body_limit());
        return 0;
    }
    response->process(static_cast<const char*>(data), static_cast<unsigned int>(n));
    Log::log(DEBUG_ServerComm, "rcv_data returns %zu\n", n);
    return n;
}

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& params) {
    std::string full = url ? url : "";
    if (!params.empty()) full += "?";
    // Keys and values are copied as given, and every pair ends with '&'.
    for (const auto& [key, value] : params) full += key + "=" + value + "&";
    return full;
}

std::string HTTPRequest::Escape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte outside letters, digits and "-._~" becomes '%' plus two uppercase hex digits, so
    // "a b" becomes "a%20b".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

void HTTPRequest::Configure(const HTTPSettings& next) {
    std::lock_guard<std::mutex> hold(settingsLock);
    settings = next;
}

HTTPSettings HTTPRequest::Settings() {
    std::lock_guard<std::mutex> hold(settingsLock);
    return settings;
}

long HTTPRequest::TotalTimeoutMS(const HTTPSettings& limits, size_t bodyCap) {
    constexpr size_t kChunk = 256u << 10;
    // Uses the same limit as GET: the smaller of bodyCap and maxBodyBytes, with 0 meaning no
    // caller cap. For 600000 bytes there are 2 full 256 KiB chunks plus a partial one, so the
    // result is totalBaseMS + 3 × totalPerChunkMS.
    size_t cap = bodyCap != 0 && bodyCap < limits.maxBodyBytes ? bodyCap : limits.maxBodyBytes;
    size_t chunks = cap / kChunk + (cap % kChunk != 0 ? 1 : 0);
    return limits.totalBaseMS + static_cast<long>(chunks) * limits.totalPerChunkMS;
}

namespace {
/// The server part of url ("scheme://host:port"), for messages.
std::string _serverOf(const std::string& url) {
    size_t scheme = url.find("://");
    size_t end = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    return url.substr(0, end);
}

/// Which of the request's time limits ended it, for the user.
std::string _limitText(CURL* curl, const std::string& url, const HTTPSettings& limits, long totalMS,
                       long elapsedMS) {
    const std::string server = _serverOf(url);
    // A connect time of 0 means no connection was ever made, so the connect limit ended the
    // request.
    curl_off_t connected = 0;
    if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK || connected == 0)
        return server + " did not accept a connection within " + std::to_string(limits.connectTimeoutMS) +
               " ms";
    // libcurl's timer may fire a little before ours reads the full limit.
    if (elapsedMS + 100 >= totalMS)
        return server + " did not complete its answer within the request's limit of " +
               std::to_string(totalMS / 1000) + " s";
    // Connected and short of the total limit, so the low-speed rule ended it.
    return server + " sent less than " + std::to_string(limits.lowSpeedLimit) + " bytes/s for " +
           std::to_string(limits.lowSpeedTimeS) + " s";
}
}  // namespace

namespace {
/// libcurl's transfer callback: copies the download's counts into the caller's HTTPProgress.
int _transfer_info(void* ref, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* progress = static_cast<HTTPProgress*>(ref);
    // Unknown or negative counts become 0. Returning 0 lets the transfer continue.
    progress->expected = dltotal > 0 ? uint64_t(dltotal) : 0;
    progress->received = dlnow > 0 ? uint64_t(dlnow) : 0;
    return 0;
}
}  // namespace

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params, size_t bodyCap,
                              HTTPProgress* progress) {
    static std::once_flag globalInit;
    // libcurl's global setup runs once per process, even when several threads call GET.
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    std::string full = BuildURL(url, params);
    HTTPResponse response(full.c_str());
    if (curl == nullptr) throw std::runtime_error("Could not create curl instance");

    // A copy, so the CA fallback below never changes the shared settings.
    HTTPSettings limits = Settings();
    if (limits.caFile.empty()) {
        const char* env = getenv("HELIXPORT_CA_FILE");
        // The environment variable is used only when the settings name no CA file.
        if (env != nullptr) limits.caFile = env;
    }
    response.set_body_limit(bodyCap != 0 && bodyCap < limits.maxBodyBytes ? bodyCap : limits.maxBodyBytes);
    const long totalMS = TotalTimeoutMS(limits, bodyCap);
    char detail[CURL_ERROR_SIZE] = "";

    // TLS peer and host verification stay at libcurl's defaults (both on).
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    // The chain stops at the first option libcurl rejects, and that code is reported below.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl's timeouts from relying on signals.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMS);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedLimit);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeS);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMS);
    if (rc == CURLE_OK && !limits.caFile.empty())
        rc = curl_easy_setopt(curl, CURLOPT_CAINFO, limits.caFile.c_str());
    if (rc == CURLE_OK && progress != nullptr) {
        rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _transfer_info);
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progress);
        // Without this, libcurl never calls the transfer callback.
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    const auto start = std::chrono::steady_clock::now();
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        rc = curl_easy_perform(curl);
    }
    const long elapsedMS = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    long status = 0;
    // The status and the limit text are read before cleanup, because both query the handle.
    CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    const std::string limit = timedOut ? _limitText(curl, full, limits, totalMS, elapsedMS) : "";
    // A transfer that succeeded but whose status could not be read is still treated as a failure.
    if (rc == CURLE_OK) rc = info;
    response.set_status(status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        std::string text = curl_easy_strerror(rc);
        // libcurl's own detail, when it wrote one, is added to the generic error text.
        if (detail[0] != '\0') text += std::string(": ") + detail;
        if (timedOut) {
            Log::log(DEBUG_ServerComm, "GET(%s) ended by its time limit: %s\n", full.c_str(), text.c_str());
            throw HTTPTimeLimit(limit);
        }
        throw std::runtime_error(text);
    }
    return response;
}
