/*
 * Exercises each UpdateServerRequest operation against a real update-server process started once
 * for the suite on a temporary repository, and against a ScriptedServer that replays chosen status
 * and body pairs. The real server shows which request targets were sent and what the outputs hold.
 * The scripted one shows how each operation reads the "ok" line, the lines after it and the HTTP
 * status. Further cases cover the encoding of request parameters, the ordering and splitting
 * helpers for versions, the rule that failed calls leave outputs untouched, and the log lines that
 * failures write.
 */
#include "updater/UpdateServerRequest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>

#include "report/Log.h"
#include "tests/support/UpdateServerPeers.h"
#include "tests/updater/store_support.h"
#include "updater/base64.h"

namespace {
using BuildMap = std::map<std::string, std::string>;

constexpr unsigned int kDevice = 0x0A1B2C3D;
constexpr unsigned int kUnknown = 0x0BADBAD0;
// The first row of recovery.map below carries this fingerprint; the next constant matches the
// second row, and kUnknownFingerprint matches no row.
const unsigned int kFingerprint[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
const unsigned int kHexBuildFingerprint[4] = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD};
const unsigned int kUnknownFingerprint[4] = {1, 2, 3, 4};

/// One helixport-update-server for the suite, on a repository with one device of model HX-200:
/// its own builds 100 (1.2.3) and 300 (1.9.9), its model's generic builds 200 (1.10.0) and 300.
class UpdateServerRequestTest : public ::testing::Test {
  protected:
    // Build 300 is written both under the device (1.9.9) and under its model (9.9.9). The build
    // list expected later holds 300=1.9.9, so the device's own entry is expected to take
    // precedence. The objects live on the heap behind static pointers because SetUpTestSuite is
    // static.
    static void SetUpTestSuite() {
        repo = new TempDir;
        repo->Write("devices/0A1B2C3D/device.conf", "model=HX-200\nfeatures=poe,usb3\n");
        // The bytes of build 100 are kept so the Base64 text GetBuild returns can be decoded and
        // compared with them.
        build100 = new std::string(WriteBuild(*repo, "devices/0A1B2C3D", 100, "1.2.3"));
        WriteBuild(*repo, "devices/0A1B2C3D", 300, "1.9.9");
        WriteBuild(*repo, "models/HX-200", 200, "1.10.0");
        WriteBuild(*repo, "models/HX-200", 300, "9.9.9");
        // The line starting with '#' is expected to be ignored. The second row writes its build as
        // 0x10, which GetRecoveryInfo is expected to return as 16.
        repo->Write("recovery.map",
                    "# fingerprint                        serial   build\n"
                    "11111111 22222222 33333333 44444444 0A1B2C3D 100\n"
                    "AAAAAAAA BBBBBBBB CCCCCCCC DDDDDDDD 1A2B3C4D 0x10\n");
        // Sets a signing key so ent_jwt can issue tokens; TokenWithoutSigningKeyIsRefused starts a
        // second server with this variable empty.
        server = new UpdateServerProcess({"--repo", repo->path()}, {"HELIXPORT_JWT_KEY=test-signing-key"});
    }
    static void TearDownTestSuite() {
        delete server;
        delete repo;
        delete build100;
    }
    // An empty URL means the server did not come up; each test then stops at once and prints the
    // server's log.
    void SetUp() override { ASSERT_FALSE(server->url().empty()) << server->Log(); }
    const char* url() const { return server->url().c_str(); }

    static TempDir* repo;
    static UpdateServerProcess* server;
    static std::string* build100;  ///< the bytes of build 100's bird file
};
TempDir* UpdateServerRequestTest::repo = nullptr;
UpdateServerProcess* UpdateServerRequestTest::server = nullptr;
std::string* UpdateServerRequestTest::build100 = nullptr;

// base64_decode returns a malloc'd buffer and its length through `n`. A null result becomes the
// text "<null>", so a failed decode shows up as a mismatch instead of a crash.
std::string _decode(const std::string& text) {
    unsigned int n = 0;
    unsigned char* data = base64_decode(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<unsigned int>(text.size()), &n);
    std::string result = data ? std::string(reinterpret_cast<char*>(data), n) : "<null>";
    free(data);
    return result;
}
}  // namespace

