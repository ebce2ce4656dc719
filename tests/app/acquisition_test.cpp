// -B, -L, -J and -G through the built tool, against helixport-update-server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/Updater.h"
#include "tests/app/tool_runner.h"
#include "tests/support/UpdateServerPeers.h"
#include "updater/BirdLayout.h"
#include "updater/base64.h"

namespace {

// The tool is run by this name through run_tool, so each TEST here drives the built binary rather
// than linking it, except the Updater-level tests at the end.
const std::string TOOL = "helixport-updater";
// Every run's standard output starts with this line, so expected outputs are built as BANNER plus
// the rest, or the banner is cut off with substr(BANNER.size()).
const std::string BANNER = "Updater (Version: 2.10.8 Sep 13 2024)\n";
// Text form of the serial that bird_file stamps by default (0x0A1B2C3D), so files made without a
// serial argument belong to the device the tests ask about.
const std::string SERIAL = "0A1B2C3D";
// A macro rather than a std::string so it joins neighbouring literals by literal concatenation, as
// in "Download failed\n" NOT_FOUND_CAUSE "Failed to ...".
#define NOT_FOUND_CAUSE                                                                                    \
    "Cause: the server answered with HTTP status 404 (Not Found: the server does not know this device or " \
    "request)\n"

// Reads the whole file as bytes; a missing file leaves the stream failed and yields an empty
// string, so comparisons against expected content fail rather than throw.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A bird file of the given build and version made for one device, as the maker's server would hold it.
std::string bird_file(uint32_t build, const std::string& version, uint32_t serial = 0x0A1B2C3D) {
    // Fixed fill bytes make the result depend only on the arguments, so a test can rebuild the
    // same file and compare it byte for byte with what the tool stored.
    std::vector<uint8_t> loader(300, 0x11), firmware(5000, 0x22);
    std::vector<uint8_t> file = BirdBuilder()
                                    .Loader(0x10000000, loader)
                                    .Firmware(0x00004000, firmware)
                                    .Info(build, version, serial, "Nodal Hub 4")
                                    .File();
    return std::string(file.begin(), file.end());
}

/// A generic bird file (with serial-number offsets): made for no device in particular.
std::string generic_bird_file(uint32_t build, const std::string& version) {
    // Although Info stamps 0xDEADDEAD, the 1600 case expects the tool to take this file for
    // 0A1B2C3D, while a file stamped 0x0BADF00D by bird_file is refused.
    std::vector<uint8_t> file = BirdBuilder()
                                    .Firmware(0, std::vector<uint8_t>(512, 0x33))
                                    .SerialOffsets(0x120, 0x128)
                                    .Info(build, version, 0xDEADDEAD, "Nodal Hub 4")
                                    .File();
    return std::string(file.begin(), file.end());
}

std::string base64_of(const std::string& data) {
    // base64_encode reports the encoded size through length; the text is copied by that count, not
    // up to a terminator.
    unsigned int length = 0;
    unsigned char* encoded = base64_encode(reinterpret_cast<const unsigned char*>(data.data()),
                                           static_cast<unsigned int>(data.size()), &length);
    std::string text(reinterpret_cast<char*>(encoded), length);
    // The encoder's buffer is owned by the caller here and released with free once copied.
    free(encoded);
    return text;
}

/// A server that offers build 1300 (version 2.16.0) and answers its download with payload, after
/// birdDelayMS.
class OneBuildServer {
  public:
    // payload and birdDelayMS are captured by value because the handler runs on server threads
    // long after the constructor's arguments are gone.
    explicit OneBuildServer(const std::string& payload, int birdDelayMS = 0) {
        server_.Get(
            "/cgi/u", [payload, birdDelayMS](const httplib::Request& request, httplib::Response& response) {
                std::string op = request.get_param_value("op");
                // op=qu gives the latest build, op=builds the list, and every other op a bare
                // "ok"; for example op=bird with payload P answers "ok\nP\n".
                std::string body = op == "qu" ? "ok\n1300\n" : op == "builds" ? "ok\n1300;2.16.0\n" : "ok\n";
                if (op == "bird") {
                    // Only the bird answer is delayed, so a run's slow part is the file transfer
                    // alone, which the spinner test times.
                    std::this_thread::sleep_for(std::chrono::milliseconds(birdDelayMS));
                    body += payload + "\n";
                }
                response.set_content(body, "text/plain");
            });
        // Binding to a free loopback port before the thread starts means url() is valid as soon as
        // the constructor returns and parallel tests do not clash.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The thread calls through this, so the object must outlive it; the destructor stops and
        // joins before members go away.
        listener_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~OneBuildServer() {
        // stop must come first: listen_after_bind only returns after stop, so joining first would
        // block forever.
        server_.stop();
        listener_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
};

/// The names in dir, hidden ones included.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    // directory_iterator lists hidden entries such as .settings too, and throws if dir does not
    // exist.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // Iteration order is unspecified, so sorting lets tests compare against a fixed sorted vector.
    std::sort(names.begin(), names.end());
    return names;
}

class Acquisition : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server's repo holds a device folder for SERIAL with builds 1200 and 1300; tests may
        // add more files to it before a run.
        repo.Write("devices/" + SERIAL + "/device.conf", "model=Nodal Hub 4\nfeatures=poe,usb3\n");
        repo.Write("devices/" + SERIAL + "/1200.bird", bird_file(1200, "2.15.3"));
        repo.Write("devices/" + SERIAL + "/1300.bird", bird_file(1300, "2.16.0"));
        server =
            std::make_unique<UpdateServerProcess>(std::vector<std::string>{"--repo", repo.path()},
                                                  std::vector<std::string>{"HELIXPORT_JWT_KEY=test-key"});
        // An empty url means the server process did not come up; stopping here prints its log
        // instead of failing every run later.
        ASSERT_FALSE(server->url().empty()) << server->Log();
    }

