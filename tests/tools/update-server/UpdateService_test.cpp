/*
 * Tests the update service against a temporary repository that holds device configs, per-device
 * and per-model builds, and a recovery map. Each Ask builds a fresh repository and service, so
 * files written partway through a test are seen by the next call. Successful bodies start with
 * "ok" and a newline, followed by newline-separated fields. The token tests decode the JWT parts
 * and recompute the HMAC-SHA256 signature with OpenSSL. The program tests start the server as a
 * child process and check its printed URL, its log and its exit status.
 */
#include "tools/update-server/UpdateService.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <stdlib.h>

#include <stdexcept>

#include "tests/support/UpdateServerPeers.h"
#include "tools/update-server/DeviceToken.h"

namespace {
using Params = std::multimap<std::string, std::string>;

/// A repository with device 0A1B2C3D (model HX-200, features poe and usb3), device 00000042 of
/// another model, and a recovery map.
class UpdateServiceTest : public ::testing::Test {
  protected:
    UpdateServiceTest() {
        repo.Write("devices/0A1B2C3D/device.conf", "# a comment\nmodel=HX-200\r\nfeatures=poe,,usb3\n");
        own100 = WriteBuild(repo, "devices/0A1B2C3D", 100, "1.2.3", "own-100");
        WriteBuild(repo, "models/HX-200", 100, "1.2.3", "generic-100");
        generic99 = WriteBuild(repo, "models/HX-200", 99, "1.2.2", "generic-99");
        WriteBuild(repo, "models/HX-300", 500, "9.0.0", "other-model");
        repo.Write("models/HX-200/notes.txt", "not a build");
        // The content is a valid build, but the name is not a build number, so it must stay out of
        // the listing.
        repo.Write("models/HX-200/12a.bird", own100);     // not a build number
        repo.Write("models/HX-200/101.bird", "corrupt");  // does not load as a bird file
        repo.Write("devices/00000042/device.conf", "model=HX-300\n");
        repo.Write("recovery.map", "11111111 22222222 33333333 44444444 0A1B2C3D 0x10 # comment\n");
    }
    // Builds a new UpdateRepository and UpdateService on every call, so later writes to repo take
    // effect; the signing key defaults to "k", and std::nullopt means no key is configured.
    ServiceAnswer Ask(const Params& params, std::optional<std::string> key = "k") const {
        return UpdateService(UpdateRepository(repo.path()), key).Answer(params);
    }
    TempDir repo;
    std::string own100, generic99;
};

std::string _fromBase64Url(std::string text) {
    // Maps the base64url alphabet back to standard base64 and pads to a multiple of 4, because
    // EVP_DecodeBlock accepts only padded standard input.
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    std::string out(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "<bad>";
    // EVP_DecodeBlock writes 3 bytes per 4 characters and counts padding as zero bytes, so each
    // '=' among the last two characters is subtracted; "YQ" pads to "YQ==", decodes to 3 bytes,
    // and trims to 1.
    out.resize(static_cast<size_t>(n) - std::count(text.end() - 2, text.end(), '='));
    return out;
}
}  // namespace

// Statuses of 400 cover missing, duplicate or malformed parameters: a serial that is not 8 hex
// digits, a fingerprint that is not 4 hex words, a bld that is not a number, a no_cal or json
// value that is refused. Statuses of 404 cover well-formed requests that name an unknown device,
// another model's build or an unmapped fingerprint.
TEST_F(UpdateServiceTest, BadRequestsGet4xx) {
    struct Case {
        Params params;
        int status;
    } cases[] = {
        {{}, 400},
        {{{"op", "nope"}}, 400},
        {{{"op", "hi"}, {"op", "qu"}}, 400},
        {{{"op", "qu"}}, 400},
        {{{"op", "qu"}, {"sn", "0A1B2C3"}}, 400},
        {{{"op", "qu"}, {"sn", "0A1B2C3G"}}, 400},
        {{{"op", "builds"}, {"sn", "0A1B2C3D"}, {"sn", "0A1B2C3D"}}, 400},
        {{{"op", "bird"}, {"sn", "0A1B2C3D"}}, 400},
        {{{"op", "bird"}, {"sn", "0A1B2C3D"}, {"bld", "12x"}}, 400},
        {{{"op", "bird"}, {"sn", "0A1B2C3D"}, {"bld", "100"}, {"no_cal", "maybe"}}, 400},
        {{{"op", "fix"}, {"fp", "11111111 22222222 33333333"}}, 400},
        {{{"op", "fix"}, {"fp", "11111111 22222222 33333333 44444444 55555555"}}, 400},
        {{{"op", "fix"}, {"fp", "1111111Z 22222222 33333333 44444444"}}, 400},
        {{{"op", "ent_jwt"}, {"sn", "0A1B2C3D"}, {"json", "true"}}, 400},
        {{{"op", "qu"}, {"sn", "0BADBAD0"}}, 404},
        {{{"op", "builds"}, {"sn", "0BADBAD0"}}, 404},
        {{{"op", "bird"}, {"sn", "0A1B2C3D"}, {"bld", "500"}}, 404},  // another model's build
        {{{"op", "ent_jwt"}, {"sn", "0BADBAD0"}}, 404},
        {{{"op", "fix"}, {"fp", "11111111 22222222 33333333 44444445"}}, 404},
    };
    for (auto& c : cases) {
        ServiceAnswer answer = Ask(c.params);
        std::string query;
        // Rebuilds the query only to label failures; the multimap keeps duplicate keys, so
        // repeated parameters show up in the label.
        for (auto& [k, v] : c.params) query += k + "=" + v + "&";
        EXPECT_EQ(answer.status, c.status) << query << " -> " << answer.body;
        // No error body may start with "ok", so clients cannot mistake a failure for an answer.
        EXPECT_NE(answer.body.rfind("ok", 0), 0u) << query;
    }
}

TEST_F(UpdateServiceTest, DeviceBuildsComeBeforeItsModelsGenericOnes) {
    // A lowercase serial is accepted. Build 100 exists for the device and for its model but is
    // listed once, and the list is in ascending order; 12a.bird, the corrupt 101.bird and the
    // HX-300 build are left out.
    EXPECT_EQ(Ask({{"op", "builds"}, {"sn", "0a1b2c3d"}}).body, "ok\n99;1.2.2\n100;1.2.3\n");
    // Build 100 is served from the device's own directory, so a device build shadows a generic
    // build with the same number.
    EXPECT_EQ(Ask({{"op", "bird"}, {"sn", "0A1B2C3D"}, {"bld", "100"}}).body, "ok\n" + Base64(own100) + "\n");
    EXPECT_EQ(
        Ask({{"op", "bird"}, {"sn", "0A1B2C3D"}, {"bld", "99"}, {"fw", "1.2.2"}, {"no_cal", "true"}}).body,
        "ok\n" + Base64(generic99) + "\n");
    EXPECT_EQ(Ask({{"op", "builds"}, {"sn", "00000042"}}).body, "ok\n500;9.0.0\n");
}

TEST_F(UpdateServiceTest, NewestBuildIsTheHighestVersion) {
    WriteBuild(repo, "devices/0A1B2C3D", 7, "1.10.0");  // newest version, lowest number
    WriteBuild(repo, "devices/0A1B2C3D", 800, "1.9.9");
    WriteBuild(repo, "devices/0A1B2C3D", 900, "beta");  // malformed: ranks lowest
    // The highest version is chosen by comparing version components, not build numbers: 1.10.0
    // (build 7) beats 1.9.9 (build 800), and the malformed "beta" ranks below both.
    EXPECT_EQ(Ask({{"op", "qu"}, {"sn", "0A1B2C3D"}}).body, "ok\n7\n1.10.0\n");
    WriteBuild(repo, "devices/0A1B2C3D", 8, "1.10.0");  // same version: the higher build wins
    EXPECT_EQ(Ask({{"op", "qu"}, {"sn", "0A1B2C3D"}}).body, "ok\n8\n1.10.0\n");

    repo.Write("devices/DEADDEAD/device.conf", "model=none\n");
    // When the model has no builds, qu has nothing to offer and answers 404, but builds answers
    // with an empty "ok" list.
    EXPECT_EQ(Ask({{"op", "qu"}, {"sn", "DEADDEAD"}}).status, 404);
    EXPECT_EQ(Ask({{"op", "builds"}, {"sn", "DEADDEAD"}}).body, "ok\n");
}

TEST_F(UpdateServiceTest, RecoveryMapsFingerprintToSerialAndBuild) {
    // With brief=true the answer is the mapped serial followed by the map line's last field, as
    // written.
    EXPECT_EQ(Ask({{"op", "fix"}, {"fp", "11111111 22222222 33333333 44444444"}, {"brief", "true"}}).body,
              "ok\n0A1B2C3D\n0x10\n");
    repo.Write("recovery.map", "# header\n\n11111111 22222222 33333333 44444444 0A1B2C3D\n");
    ServiceAnswer broken = Ask({{"op", "fix"}, {"fp", "11111111 22222222 33333333 44444444"}});
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find("recovery.map line 3"), std::string::npos) << broken.body;
}