TEST_F(UpdateServerRequestTest, EveryOperationAgainstTheServer) {
    EXPECT_TRUE(UpdateServerRequest::ping(url()));

    std::string build, extra;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(kDevice, build, extra, url()));
    // Versions are compared field by field as numbers, so 1.10.0 ranks above 1.9.9 even though
    // build 300 is the higher number.
    EXPECT_EQ(build, "200");  // 1.10.0 is the newest version, not the highest build number
    EXPECT_EQ(extra, "1.10.0");

    // The "stale" entry must be gone afterwards: the list replaces the map's contents instead of
    // adding to them.
    BuildMap builds{{"stale", "x"}};
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(kDevice, builds, url()));
    EXPECT_EQ(builds, (BuildMap{{"100", "1.2.3"}, {"200", "1.10.0"}, {"300", "1.9.9"}}));

    std::string bird = "stale";
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kDevice, "1.2.3", "100", bird, url(), false));
    EXPECT_EQ(_decode(bird), *build100);

    unsigned int serial = 0, recoveryBuild = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &recoveryBuild, url()));
    EXPECT_EQ(serial, kDevice);
    EXPECT_EQ(recoveryBuild, 100u);
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kHexBuildFingerprint, &serial, &recoveryBuild, url()));
    EXPECT_EQ(serial, 0x1A2B3C4Du);
    EXPECT_EQ(recoveryBuild, 16u);

    std::string jwt;
    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kDevice, jwt, url()));
    // A token is three dot-separated parts with no line breaks and no '=' padding.
    EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
    EXPECT_EQ(jwt.find_first_of("\r\n="), std::string::npos);

    // Each request travels with its parameters in key order, the fingerprint groups joined by %20.
    for (const char* target :
         {"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0A1B2C3D&", "/cgi/u?op=builds&sn=0A1B2C3D&",
          "/cgi/u?bld=100&fw=1.2.3&no_cal=false&op=bird&sn=0A1B2C3D&",
          "/cgi/u?brief=true&fp=11111111%2022222222%2033333333%2044444444&op=fix&",
          "/cgi/u?json=false&op=ent_jwt&sn=0A1B2C3D&"})
        EXPECT_TRUE(server->LogShows(std::string(" GET ") + target + " -> 200")) << target << "\n"
                                                                                 << server->Log();
}

// Each failing call must leave its outputs as they were, except GetBuildList, which is expected to
// empty the map. The sum 7 + 7 = 14 checks that serial and build both stayed untouched.
TEST_F(UpdateServerRequestTest, UnknownDeviceBuildOrFingerprintFailsAndKeepsOutputs) {
    std::string build = "keep", extra = "keep";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kUnknown, build, extra, url()));
    EXPECT_EQ(build + extra, "keepkeep");

    BuildMap builds{{"1", "x"}};
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(kUnknown, builds, url()));
    EXPECT_TRUE(builds.empty());

    std::string bird = "keep";
    // The first call names an unknown build for a known device; the second names a known build for
    // an unknown device.
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kDevice, "", "999", bird, url(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kUnknown, "", "100", bird, url(), false));
    EXPECT_EQ(bird, "keep");

    unsigned int serial = 7, recoveryBuild = 7;
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(kUnknownFingerprint, &serial, &recoveryBuild, url()));
    EXPECT_EQ(serial + recoveryBuild, 14u);

    std::string jwt = "keep";
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kUnknown, jwt, url()));
    EXPECT_EQ(jwt, "keep");
}

TEST_F(UpdateServerRequestTest, TokenWithoutSigningKeyIsRefused) {
    // With the key variable set but empty, the server is expected to answer ent_jwt with 503, and
    // the call fails.
    UpdateServerProcess keyless({"--repo", repo->path()}, {"HELIXPORT_JWT_KEY="});
    ASSERT_FALSE(keyless.url().empty());
    std::string jwt;
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kDevice, jwt, keyless.url().c_str()));
    EXPECT_TRUE(keyless.LogShows("op=ent_jwt&sn=0A1B2C3D& -> 503")) << keyless.Log();
}