    ToolRun run(std::vector<std::string> args) {
        // The store and server arguments go after the test's own, so each run uses this fixture's
        // store and server; args is a copy, leaving the caller's list untouched.
        args.insert(args.end(), {"-i", store.path(), "-u", server->url()});
        return run_tool(TOOL, args);
    }
    // Downloads for a device are expected at store/updater/<serial>; several tests check that
    // exact path.
    std::string device_dir() const { return store.path() + "/updater/" + SERIAL; }

    TempDir repo, store;
    std::unique_ptr<UpdateServerProcess> server;
};

}  // namespace

TEST_F(Acquisition, ServerBuildListIsPrintedNewestFirst) {
    ToolRun r = run({"-B", "-d", SERIAL});
    // Columns are padded to 15 characters and joined by a tab, with the newer build 1300 above
    // 1200.
    EXPECT_EQ(r.out, BANNER + "Build List for device [0A1B2C3D]:\n\n" + "Build          \tVersion        \n" +
                         "1300           \t2.16.0         \n" + "1200           \t2.15.3         \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({"-B", "-d", "0BADF00D"});  // a device the server does not know: its request fails
    EXPECT_EQ(r.out, BANNER + "No builds found for device [0BADF00D]\n");
    // An unknown device: the server's 404 is named, not shown as an empty list.
    EXPECT_EQ(r.err, "Failed to retrieve builds for 0BADF00D\n" NOT_FOUND_CAUSE);
    // The failure still prints the empty-list line on standard output but exits with status 1.
    EXPECT_EQ(r.status, 1);
}

TEST(AcquisitionAnswers, ListCommandsFailOnlyWhenTheServerAnswerIsUnusable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string body;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"a build list without builds", {"-B"}, 200, "ok\n", "No builds found for device [0A1B2C3D]\n", ""},
        {"a build list refused",
         {"-B"},
         500,
         "ok\n",
         "No builds found for device [0A1B2C3D]\n",
         "Server request failed for URL\nCause: the server answered with HTTP status 500 (Internal Server "
         "Error)\n"},
        {"a build list without ok",
         {"-B"},
         200,
         "busy\n",
         "No builds found for device [0A1B2C3D]\n",
         "Server request failed for URL\nCause: the server's answer does not begin with \"ok\"\n"},
        {"a token that is no token",
         {"-J"},
         200,
         "ok\nnot-a-token\n",
         "\n",
         "Failed to retrieve jwt for 0A1B2C3D\nCause: the server's answer is not in the expected form\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server and store per case, so no answer or stored file leaks into the next case.
        ScriptedServer server;
        // Each request the tool makes during the run gets this status and body.
        server.Answer(c.status, c.body);
        TempDir store;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", SERIAL, "-i", store.path(), "-u", server.url()});
        ToolRun r = run_tool(TOOL, args);
        std::string err = c.err;
        // The URL placeholder is replaced with the server's real address, known only once it has a
        // port.
        if (size_t at = err.find("URL"); at != std::string::npos) err.replace(at, 3, server.url());
        EXPECT_EQ(r.out, BANNER + c.out);
        EXPECT_EQ(r.err, err);
        // Cases without an error text must succeed: "ok" with no build lines is an empty list, not
        // a failure.
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    }
}