TEST_F(UpdateServiceTest, DeviceTokenIsSignedWithTheConfiguredKey) {
    ServiceAnswer answer = Ask({{"op", "ent_jwt"}, {"sn", "0A1B2C3D"}, {"json", "false"}}, "secret");
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body.rfind("ok\n", 0), 0u);
    // Strips the "ok\n" prefix (3 characters) and the trailing newline, leaving
    // header.payload.signature.
    std::string token = answer.body.substr(3, answer.body.size() - 4);
    size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(_fromBase64Url(token.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    std::string payload = _fromBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
    // Only the prefix is compared, because "iat" is the issue time and changes on each run.
    EXPECT_EQ(payload.rfind(R"({"sub":"0A1B2C3D","model":"HX-200","features":["poe","usb3"],"iat":)", 0), 0u)
        << payload;

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string input = token.substr(0, dot2);
    // Recomputes HMAC-SHA256 over "header.payload" with the 6-byte key "secret"; the signature
    // part must be its base64url encoding.
    HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
         &length);
    EXPECT_EQ(token.substr(dot2 + 1), Base64Url(std::string(reinterpret_cast<char*>(mac), length)));

    // With no signing key configured, token requests answer 503 instead of issuing an unsigned
    // token.
    EXPECT_EQ(Ask({{"op", "ent_jwt"}, {"sn", "0A1B2C3D"}}, std::nullopt).status, 503);
}