TEST(UpdateServerRequest, UnreachableServerFailsEveryOperation) {
    // The log test further down shows that connecting to this URL fails. Every operation must then
    // return false.
    std::string url = RefusingURL();
    std::string a, b;
    BuildMap builds;
    unsigned int serial = 0, build = 0;
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kDevice, a, b, url.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(kDevice, builds, url.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kDevice, "", "1", a, url.c_str(), false));
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, url.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kDevice, a, url.c_str()));
}

namespace {
/// One answer the real server never gives, and what the operation makes of it.
struct AnswerCase {
    const char* what;
    // The status and body are what the scripted server returns for the single request one case
    // makes.
    int status;
    const char* body;
    bool ok;
    const char* result;  ///< the operation's output as text (see _run), checked when ok
};

/// Runs op against url; the outputs as one text.
using Operation = std::function<bool(const char* url, std::string& result)>;

// One scripted server serves all cases of one operation; each case sets the next answer and then
// runs the operation. `result` is compared only when both the call and the case report success, so
// failing cases leave their `result` unchecked.
void _runCases(const char* name, const Operation& op, std::initializer_list<AnswerCase> cases) {
    ScriptedServer server;
    for (const AnswerCase& c : cases) {
        server.Answer(c.status, c.body);
        std::string result;
        bool ok = op(server.url().c_str(), result);
        EXPECT_EQ(ok, c.ok) << name << ": " << c.what;
        if (ok && c.ok) {
            EXPECT_EQ(result, c.result) << name << ": " << c.what;
        }
    }
}
}  // namespace