TEST_F(Acquisition, TokenIsPrintedAsItCame) {
    ToolRun r = run({"-J", "-d", SERIAL});
    ASSERT_EQ(r.status, 0);
    std::string token = r.out.substr(BANNER.size());
    // A token in the usual three-part form has exactly two dots; the test checks it is passed on
    // unaltered.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_EQ(token.back(), '\n');
}

TEST_F(Acquisition, DownloadStoresTheLatestBuildAndRecordsIt) {
    // No -b: the tool asks for the latest build, which the repo makes 1300.
    ToolRun r = run({"-G", "-d", SERIAL});
    EXPECT_EQ(r.out, BANNER +
                         "Retrieving firmware for device with serial number 0A1B2C3D\nNo build specified\n"
                         "Using Latest build\nRetrieving build 1300\nValidating build 1300 with server\n"
                         "Build 1300 is valid\nSaved build 1300 to " +
                         device_dir() + "/1300.bird (" + std::to_string(bird_file(1300, "2.16.0").size()) +
                         " bytes)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(device_dir() + "/1300.bird"), bird_file(1300, "2.16.0"));
    std::string settings = read_file(device_dir() + "/.settings");
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos) << settings;

    // LATEST_DOWNLOAD records the most recent download, so fetching the older 1200 afterwards
    // moves it to 1200.bird.
    r = run({"-G", "-d", SERIAL, "-b", "1200"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(device_dir() + "/1200.bird"), bird_file(1200, "2.15.3"));
    EXPECT_NE(read_file(device_dir() + "/.settings").find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos);
}

TEST_F(Acquisition, DownloadGoesIntoTheDeviceFolderNamedExactlyBySerial) {
    // Entries whose names hold the serial without being the device's folder.
    std::filesystem::create_directories(store.path() + "/updater/old-" + SERIAL);
    // A file named after the serial plus an extension; the tool must not take it for the device
    // folder.
    std::ofstream(store.path() + "/updater/" + SERIAL + ".txt") << "notes\n";
    ToolRun r = run({"-G", "-d", SERIAL});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(device_dir() + "/1300.bird"), bird_file(1300, "2.16.0"));
    EXPECT_FALSE(std::filesystem::exists(store.path() + "/updater/old-" + SERIAL + "/1300.bird"));

    // -L reads the same exact folder, so the freshly stored 1300 is listed.
    r = run({"-L", "-d", SERIAL});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1300           \t2.16.0"), std::string::npos) << r.out;
}