TEST(DeviceToken, IssuedAtKeepsTimesPast2038) {
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so the "iat" field must
    // keep the full value; an empty feature list is written as [].
    std::string token = MakeDeviceToken(0x0A1B2C3D, "HX-200", {}, 4102444800, "k");
    size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    EXPECT_EQ(_fromBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"sub":"0A1B2C3D","model":"HX-200","features":[],"iat":4102444800})");
}

TEST_F(UpdateServiceTest, SigningKeyComesFromFileOrEnvironmentOnly) {
    std::string file = repo.Write("jwt.key", "from-file\n");
    std::string empty = repo.Write("empty.key", "\n");
    setenv("HELIXPORT_JWT_KEY", "from-env", 1);
    // The file's trailing newline is trimmed. A file path is used even when the environment
    // variable is set, and an empty path falls back to the environment.
    EXPECT_EQ(LoadSigningKey(file), "from-file");
    EXPECT_EQ(LoadSigningKey(""), "from-env");
    // A file holding only a newline gives no key, even with the environment variable set; a
    // missing file throws.
    EXPECT_EQ(LoadSigningKey(empty), std::nullopt);
    EXPECT_THROW(LoadSigningKey(repo.path() + "/missing.key"), std::runtime_error);
    // The environment is process-wide, so it is cleared before the final check and for later
    // tests.
    unsetenv("HELIXPORT_JWT_KEY");
    EXPECT_EQ(LoadSigningKey(""), std::nullopt);
}

// Exit status 1 marks settings that fail at startup (missing repo, unreadable cert, missing key
// file); status 2 marks argument errors (a cert without a key, an unknown flag, a flag without its
// value, no arguments).
TEST(UpdateServerProgram, StartsOnAnEphemeralPortAndStopsOnSigterm) {
    TempDir repo;
    repo.Write("devices/0A1B2C3D/device.conf", "");
    UpdateServerProcess server({"--repo", repo.path()});
    ASSERT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u) << server.Log();
    EXPECT_NE(server.url().find("/cgi/u"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);

    struct Case {
        std::vector<std::string> args;
        int status;
    } refused[] = {
        {{"--repo", repo.path() + "/missing"}, 1},
        {{"--repo", repo.path(), "--cert", repo.path() + "/no.pem", "--key", repo.path() + "/no.pem"}, 1},
        {{"--repo", repo.path(), "--cert", "only-cert.pem"}, 2},
        {{"--repo", repo.path(), "--jwt-key-file", repo.path() + "/no.key"}, 1},
        {{"--repo", repo.path(), "--bogus", "1"}, 2},
        {{"--repo"}, 2},
        {{}, 2},
    };
    for (auto& c : refused) {
        UpdateServerProcess failed(c.args);
        EXPECT_TRUE(failed.url().empty());
        EXPECT_EQ(failed.Wait(), c.status) << failed.Log();
    }
}

TEST(UpdateServerProgram, RefusesAPortAnotherServerHolds) {
    TempDir repo;
    repo.Write("devices/0A1B2C3D/device.conf", "");
    UpdateServerProcess first({"--repo", repo.path()});
    ASSERT_FALSE(first.url().empty()) << first.Log();
    std::string port = first.url().substr(std::string("http://127.0.0.1:").size());
    port = port.substr(0, port.find('/'));

    UpdateServerProcess second({"--repo", repo.path(), "--port", port});
    EXPECT_TRUE(second.url().empty());
    // The second server must fail with status 1 and name the port in its log, while the first
    // keeps running and still stops cleanly.
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Log().find("port " + port + ": the port is already in use"), std::string::npos)
        << second.Log();
    EXPECT_EQ(first.Stop(), 0);
}