TEST(UpdateServerRequest, AnswerLinesAndStatus) {
    // The body must begin with a line starting with lowercase "ok", after any leading empty lines.
    // Any status other than 200 fails whatever the body says.
    _runCases("ping", [](const char* url, std::string&) { return UpdateServerRequest::ping(url); },
              {
                  {"ok", 200, "ok\n", true, ""},
                  {"ok followed by letters", 200, "okay, hello", true, ""},
                  {"capitals", 200, "OK\n", false, ""},
                  {"leading empty lines vanish", 200, "\n\nok\n", true, ""},
                  {"empty body", 200, "", false, ""},
                  {"404 with ok", 404, "ok", false, ""},
                  {"500", 500, "ok\n", false, ""},
              });
    // Empty lines are skipped and CR is stripped. The build line must be all digits, and the
    // version line may be missing, which gives an empty version.
    _runCases("QueryBuild",
              [](const char* url, std::string& r) {
                  std::string build, extra;
                  bool ok = UpdateServerRequest::QueryBuild(kDevice, build, extra, url);
                  r = build + "|" + extra;
                  return ok;
              },
              {
                  {"empty line vanishes", 200, "ok\n\n1234", true, "1234|"},
                  {"with version, CRLF", 200, "ok\r\n1234\r\n2.10.8\r\n", true, "1234|2.10.8"},
                  {"no build line", 200, "ok\n", false, ""},
                  {"build not a number", 200, "ok\n12x4\n", false, ""},
                  {"missing ok", 200, "1234\n2.10.8\n", false, ""},
                  {"403", 403, "ok\n1234\n", false, ""},
              });
    // Each line is "build;version" and fields after a second ';' are ignored. For a build seen
    // twice, the first version is kept. A one-character line such as "5" is skipped, while "500"
    // without ';' is kept with an empty version. A line not starting with a number is skipped, and
    // a reply with no lines still succeeds with an empty map.
    _runCases(
        "GetBuildList",
        [](const char* url, std::string& r) {
            BuildMap builds;
            bool ok = UpdateServerRequest::GetBuildList(kDevice, builds, url);
            for (auto& [b, v] : builds) r += b + "=" + v + ",";
            return ok;
        },
        {
            {"lines, short ones skipped, first version kept", 200,
             "ok\n100;1.2.3\n5\n500\n100;9.9.9\r\n200;1.10.0;extra\n", true, "100=1.2.3,200=1.10.0,500=,"},
            {"no lines", 200, "ok\n", true, ""},
            {"line without a build number", 200, "ok\nabc;1.0.0\n;1.2.3\n300;1.9.9\n", true, "300=1.9.9,"},
            {"missing ok", 200, "100;1.2.3\n", false, ""},
            {"404", 404, "ok\n100;1.2.3\n", false, ""},
        });
    // The output is the Base64 line itself, not the decoded bytes. It is checked for alphabet, a
    // length that is a multiple of 4, and '=' only at the end.
    _runCases("GetBuild",
              [](const char* url, std::string& r) {
                  return UpdateServerRequest::GetBuild(kDevice, "1.0.0", "1", r, url, true);
              },
              {
                  {"Base64 line", 200, "ok\nTWFu\n", true, "TWFu"},
                  {"padded, CRLF", 200, "ok\r\nTWE=\r\n", true, "TWE="},
                  {"no line", 200, "ok\n", false, ""},
                  {"not Base64", 200, "ok\nTW!u\n", false, ""},
                  {"bad length", 200, "ok\nTWF\n", false, ""},
                  {"pad inside", 200, "ok\nTW=uTWFu\n", false, ""},
                  {"500", 500, "ok\nTWFu\n", false, ""},
              });
    // The serial is at most 8 hex digits in either case; 1A2B3C4D gives 439041101. The build takes
    // C-style prefixes: 0x10 → 16 and octal 010 → 8; plain digits are decimal. The build must fit
    // 32 bits and carry no trailing text.
    _runCases("GetRecoveryInfo",
              [](const char* url, std::string& r) {
                  unsigned int serial = 0, build = 0;
                  bool ok = UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, url);
                  r = std::to_string(serial) + "|" + std::to_string(build);
                  return ok;
              },
              {
                  {"hex serial, 0x build", 200, "ok\n1A2B3C4D\n0x10\n", true, "439041101|16"},
                  {"octal build", 200, "ok\n1a2b3c4d\n010\n", true, "439041101|8"},
                  {"decimal build", 200, "ok\n00000001\n99528558\n", true, "1|99528558"},
                  {"no build line", 200, "ok\n1A2B3C4D\n", false, ""},
                  {"no lines", 200, "ok\n", false, ""},
                  {"serial not hex", 200, "ok\nXYZ\n16\n", false, ""},
                  {"serial too long", 200, "ok\n1A2B3C4D5\n16\n", false, ""},
                  {"build with trailing text", 200, "ok\n1A2B3C4D\n12abc\n", false, ""},
                  {"build beyond 32 bits", 200, "ok\n1A2B3C4D\n0x100000000\n", false, ""},
                  {"404", 404, "ok\n1A2B3C4D\n16\n", false, ""},
              });
    // A token needs exactly three dot-separated parts of at least two characters each; '-' and '_'
    // are accepted.
    _runCases(
        "GetDeviceJWT",
        [](const char* url, std::string& r) { return UpdateServerRequest::GetDeviceJWT(kDevice, r, url); },
        {
            {"token", 200, "ok\neyJh.eyJz.c2ln\n", true, "eyJh.eyJz.c2ln"},
            {"token, CRLF", 200, "ok\r\nab-_.cd.ef\r\n", true, "ab-_.cd.ef"},
            {"no dots", 200, "ok\nabcdefgh\n", false, ""},
            {"one dot", 200, "ok\nabcd.efgh\n", false, ""},
            {"one-character part", 200, "ok\nab.c.de\n", false, ""},
            {"four parts", 200, "ok\naa.bb.cc.dd\n", false, ""},
            {"no token line", 200, "ok\n", false, ""},
            {"404", 404, "ok\naa.bb.cc\n", false, ""},
        });
}

// The version text is percent-encoded (space %20, & %26, = %3D), so it cannot add an op parameter.
// The server sees one op and gets the text back intact.
TEST(UpdateServerRequest, OutsideTextIsEncodedFingerprintIsNot) {
    ScriptedServer server;
    server.Answer(200, "ok\nTWFu\n");
    std::string bird;
    ASSERT_TRUE(
        UpdateServerRequest::GetBuild(0x1234ABCD, "2.10 beta&op=x", "77", bird, server.url().c_str(), false));
    EXPECT_EQ(server.LastTarget(), "/cgi/u?bld=77&fw=2.10%20beta%26op%3Dx&no_cal=false&op=bird&sn=1234ABCD&");
    auto params = server.LastParams();
    EXPECT_EQ(params.count("op"), 1u);
    EXPECT_EQ(params.find("fw")->second, "2.10 beta&op=x");

    unsigned int serial = 0, build = 0;
    server.Answer(200, "ok\n1\n2\n");
    // Each fingerprint word is sent as eight uppercase hex digits, zero-padded, and the words are
    // separated by spaces.
    const unsigned int fp[4] = {0x0000ABCD, 1, 0xFFFFFFFF, 0};
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, server.url().c_str()));
    EXPECT_EQ(server.LastParams().find("fp")->second, "0000ABCD 00000001 FFFFFFFF 00000000");
}