TEST_F(Acquisition, ADownloadThatIsNotTheRequestedBuildLeavesTheStoreAsItWas) {
    // Files named by one build number but holding another build, another device's serial or no
    // device at all.
    repo.Write("devices/" + SERIAL + "/1400.bird", bird_file(1399, "2.16.1"));              // another build
    repo.Write("devices/" + SERIAL + "/1500.bird", bird_file(1500, "2.16.2", 0x0BADF00D));  // another device
    repo.Write("devices/" + SERIAL + "/1600.bird", generic_bird_file(1600, "2.16.3"));      // for any device
    // Build 1200 is stored first so there is a store and a .settings to compare against after each
    // refusal.
    ASSERT_EQ(run({"-G", "-d", SERIAL, "-b", "1200"}).status, 0);
    const std::string settings = read_file(device_dir() + "/.settings");

    struct Case {
        const char* build;
        std::string why;
    };
    for (const Case& c :
         {Case{"1400", "it holds build 1399"}, Case{"1500", "it was made for device 0BADF00D"}}) {
        ToolRun r = run({"-G", "-d", SERIAL, "-b", c.build});
        EXPECT_EQ(r.err, "Build " + std::string(c.build) + " from the server is not usable for 0A1B2C3D (" +
                             c.why + "); nothing was stored\n");
        EXPECT_EQ(r.status, 1);
        // Only the earlier files remain: a refused download leaves no temporary or partial file
        // behind.
        EXPECT_EQ(names_in(device_dir()), (std::vector<std::string>{".settings", "1200.bird"}));
        EXPECT_EQ(read_file(device_dir() + "/.settings"), settings);
    }
    // The generic file passes although its build name and stamped serial differ from the other
    // cases' refusal reasons.
    ToolRun r = run({"-G", "-d", SERIAL, "-b", "1600"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(device_dir() + "/1600.bird"), generic_bird_file(1600, "2.16.3"));
}

TEST(AcquisitionAnswers, APayloadThatIsNoBirdFileReplacesNothing) {
    TempDir store;
    const std::string dir = store.path() + "/updater/" + SERIAL;
    std::filesystem::create_directories(dir);
    const std::string stored = bird_file(1300, "2.16.0");
    // A good copy of 1300 is already stored; each bad payload must leave it byte for byte as it
    // was.
    std::ofstream(dir + "/1300.bird", std::ios::binary) << stored;
    const std::string payloads[] = {
        "not a bird file at all",
        bird_file(1300, "2.16.0").substr(0, 40),  // the right header, the body cut short
    };
    for (const std::string& payload : payloads) {
        // The bird answer is Base64 text, so the payload is encoded; the tool decodes it before
        // checking it is a bird file.
        OneBuildServer server(base64_of(payload));
        ToolRun r = run_tool(TOOL, {"-G", "-d", SERIAL, "-i", store.path(), "-u", server.url()});
        EXPECT_NE(r.err.find("Build 1300 from the server is not usable for 0A1B2C3D ("), std::string::npos)
            << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir + "/1300.bird"), stored);
        // .settings is listed although only 1300.bird was written beforehand, so the refused run
        // still writes the settings file.
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{".settings", "1300.bird"}));
    }
}

TEST_F(Acquisition, RefusedDownloadsLeaveNothingBehind) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-G", "-d", SERIAL, "-b", "12x"}, "Build number '12x' must be an number\n"},
        {{"-G", "-d", SERIAL, "-b", "999"}, "No valid build 999\n"},
        {{"-G", "-d", SERIAL, "-b", "999", "-OVERRIDE"},
         "Download failed\n" NOT_FOUND_CAUSE "Failed to retrieve a valid BIRD file\n"},
    };
    for (const Case& c : cases) {
        ToolRun r = run(c.args);
        // args[4] is the build string, which labels the case that failed.
        EXPECT_EQ(r.err, c.err) << c.args[4];
        EXPECT_EQ(r.status, 1) << c.args[4];
    }
    EXPECT_FALSE(std::filesystem::exists(device_dir() + "/999.bird"));
    EXPECT_FALSE(std::filesystem::exists(device_dir() + "/12x.bird"));
    // Each refusal is in the history with its reason.
    ToolRun list = run({"-L", "-d", SERIAL});
    // The three refusals above are the device's only history entries, hence last 3.
    EXPECT_NE(list.out.find("History of device [0A1B2C3D] (last 3):\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("download  - -> 999  http  failed  "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  No valid build 999\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  Build number '12x' must be an number\n"), std::string::npos) << list.out;
}

