/*
 * Exercises HTTPRequest::GET against local scripted servers and listeners: how the query string is
 * built, how bodies, status codes and transport failures come back, and how the body cap and the
 * time limits end a transfer with a named error. HTTPRequest::Configure sets process-wide settings
 * that every later GET uses, so the fixture resets them after each test. Percent-encoding and the
 * total-timeout formula are checked as plain functions. The HTTPS test starts an update server
 * process with certificates made by openssl to show that both the peer and the host name are
 * verified.
 */
#include "updater/HTTPRequest.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/UpdateServerPeers.h"

namespace {
using Params = std::map<std::string, std::string>;

/// Restores the default transfer settings after each test.
class HTTPRequestTest : public ::testing::Test {
  protected:
    // Settings passed to Configure outlive a test, so resetting to a default HTTPSettings keeps
    // one test's limits or CA file from leaking into the next.
    void TearDown() override { HTTPRequest::Configure(HTTPSettings{}); }
};

// Returns the runtime_error text a GET throws, or an empty string when it succeeds; the response
// is dropped and other exception types pass through.
std::string _errorOf(const std::string& url, Params params = {}) {
    try {
        HTTPRequest::GET(url.c_str(), params);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST_F(HTTPRequestTest, QueryIsBuiltInKeyOrderWithTrailingAmpersand) {
    ScriptedServer server;
    server.Answer(200, "ok\n");
    struct Case {
        Params params;
        const char* query;
    } cases[] = {
        {{}, ""},
        {{{"b", "2"}, {"a", "1"}}, "?a=1&b=2&"},
        {{{"op", "hi"}}, "?op=hi&"},
    };
    for (auto& c : cases) {
        // One server answers every case; std::map iterates its keys in order, so {b, a} gives
        // ?a=1&b=2& and an empty map adds no '?' at all.
        HTTPResponse response = HTTPRequest::GET(server.url().c_str(), c.params);
        EXPECT_EQ(response.get_request(), server.url() + c.query);
        // The server sees only path and query, and /cgi/u is the path of its URL.
        EXPECT_EQ(server.LastTarget(), std::string("/cgi/u") + c.query);
        EXPECT_EQ(response.get_status(), 200);
        EXPECT_EQ(response.get_response(), "ok\n");
    }
}

TEST_F(HTTPRequestTest, BodyArrivingInChunksIsConcatenatedInOrder) {
    ScriptedServer server;
    // The body is sent in three separate writes, and GET must join them in arrival order.
    server.Answer(200, "", {"first,", "second,", "third"});
    Params none;
    EXPECT_EQ(HTTPRequest::GET(server.url().c_str(), none).get_response(), "first,second,third");
}

TEST_F(HTTPRequestTest, ErrorStatusIsReturnedNotThrown) {
    ScriptedServer server;
    server.Answer(404, "not here");
    Params none;
    // A 404 is still a completed transfer: GET returns it with its body instead of throwing.
    HTTPResponse response = HTTPRequest::GET(server.url().c_str(), none);
    EXPECT_EQ(response.get_status(), 404);
    EXPECT_EQ(response.get_response(), "not here");
}

TEST_F(HTTPRequestTest, TransportFailuresThrowLibcurlText) {
    // The connection to RefusingURL is refused, so the message is libcurl's connect-failure text.
    EXPECT_NE(_errorOf(RefusingURL()).find("Couldn't connect"), std::string::npos);
    // Only http and https are spoken: a -u value naming a file or another protocol is refused.
    EXPECT_NE(_errorOf("file:///etc/hostname").find("Unsupported protocol"), std::string::npos);
    EXPECT_NE(_errorOf("ftp://127.0.0.1/x").find("Unsupported protocol"), std::string::npos);
}

TEST_F(HTTPRequestTest, BodyBeyondTheLimitFailsTheTransfer) {
    ScriptedServer server;
    server.Answer(200, std::string(5000, 'x'));
    HTTPSettings small;
    small.maxBodyBytes = 4096;
    HTTPRequest::Configure(small);
    // 5000 bytes exceed a 4096-byte cap and the transfer fails; with the cap at exactly 5000 the
    // same body is accepted, so the cap is inclusive.
    EXPECT_FALSE(_errorOf(server.url()).empty());
    small.maxBodyBytes = 5000;
    HTTPRequest::Configure(small);
    EXPECT_EQ(_errorOf(server.url()), "");
}

TEST_F(HTTPRequestTest, EachTimeLimitEndsARequestAndIsNamed) {
    // silent accepts connections but never answers; full, as its case below shows, never lets a
    // connection complete.
    SilentListener silent, full(true);
    TricklingServer trickle(4);  // 4 bytes a second, for ever
    struct Case {
        const char* name;
        std::string url;
        HTTPSettings settings;
        std::string error;
    };
    // Builds settings in which every limit but the one a case changes is too loose to fire during
    // the test: 1 byte/s over 60 s and a 60 s total base.
    auto with = [](auto change) {
        HTTPSettings settings;
        settings.lowSpeedLimit = 1;
        settings.lowSpeedTimeS = 60;  // only the limit a case names can fire
        settings.totalBaseMS = 60000;
        change(settings);
        return settings;
    };
    // The error messages name the server as scheme, host and port, so each expected text uses the
    // URL cut just before its /cgi path.
    const std::string silentServer = silent.url().substr(0, silent.url().find("/cgi"));
    const std::string fullServer = full.url().substr(0, full.url().find("/cgi"));
    const std::string trickleServer = trickle.url().substr(0, trickle.url().find("/cgi"));
    const Case cases[] = {
        {"connection never completes", full.url(), with([](HTTPSettings& s) { s.connectTimeoutMS = 500; }),
         fullServer + " did not accept a connection within 500 ms"},
        {"accepts and never answers", silent.url(), with([](HTTPSettings& s) { s.lowSpeedTimeS = 1; }),
         silentServer + " sent less than 1 bytes/s for 1 s"},
        {"trickles below the floor", trickle.url(), with([](HTTPSettings& s) {
             // The trickle stays below 1024 bytes/s for a whole second, so the low-speed limit
             // fires long before the 60 s total.
             s.lowSpeedLimit = 1024;
             s.lowSpeedTimeS = 1;
         }),
         trickleServer + " sent less than 1024 bytes/s for 1 s"},
        // Fast enough for the floor, but the answer never ends: 1 s plus 1 s for the 4 KiB cap.
        {"never completes", trickle.url(), with([](HTTPSettings& s) {
             s.maxBodyBytes = 4096;
             s.totalBaseMS = 1000;
         }),
         trickleServer + " did not complete its answer within the request's limit of 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest::Configure(c.settings);
        Params none;
        try {
            HTTPRequest::GET(c.url.c_str(), none);
            ADD_FAILURE() << "no time limit ended the request";
        } catch (const HTTPTimeLimit& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST_F(HTTPRequestTest, TheTotalLimitGrowsWithTheBodyARequestMayCarry) {
    HTTPSettings defaults;
    EXPECT_EQ(defaults.lowSpeedLimit, 1024);
    EXPECT_EQ(defaults.lowSpeedTimeS, 20);
    struct Case {
        size_t cap;
        long ms;
    } cases[] = {
        {1, 31000},
        {256u << 10, 31000},
        {(256u << 10) + 1, 32000},
        {1u << 20, 34000},
        {0, 30000 + 256 * 1000},         // the whole 64 MiB
        {SIZE_MAX, 30000 + 256 * 1000},  // far above the limit (size_t(1) << 40 needs a 64-bit size_t)
    };
    // With the defaults, a 30000 ms base grows by 1000 ms for each started 256 KiB of the cap: 256
    // KiB is one step (31000), one byte more makes two (32000), 1 MiB makes four (34000); a cap of
    // 0 or anything above 64 MiB counts as 64 MiB, 256 steps.
    for (const Case& c : cases) EXPECT_EQ(HTTPRequest::TotalTimeoutMS(defaults, c.cap), c.ms) << c.cap;
}

TEST_F(HTTPRequestTest, ValuesFromOutsideArePercentEncoded) {
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"2.10.8", "2.10.8"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d/e?f#g%", "a%20b%26c%3Dd%2Fe%3Ff%23g%25"},
        {"\xC3\xA9\n", "%C3%A9%0A"},
        {"", ""},
    };
    // Letters, digits and - . _ ~ pass through; every other byte, including each byte of a UTF-8
    // sequence and a newline, becomes % and two uppercase hex digits.
    for (auto& c : cases) EXPECT_EQ(HTTPRequest::Escape(c.text), c.encoded) << c.text;
}

namespace {
/// A self-signed certificate for the given subjectAltName, made with the openssl command.
struct SelfSigned {
    // dir is declared before cert and key, so it exists when their paths are built from it; the
    // files last only as long as this object.
    TempDir dir;
    std::string cert = dir.path() + "/cert.pem";
    std::string key = dir.path() + "/key.pem";
    explicit SelfSigned(const std::string& altName) {
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=helixport-test -addext subjectAltName=" +
            altName + " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        // A missing or failing openssl command throws, so the test fails instead of running
        // against absent files.
        if (system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    }
};
}  // namespace

TEST_F(HTTPRequestTest, HttpsVerifiesPeerAndHost) {
    TempDir repo;
    repo.Write("devices/.keep", "");
    SelfSigned good("IP:127.0.0.1");
    UpdateServerProcess server({"--repo", repo.path(), "--cert", good.cert, "--key", good.key});
    // Stops early with the server's log if it did not come up on HTTPS at 127.0.0.1.
    ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.Log();
    Params ping{{"op", "hi"}, {"rv", "2"}};

    // Without the CA the self-signed certificate does not verify.
    std::string error = _errorOf(server.url(), ping);
    // The default trust store does not hold this self-signed certificate, so the handshake fails
    // and the message names that reason.
    EXPECT_NE(error.find("SSL certificate problem: self-signed certificate"), std::string::npos) << error;

    HTTPSettings trusted;
    trusted.caFile = good.cert;
    HTTPRequest::Configure(trusted);
    HTTPResponse response = HTTPRequest::GET(server.url().c_str(), ping);
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_EQ(response.get_response().rfind("ok", 0), 0u);

    // Users name their mirror's CA in the environment.
    HTTPRequest::Configure(HTTPSettings{});
    // With default settings the CA file is taken from this environment variable; it is removed
    // right after so later tests see the default trust store again.
    setenv("HELIXPORT_CA_FILE", good.cert.c_str(), 1);
    EXPECT_EQ(_errorOf(server.url(), ping), "");
    unsetenv("HELIXPORT_CA_FILE");

    // A trusted certificate issued for another host is refused too.
    SelfSigned other("DNS:other.example");
    UpdateServerProcess otherServer({"--repo", repo.path(), "--cert", other.cert, "--key", other.key});
    ASSERT_FALSE(otherServer.url().empty()) << otherServer.Log();
    trusted.caFile = other.cert;
    HTTPRequest::Configure(trusted);
    error = _errorOf(otherServer.url(), ping);
    EXPECT_NE(error.find("SSL: no alternative certificate subject name matches"), std::string::npos) << error;
}