// Valid versions come first, newest first, compared as three numbers. Ties keep map key order,
// which is string order ("5" before "7"). Malformed versions follow in key order: empty, two
// fields, non-numeric, four fields, or "..". Text after a field's number is ignored, so 2.10.8-rc1
// counts as 2.10.8.
TEST(UpdateServerRequest, SortsBuildsByVersionNewestFirst) {
    struct Case {
        const char* what;
        BuildMap builds;
        std::vector<std::string> order;
    } cases[] = {
        {"numeric, not text order",
         {{"100", "1.2.3"}, {"200", "1.10.0"}, {"300", "1.9.9"}},
         {"200", "300", "100"}},
        {"major before minor before patch",
         {{"1", "1.9.9"}, {"2", "2.0.0"}, {"3", "1.10.1"}, {"4", "1.10.0"}},
         {"2", "3", "4", "1"}},
        {"fields wider than 8 bits", {{"1", "2.0.0"}, {"2", "2.256.0"}}, {"2", "1"}},
        {"equal versions keep key order", {{"7", "1.0.0"}, {"5", "1.0.0"}, {"6", "0.9.0"}}, {"5", "7", "6"}},
        {"malformed last, in key order",
         {{"1", ""}, {"2", "1.0"}, {"3", "0.0.1"}, {"4", "a.b.c"}, {"5", "1.2.3.4"}, {"6", ".."}},
         {"3", "1", "2", "4", "5", "6"}},
        {"trailing text after a number is ignored", {{"1", "2.10.8-rc1"}, {"2", "2.10.7"}}, {"1", "2"}},
        {"empty", {}, {}},
    };
    for (auto& c : cases) {
        std::vector<std::string> order;
        for (auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(c.builds))
            order.push_back(build);
        EXPECT_EQ(order, c.order) << c.what;
    }
}

// Exactly three dot-separated parts are accepted, and the parts may be empty. Any other count,
// including "2..10.8" with four parts, gives an empty vector.
TEST(UpdateServerRequest, SplitsVersionIntoExactlyThreeParts) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitHelixportVersion("2.10.8"), (Parts{"2", "10", "8"}));
    EXPECT_EQ(UpdateServerRequest::SplitHelixportVersion(".."), (Parts{"", "", ""}));
    for (const char* bad : {"", "2", "2.10", "2.10.8.1", "2..10.8"})
        EXPECT_TRUE(UpdateServerRequest::SplitHelixportVersion(bad).empty()) << bad;
}

TEST(UpdateServerRequest, FailuresAreLoggedWithTheOperationName) {
    ScriptedServer server;
    std::string url = server.url(), build, extra;
    // Captures what is logged on the DEBUG_ServerComm channel while the calls below run.
    LogCapture log(DEBUG_ServerComm);

    // A non-200 answer is logged with its status and body in brackets; ping logs under the name
    // "PING".
    server.Answer(404, "ok");
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    server.Answer(500, "broken");
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x40F5849A, build, extra, url.c_str()));
    // Status 200 with a capitalised "OK" fails; the failure line is expected to carry the full
    // request URL with its parameters.
    server.Answer(200, "OK\n1\n");
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x40F5849A, build, extra, url.c_str()));
    std::string refusing = RefusingURL();
    // When the connection itself fails, the log shows the transport's error text in place of a
    // status.
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(1, build, refusing.c_str()));

    std::string text = log.Text();
    for (std::string line :
         {std::string("PING ==> [404] [ok]\n"), std::string("QueryBuild ==> [500] [broken]\n"),
          "ServerCommClass: QueryBuild failed [" + url + "?op=qu&sn=40F5849A&]\n",
          std::string("GetDeviceJWT ==> [Couldn't connect to server")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}