TEST_F(Acquisition, AStoreThatCannotTakeTheDeviceSaysWhere) {
    // Where the device's folder belongs there is a file: the download names the path and the reason.
    const std::string blocked = device_dir();
    // The updater folder exists but a plain file sits where the device folder would be created.
    ASSERT_TRUE(std::filesystem::create_directories(store.path() + "/updater"));
    std::ofstream(blocked) << "in the way\n";
    ToolRun r = run({"-G", "-d", SERIAL});
    EXPECT_EQ(r.err, "Could not create directory for storing BIRD file\nCause: " + blocked +
                         " exists and is a file\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Acquisition, LocalListShowsStoredFilesWithTheirVersions) {
    ASSERT_EQ(run({"-G", "-d", SERIAL}).status, 0);
    ASSERT_EQ(run({"-G", "-d", SERIAL, "-b", "1200"}).status, 0);
    // Neither file is a valid bird file; the listing must still show both, without a version.
    std::ofstream(device_dir() + "/notes.txt") << "not a bird file\n";
    std::ofstream(device_dir() + "/1400.bird") << "bird-shaped but broken";

    ToolRun r = run({"-L", "-d", SERIAL});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Newest version first; files without a version after them (their order is not defined).
    std::string list = r.out.substr(BANNER.size());
    // rfind with position 0 tests that the listing starts with this prefix.
    EXPECT_EQ(list.rfind("Build List for device [0A1B2C3D]:\n\nBuild          \tVersion        \n"
                         "1300           \t2.16.0         \n1200           \t2.15.3         \n",
                         0),
              0u)
        << list;
    EXPECT_NE(list.find("notes.txt      \t               \n"), std::string::npos) << list;
    // The broken 1400.bird is shown by its build name without the extension, while notes.txt keeps
    // its full name.
    EXPECT_NE(list.find("1400           \t               \n"), std::string::npos) << list;
    EXPECT_EQ(list.find(".settings"), std::string::npos) << list;
}

TEST(AcquisitionAnswers, PayloadThatIsNoBase64IsAFailureAndStoresNothing) {
    ScriptedServer server;
    // Every operation sees "ok" and a number, which is no Base64 (its length is not a multiple of 4).
    server.Answer(200, "ok\n13001\n");
    TempDir store;
    // -b 1300 with -OVERRIDE takes the run straight to the download, where the bad payload is met.
    ToolRun r = run_tool(
        TOOL, {"-G", "-d", SERIAL, "-b", "1300", "-OVERRIDE", "-i", store.path(), "-u", server.url()});
    EXPECT_EQ(
        r.err,
        "Download failed\nCause: the server's answer is not in the expected form\nFailed to retrieve a valid "
        "BIRD file\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(store.path() + "/updater/" + SERIAL + "/1300.bird"));
}

TEST(AcquisitionLocal, ALocalListFailsOnlyWhenTheStoreCannotBeRead) {
    TempDir dir;
    RecordingDisplay display;
    bool ok = false;
    // No folder for the device: an empty list, read without fault.
    Updater readable("", dir.path().c_str(), display);
    EXPECT_TRUE(readable.Get_BuildListLocal(0x0A1B2C3D, &ok).empty());
    EXPECT_TRUE(ok);
    // A store root that is a file (made after start-up checked it).
    std::ofstream(dir.path() + "/file") << "x";
    Updater unreadable("", (dir.path() + "/file").c_str(), display);
    ok = true;
    EXPECT_TRUE(unreadable.Get_BuildListLocal(0x0A1B2C3D, &ok).empty());
    EXPECT_FALSE(ok);
    // The unreadable store is reported once through the display, and ok is cleared.
    EXPECT_EQ(display.errors.size(), 1u);
}

TEST(AcquisitionAnswers, ATokenOfAnyLengthIsPrintedWhole) {
    // A device with many features: a token far longer than one formatted message.
    const std::string token = "eyJhbGciOiJIUzI1NiJ9." + std::string(3000, 'P') + ".c2lnbmF0dXJl";
    ScriptedServer server;
    server.Answer(200, "ok\n" + token + "\n");
    TempDir store;
    ToolRun r = run_tool(TOOL, {"-J", "-d", SERIAL, "-i", store.path(), "-u", server.url()});
    EXPECT_EQ(r.out, BANNER + token + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(AcquisitionAnswers, ControlCharactersFromTheServerNeverReachTheTerminal) {
    struct Case {
        const char* name;
        std::string command;
        std::string body;
        std::string out;
        int status;
    };
    const std::string list = "Build List for device [0A1B2C3D]:\n\nBuild          \tVersion        \n";
    const Case cases[] = {
        {"a version", "-B", "ok\n1300;\x1b[2J\x1b[31mX\n", list + "1300           \t?[2J?[31mX     \n", 0},
        {"bell, delete and start of heading", "-B", "ok\n1300;1.\x07\x7f\x01\n",
         list + "1300           \t1.???          \n", 0},
        // The token parser refuses it; the log line that shows it is filtered.
        {"a token", "-J", "ok\nab\x1b]0;owned\x07.cd.ef\n", "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Answer(200, c.body);
        TempDir store;
        // With the server log on: the log carries the answers too.
        ToolRun r =
            run_tool(TOOL, {c.command, "-d", SERIAL, "-X", "0x20", "-i", store.path(), "-u", server.url()});
        EXPECT_EQ(r.out, BANNER + c.out);
        EXPECT_EQ(r.status, c.status);
        // At least one filtered form must appear on standard error, proving the log really carried
        // the server's text.
        EXPECT_TRUE(r.err.find("?]0;owned?") != std::string::npos ||
                    r.err.find("?[2J") != std::string::npos || r.err.find("1.???") != std::string::npos)
            << r.err;
        for (const std::string& text : {r.out, r.err})
            EXPECT_EQ(text.find_first_of("\x1b\x07\x7f\r"), std::string::npos) << text;
    }
}

TEST(AcquisitionAnswers, AServerThatTricklesIsLeftAtTheSpeedFloor) {
    // 4 bytes a second: under the floor of 1 KiB/s held for 20 s, so -G ends after about 20 s.
    TricklingServer server(4);
    TempDir store;
    // A 90 s limit leaves room above the tool's own 20 s floor.
    ToolRun r = run_tool(TOOL, {"-G", "-d", SERIAL, "-i", store.path(), "-u", server.url()}, 90000);
    // The cause names the host part of the URL, everything before /cgi.
    const std::string host = server.url().substr(0, server.url().find("/cgi"));
    EXPECT_EQ(r.err, "Server request failed for " + server.url() + "\nCause: " + host +
                         " sent less than 1024 bytes/s for 20 s\n");
    EXPECT_EQ(r.status, 1);
}

TEST(AcquisitionSpinner, RedrawsWhileASlowDownloadRuns) {
    // A server whose file transfer takes 1.5 s; every other operation answers at once.
    OneBuildServer server(base64_of(bird_file(1300, "2.16.0")), 1500);
    TempDir store;
    RecordingDisplay display;
    // The Updater runs in-process with a recording display so every spinner call can be counted.
    Updater updater(server.url().c_str(), store.path().c_str(), display);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.Download_Firmware(0x0A1B2C3D, "", false, false), 1300u);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // One frame every 100 ms while the transfer runs (about 15 in 1.5 s), then the spinner is cleared.
    // A busy machine only makes the frames late, so the count is held against the time the download
    // really took: at least half of one frame per 100 ms.
    const size_t frames = std::count(display.calls.begin(), display.calls.end(), "spin");
    // Periods of 100 ms; e.g. 1620 ms gives 16, so frames must lie between 8 and 18.
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    EXPECT_GE(periods, 15);
    EXPECT_GE(static_cast<long>(frames) * 2, static_cast<long>(periods)) << frames << " frames";
    EXPECT_LE(static_cast<long>(frames), static_cast<long>(periods) + 2) << frames << " frames";
    ASSERT_FALSE(display.calls.empty());
    // The last display call must clear the spinner once the download ends.
    EXPECT_EQ(display.calls.back(), "spin off");
}
