// -U and -G -U through the built tool against helixport-sim (emulated USB, routed through a router
// module, and TCP/IP inside network namespaces) and helixport-update-server. Each update is followed
// by -D in the same simulator run, so the module's new build shows that flash holds a valid image.
//
// With root, every run happens inside a network namespace of its own, so that no fallback to UDP
// discovery could ever reach the machine's real interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/Updater.h"
#include "helixport_paths.h"
#include "tests/app/tool_runner.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/SimProcess.h"
#include "tests/support/UpdateServerPeers.h"

namespace {

using Lines = std::vector<std::string>;

const std::string SERIAL = "0A1B2C3D";
const std::string MODULE = "serial=0A1B2C3D,model=19,build=1200,version=2.15.3,usb=yes";
const std::string UPDATED = "    0A1B2C3D  02       00      Spindle 8      2.16.0 (1300)";
const std::string MARK = "=== discovery";
/// Settings the device held before the update: an update that fails leaves them byte for byte.
const std::string SETTINGS = "CREATED_TIME=Sun Dec  6 14:20:00 2026\nNOTE=kept\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tool() {
    return std::string(HELIXPORT_BIN_DIR) + "/helixport-updater";
}

size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

/// Lines of text that begin with prefix.
Lines lines_starting(const std::string& text, const std::string& prefix) {
    Lines found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

/// One update and the discovery after it.
struct Session {
    ToolRun run;
    std::string update;     ///< standard output of the update
    std::string discovery;  ///< standard output of -D afterwards
    std::string record;     ///< the simulator's record
};

class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
        if (geteuid() == 0) {
            lab_ = std::make_unique<NetnsLab>();
            if (!lab_->ok()) lab_.reset();
        }
        deviceDir_ = std::string(work_.path()) + "/store/updater/" + SERIAL;
        ASSERT_EQ(system(("mkdir -p " + deviceDir_).c_str()), 0);
        std::ofstream(deviceDir_ + "/.settings") << SETTINGS;
    }

    /// Runs fn inside the namespace (when there is one), so its child processes are there too.
    void inside(const std::function<void()>& fn) {
        if (lab_)
            ASSERT_TRUE(lab_->runIn(lab_->hostName(), fn));
        else
            fn();
    }

    /// A bird file for the simulator: build 1300, version 2.16.0, model 19 unless args say otherwise.
    std::string bird(const std::string& name, const Lines& args = {"--generic"}) {
        const std::string path = std::string(work_.path()) + "/" + name;
        Lines all = {"image", "-o", path, "--build", "1300", "--version", "2.16.0"};
        if (std::find(args.begin(), args.end(), "--model-code") == args.end())
            all.insert(all.end(), {"--model-code", "19"});
        all.insert(all.end(), args.begin(), args.end());
        ToolRun made = run_tool("helixport-bird", all);
        EXPECT_EQ(made.status, 0) << made.err;
        return path;
    }

    /// Runs the tool with args (and the store) inside `helixport-sim --usb` with the modules, then -D
    /// with discoveryArgs in the same simulator run.
    Session on_usb(const Lines& modules, const Lines& args, const Lines& discoveryArgs = {"-D", "-t", "USB"},
                   const std::string& wrapper = "") {
        const std::string recordPath = std::string(work_.path()) + "/record.jsonl";
        unlink(recordPath.c_str());
        std::string update = shell_word(tool()) + " -i " + shell_word(std::string(work_.path()) + "/store");
        for (const std::string& a : args) update += " " + shell_word(a);
        std::string discover = shell_word(tool()) + " -i " + shell_word(std::string(work_.path()) + "/store");
        for (const std::string& a : discoveryArgs) discover += " " + shell_word(a);
        if (!wrapper.empty()) update = wrapper + " " + shell_word(update) + " /dev/null";
        const std::string script = update + "; s=$?; echo '" + MARK + "'; " + discover + "; exit $s";
        Lines simArgs = {"--record", recordPath};
        simArgs.insert(simArgs.end(), modules.begin(), modules.end());
        simArgs.insert(simArgs.end(), {"--usb", "--", "/bin/sh", "-c", script});
        Session s;
        inside([&] { s.run = run_tool("helixport-sim", simArgs, 120000); });
        const size_t mark = s.run.out.find(MARK);
        s.update = s.run.out.substr(0, mark);
        if (mark != std::string::npos) s.discovery = s.run.out.substr(mark);
        s.record = read_file(recordPath);
        return s;
    }

    /// helixport-update-server (in the namespace when there is one) offering build 1300 for the
    /// module from repo; it signs device tokens.
    std::unique_ptr<UpdateServerProcess> serve_build_1300(const TempDir& repo) {
        const std::string dir = std::string(repo.path()) + "/devices/" + SERIAL;
        EXPECT_EQ(system(("mkdir -p " + dir + " && cp " + shell_word(bird("1300.bird")) + " " + dir).c_str()),
                  0);
        std::unique_ptr<UpdateServerProcess> server;
        inside([&] {
            server = std::make_unique<UpdateServerProcess>(Lines{"--repo", repo.path()},
                                                           Lines{"HELIXPORT_JWT_KEY=test-key"});
        });
        return server;
    }

    std::string settings() { return read_file(deviceDir_ + "/.settings"); }

    /// The update succeeded: the module runs the new build and the settings record the transfer.
    void expect_updated(const Session& s, const std::string& transferred) {
        EXPECT_EQ(s.run.status, 0) << s.run.out << s.run.err;
        EXPECT_EQ(lines_starting(s.update, "Update time: ").size(), 1u) << s.update;
        EXPECT_NE(s.discovery.find(UPDATED), std::string::npos) << s.discovery;
        const std::string now = settings();
        EXPECT_NE(now.find("LATEST_TRANSFER=" + transferred + "\n"), std::string::npos) << now;
        EXPECT_EQ(lines_starting(now, "LAST_TRANSFER_DATE=").size(), 1u) << now;
        EXPECT_NE(now.find("NOTE=kept\n"), std::string::npos) << now;
    }

    /// The update failed with one line that names the module and the step, and left everything as it was.
    void expect_failed(const Session& s, const std::string& step) {
        EXPECT_EQ(s.run.status, 1) << s.run.out << s.run.err;
        const Lines failures = lines_starting(s.run.err, "Update of module " + SERIAL + " failed while ");
        ASSERT_EQ(failures.size(), 1u) << s.run.err;
        EXPECT_EQ(failures[0].rfind("Update of module " + SERIAL + " failed while " + step + ": ", 0), 0u)
            << failures[0];
        EXPECT_EQ(settings(), SETTINGS);
        EXPECT_EQ(s.discovery.find(UPDATED), std::string::npos) << s.discovery;
    }

    TempDir work_;
    std::string deviceDir_;
    std::unique_ptr<NetnsLab> lab_;
};

TEST_F(UpdateTest, UpdatesOverUsbFromAFileAndFromTheStore) {
    const std::string file = bird("1300.bird");
    // The generic image is patched with the module's serial number: the module comes back as itself.
    Session s = on_usb({"--module", MODULE}, {"-U", "-d", SERIAL, "-f", file, "-X", "0x100"});
    expect_updated(s, file);
    // LOAD gets no reply: the module is found again after it re-enumerated in its loader.
    EXPECT_NE(
        s.run.err.find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\nNETWORK: Reconnected to device\n"),
        std::string::npos)
        << s.run.err;
    // The module re-enumerated after LOAD and after REBOOT; nothing of the bars reached a file.
    EXPECT_EQ(count_of(s.record, R"("event":"restart","detail":"load")"), 1u);
    EXPECT_EQ(count_of(s.record, R"("event":"restart","detail":"reboot")"), 1u);
    EXPECT_EQ(s.update.find('\r'), std::string::npos);
    EXPECT_EQ(s.update.find("Verifying Update"), std::string::npos);
    // Off a terminal the transfers write a line per tenth instead, and the run ends in its summary.
    EXPECT_EQ(lines_starting(s.update, "Loader: 100% (").size(), 1u) << s.update;
    EXPECT_EQ(lines_starting(s.update, "Firmware: 100% (").size(), 1u) << s.update;
    EXPECT_GE(lines_starting(s.update, "Firmware: ").size(), 5u) << s.update;
    const Lines summary =
        lines_starting(s.update, "Updated module 0A1B2C3D from build 1200 to build 1300 in ");
    ASSERT_EQ(summary.size(), 1u) << s.update;
    EXPECT_NE(summary[0].find(" bytes/s)"), std::string::npos) << summary[0];

    // -b: the build's file from the device's store folder.
    ASSERT_EQ(system(("cp " + file + " " + deviceDir_ + "/1300.bird").c_str()), 0);
    std::ofstream(deviceDir_ + "/.settings") << SETTINGS;
    expect_updated(on_usb({"--module", MODULE}, {"-U", "-d", SERIAL, "-b", "1300"}), "1300.bird");
}

TEST_F(UpdateTest, DownloadsThenUpdatesToExactlyThatBuild) {
    TempDir repo;
    std::unique_ptr<UpdateServerProcess> server = serve_build_1300(repo);
    ASSERT_FALSE(server->url().empty());
    Session s = on_usb({"--module", MODULE}, {"-u", server->url(), "-G", "-U", "-d", SERIAL});
    expect_updated(s, "1300.bird");
    EXPECT_NE(s.update.find("Updating firmware with build: 1300"), std::string::npos) << s.update;

    // The history holds the download and the update; -L shows them under the device's list.
    const std::string history = read_file(std::string(work_.path()) + "/store/updater/history.jsonl");
    EXPECT_EQ(count_of(history, "\n"), 2u) << history;
    EXPECT_NE(history.find(R"("action":"download","serial":"0A1B2C3D","from_build":null,"to_build":1300,)"
                           R"("transport":"http","result":"ok",)"),
              std::string::npos)
        << history;
    EXPECT_NE(history.find(R"("action":"update","serial":"0A1B2C3D","from_build":1200,"to_build":1300,)"
                           R"("transport":"USB","result":"ok",)"),
              std::string::npos)
        << history;
    ToolRun list =
        run_tool("helixport-updater", {"-i", std::string(work_.path()) + "/store", "-L", "-d", SERIAL});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("History of device [0A1B2C3D] (last 2):\n"), std::string::npos) << list.out;
    EXPECT_EQ(lines_starting(list.out, "  ").size(), 2u) << list.out;
    EXPECT_NE(list.out.find("  update    1200 -> 1300  USB  ok  "), std::string::npos) << list.out;
}

TEST_F(UpdateTest, EveryCommandWritesOneJsonDocumentForScripts) {
    TempDir repo;
    std::unique_ptr<UpdateServerProcess> server = serve_build_1300(repo);
    ASSERT_FALSE(server->url().empty());
    const std::string store = std::string(work_.path()) + "/store";

    // Standard output is the document alone; the banner and every other line are on standard error.
    auto parsed = [](const std::string& out, int status) {
        nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << out;
        if (!doc.is_object()) return doc;
        EXPECT_EQ(doc["exit_status"], status) << out;
        EXPECT_EQ(doc["ok"], status == 0) << out;
        EXPECT_TRUE(doc["errors"].is_array()) << out;
        return doc;
    };
    Session s = on_usb({"--module", MODULE}, {"--json", "-u", server->url(), "-G", "-U", "-d", SERIAL},
                       {"-D", "-t", "USB", "--json"});
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_NE(s.run.err.find("Updater (Version: "), std::string::npos);
    nlohmann::json doc = parsed(s.update, 0);
    EXPECT_EQ(doc["download"]["build"], 1300);
    EXPECT_EQ(doc["download"]["path"], store + "/updater/" + SERIAL + "/1300.bird");
    EXPECT_GT(doc["download"]["bytes"].get<int>(), 0);
    EXPECT_EQ(doc["update"]["from_build"], 1200);
    EXPECT_EQ(doc["update"]["to_build"], 1300);
    EXPECT_EQ(doc["update"]["transport"], "USB");
    EXPECT_EQ(doc["update"]["ok"], true);
    doc = parsed(s.discovery.substr(MARK.size() + 1), 0);
    ASSERT_EQ(doc["devices"].size(), 1u) << s.discovery;
    EXPECT_EQ(doc["devices"][0]["serial"], SERIAL);
    EXPECT_EQ(doc["devices"][0]["build"], 1300);
    EXPECT_EQ(doc["devices"][0]["version"], "2.16.0");

    struct Case {
        Lines args;
        int status;
        const char* key;
    } cases[] = {
        {{"-B", "-d", SERIAL}, 0, "builds"},
        {{"-L", "-d", SERIAL}, 0, "history"},
        {{"-J", "-d", SERIAL}, 0, "jwt"},
        {{"-B", "-d", "0BADF00D"}, 1, "builds"},
        {{"-N", "-s", "/dev/null"}, 1, "fingerprint"},
        {{"-U", "-d", SERIAL, "-b"}, 1, "errors"},
    };
    for (const Case& c : cases) {
        Lines args = {"--json", "-i", store, "-u", server->url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r;
        inside([&] { r = run_tool("helixport-updater", args); });
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        doc = parsed(r.out, c.status);
        EXPECT_TRUE(doc.contains(c.key)) << r.out;
    }
    Lines listArgs = {"--json", "-i", store, "-L", "-d", SERIAL};
    doc = parsed(run_tool("helixport-updater", listArgs).out, 0);
    EXPECT_EQ(doc["builds"][0]["build"], "1300");
    EXPECT_EQ(doc["builds"][0]["version"], "2.16.0");
    ASSERT_GE(doc["history"].size(), 2u);
    EXPECT_EQ(doc["history"].back()["action"], "update");
}

TEST_F(UpdateTest, ACommandLineWithADroppedWordUpdatesNothing) {
    TempDir repo;
    std::unique_ptr<UpdateServerProcess> server = serve_build_1300(repo);
    ASSERT_FALSE(server->url().empty());
    // A -b without its value: the update (with or without a download first) is refused before the
    // server or the module is asked anything; a download alone goes on, with the warning.
    for (const Lines& args : {Lines{"-U", "-d", SERIAL, "-b"}, Lines{"-G", "-U", "-d", SERIAL, "-b"},
                              Lines{"-U", "-d", SERIAL, "-b", "-f", bird("1300.bird")}}) {
        Lines all = {"-u", server->url()};
        all.insert(all.end(), args.begin(), args.end());
        Session s = on_usb({"--module", MODULE}, all);
        EXPECT_EQ(s.run.status, 1) << s.run.out << s.run.err;
        EXPECT_NE(
            s.run.err.find("ignoring '-b': it needs a value\nUpdate refused: 1 word of the command line "
                           "was ignored (named above); correct the command line and run again\n"),
            std::string::npos)
            << s.run.err;
        EXPECT_EQ(s.discovery.find(UPDATED), std::string::npos) << s.discovery;
        EXPECT_EQ(count_of(s.record, R"("event":"restart")"), 0u);
        EXPECT_EQ(settings(), SETTINGS);
    }
    EXPECT_EQ(server->Log().find("op=bird"), std::string::npos) << server->Log();
    EXPECT_EQ(access((deviceDir_ + "/1300.bird").c_str(), F_OK), -1);

    ToolRun download;
    inside([&] {
        download = run_tool("helixport-updater", {"-i", std::string(work_.path()) + "/store", "-u",
                                                  server->url(), "-G", "-d", SERIAL, "-b"});
    });
    EXPECT_EQ(download.status, 0) << download.err;
    EXPECT_NE(download.err.find("ignoring '-b': it needs a value\n"), std::string::npos) << download.err;
    EXPECT_EQ(access((deviceDir_ + "/1300.bird").c_str(), F_OK), 0);
}

TEST_F(UpdateTest, AFileForAnotherModuleIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        Lines birdArgs;
    } cases[] = {
        {"another model", {"--generic", "--model-code", "17"}},
        {"made for another serial number", {"--serial", "0BADBEEF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = bird("other.bird", c.birdArgs);
        Session s = on_usb({"--module", MODULE}, {"-U", "-d", SERIAL, "-f", file});
        expect_failed(s, "checking the bird file");
        EXPECT_NE(s.run.err.find("Birdfile failed validation"), std::string::npos) << s.run.err;
        EXPECT_EQ(count_of(s.record, R"("dir":"in","address":2,"payload":"5F)"), 0u);
    }
    // -OVERRIDE writes the other model's image all the same.
    const std::string other = bird("other.bird", {"--generic", "--model-code", "17"});
    Session s = on_usb({"--module", MODULE}, {"-U", "-d", SERIAL, "-f", other, "-OVERRIDE"});
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_NE(s.discovery.find("    0A1B2C3D  02       00      Weaver IO      2.16.0 (1300)"),
              std::string::npos)
        << s.discovery;
}

TEST_F(UpdateTest, ALoaderWithABlockMissingIsNotStarted) {
    // Two loader blocks; the first one's first DATA goes unanswered, the second one goes over.
    const std::string dir = work_.path();
    for (const char* part : {"l1.bin", "l2.bin", "fw.bin"})
        std::ofstream(dir + "/" + part) << std::string(100, 'x');
    const std::string file = dir + "/two.bird";
    ToolRun made = run_tool("helixport-bird",
                            {"build", "-o", file, "--loader", "0x10000000:" + dir + "/l1.bin", "--loader",
                             "0x10000100:" + dir + "/l2.bin", "--firmware", "0:" + dir + "/fw.bin", "--build",
                             "1300", "--version", "2.16.0", "--serial", SERIAL, "--model", "Spindle 8"});
    ASSERT_EQ(made.status, 0) << made.err;
    Session s = on_usb({"--module", MODULE + ",fault=drop-reply:data:1"}, {"-U", "-d", SERIAL, "-f", file});
    expect_failed(s, "transferring the loader");
    EXPECT_NE(s.update.find("Transferring loader block 1 of 2"), std::string::npos) << s.update;
    EXPECT_EQ(count_of(s.record, R"("event":"restart","detail":"load")"), 0u);
}

TEST_F(UpdateTest, UpdatesAModuleOnARoutersBus) {
    const std::string file = bird("1300.bird");
    // -t USB for discovery: a router missing from the bus must never lead to UDP discovery.
    Session s =
        on_usb({"--module", "serial=0000A000,model=0x17,address=6,usb=yes", "--bus-module",
                "serial=" + SERIAL + ",model=19,address=4,build=1200,version=2.15.3"},
               {"-U", "-d", SERIAL, "-r", "0000A000", "-f", file}, {"-D", "-t", "USB", "-r", "0000A000"});
    EXPECT_EQ(s.run.status, 0) << s.run.out << s.run.err;
    EXPECT_NE(s.discovery.find("    0A1B2C3D  04       06      Spindle 8      2.16.0 (1300)"),
              std::string::npos)
        << s.discovery;
    EXPECT_NE(settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos);
}

TEST_F(UpdateTest, SettingsThatCannotBeWrittenFailTheUpdateWithOneLine) {
    const std::string file = bird("1300.bird");
    // The tool may write no byte to any file (a full disk); a write past the limit fails with EFBIG.
    Session s = on_usb({"--module", MODULE}, {"-U", "-d", SERIAL, "-f", file}, {"-D", "-t", "USB"},
                       "/bin/sh -c 'trap \"\" XFSZ; ulimit -f 0; eval \"$0\"'");
    EXPECT_EQ(s.run.status, 1) << s.run.out << s.run.err;
    // The module runs the new build; the store says nothing of it and is left as it was.
    EXPECT_NE(s.discovery.find(UPDATED), std::string::npos) << s.discovery;
    EXPECT_EQ(lines_starting(s.run.err, "Module " + SERIAL +
                                            " was updated, but its settings could not be recorded: "
                                            "cannot write " +
                                            deviceDir_ +
                                            "/.settings (File too large). Check that the "
                                            "store folder is writable and has room.")
                  .size(),
              1u)
        << s.run.err;
    EXPECT_EQ(settings(), SETTINGS);
    // No temporary file is left beside it.
    Lines names;
    for (const auto& entry : std::filesystem::directory_iterator(deviceDir_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, Lines{".settings"});
}

TEST_F(UpdateTest, AModuleTheUserMayNotOpenGetsTheUdevRulesHint) {
    if (!lab_) GTEST_SKIP() << "needs root, to run the tool as user nobody inside a network namespace";
    // The user's store and bird file, which nobody may read and write.
    TempDir userStore;
    ASSERT_EQ(chmod(userStore.path().c_str(), 0777), 0);
    const std::string file = std::string(userStore.path()) + "/1300.bird";
    ASSERT_EQ(system(("cp " + shell_word(bird("1300.bird")) + " " + shell_word(file)).c_str()), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const std::string hint =
        "Cannot open Helixport USB device 001/002 (model 0x17): permission denied. The udev rules "
        "in " HELIXPORT_UDEV_RULES_FILE
        " give access (install them if missing), then run as root: udevadm control --reload-rules && udevadm "
        "trigger";
    const std::string router = "serial=0000A000,model=0x17,address=6,usb=yes";
    const std::string onBus = "serial=" + SERIAL + ",model=19,address=4,build=1200,version=2.15.3";
    struct Case {
        const char* name;
        bool nodeOpenToAll;
        Lines modules;
        Lines toolArgs;
        int status;
        bool hinted;
    } cases[] = {
        {"direct", false, {"--module", "serial=" + SERIAL + ",model=0x17,usb=yes"}, {}, 1, true},
        {"through a router", false, {"--module", router, "--bus-module", onBus}, {"-r", "0000A000"}, 1, true},
        // the same user reaches a module whose node it may open: updated, no hint
        {"router node open to all",
         true,
         {"--module", router, "--bus-module", onBus},
         {"-r", "0000A000"},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The testbed is root's; its root and sockets are opened to other users, its device node stays
        // root's 0644 (as a module's node is without the udev rules) unless the case opens it.
        std::string update = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                             shell_word(tool()) + " -i " + shell_word(userStore.path()) + " -U -d " + SERIAL +
                             " -f " + shell_word(file);
        for (const std::string& a : c.toolArgs) update += " " + shell_word(a);
        const std::string script =
            std::string(c.nodeOpenToAll ? "chmod 666 \"$UMOCKDEV_DIR\"/dev/bus/usb/001/002 && " : "") +
            "chmod 777 \"$UMOCKDEV_DIR\" && find \"$UMOCKDEV_DIR\" -type s -exec chmod a+w {} + && " + update;
        Lines simArgs = c.modules;
        simArgs.insert(simArgs.end(), {"--usb", "--", "/bin/sh", "-c", script});
        ToolRun run;
        inside([&] { run = run_tool("helixport-sim", simArgs, 120000); });
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const Lines hints = lines_starting(run.err, "Cannot open ");
        EXPECT_EQ(hints, c.hinted ? Lines{hint} : Lines{}) << run.err;
        if (c.status != 0) {
            EXPECT_EQ(lines_starting(run.err, "Update of module " + SERIAL + " failed while ").size(), 1u)
                << run.err;
        }
    }
}

TEST_F(UpdateTest, ProgressBarsAndSpinnerOnATerminal) {
    const std::string file = bird("1300.bird");
    Session s =
        on_usb({"--module", MODULE}, {"-U", "-d", SERIAL, "-f", file}, {"-D", "-t", "USB"}, "script -qfec");
    EXPECT_EQ(s.run.status, 0) << s.run.out << s.run.err;
    EXPECT_NE(s.update.find(" bytes) [====="), std::string::npos) << s.update;
    EXPECT_NE(s.update.find("(100% )"), std::string::npos) << s.update;
    EXPECT_NE(s.update.find(" (Firmware 0/"), std::string::npos) << s.update;
    EXPECT_EQ(s.update.find("Firmware: 100% ("), std::string::npos) << s.update;
    EXPECT_NE(s.update.find("(Verifying Update)"), std::string::npos) << s.update;
}

TEST_F(UpdateTest, UpdatesOverTcpWhereTheModuleComesBackOnANewPort) {
    if (!lab_) GTEST_SKIP() << "no network lab (needs root)";
    const std::string file = bird("1300.bird");
    const std::string address = lab_->address(2);
    std::unique_ptr<linktest::SimProcess> sim;
    ASSERT_TRUE(lab_->runIn(lab_->labName(), [&] {
        sim = std::make_unique<linktest::SimProcess>(Lines{
            "--discovery", "--module",
            "serial=0A1B2C3D,model=19,build=1200,version=2.15.3,tcp-new-port=yes,tcp=" + address + ":0"});
    }));
    ASSERT_TRUE(sim->ready()) << sim->output();
    const uint16_t firstPort = sim->port(0x0A1B2C3D);
    ToolRun update, discovery;
    bool oldPortOpen = true;
    ASSERT_TRUE(lab_->runIn(lab_->hostName(), [&] {
        const std::string store = std::string(work_.path()) + "/store";
        update = run_tool("helixport-updater", {"-i", store, "-U", "-d", SERIAL, "-f", file}, 120000);
        discovery = run_tool("helixport-updater", {"-i", store, "-D", "-t", "TCP"});
        const int fd = connectTcp(address, firstPort);
        oldPortOpen = fd >= 0;
        if (fd >= 0) close(fd);
    }));
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_NE(
        discovery.out.find("    0A1B2C3D  02       00      Spindle 8      2.16.0 (1300) [" + address + "]"),
        std::string::npos)
        << discovery.out;
    EXPECT_FALSE(oldPortOpen) << "the module still listens on its first port";
    EXPECT_NE(settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos);
}

TEST(LoadBird, StopsWhenTheStoreCannotBeCreated) {
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1/cgi/u", "/dev/null/updater", display);
    try {
        updater.load_bird("Updating", "", 0x0A1B2C3D, 1300, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot create the updater store in /dev/null/updater");
    }
}

/// One simulator fault during an update, and whether the protocol recovers from it.
struct FaultCase {
    const char* fault;
    const char* failingStep;  ///< null: the update completes
    const char* evidence;     ///< what the simulator's record shows when the fault struck
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.fault;
}

constexpr const char* FAULT = R"("event":"fault")";
constexpr const char* GONE = R"("event":"gone")";

class UpdateUnderFault : public UpdateTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpdateUnderFault, CompletesOrEndsInOneClearLine) {
    const FaultCase& c = GetParam();
    const std::string file = bird("1300.bird");
    Session s = on_usb({"--module", MODULE + ",fault=" + c.fault}, {"-U", "-d", SERIAL, "-f", file});
    if (c.failingStep == nullptr)
        expect_updated(s, file);
    else
        expect_failed(s, c.failingStep);
    EXPECT_NE(s.record.find(c.evidence), std::string::npos) << "the fault did not strike";
}

// The loader is 1024 bytes (40 DATA packets and one SUM, about 45 frames from the module); the firmware
// block 4416 bytes in 18 chunks of 256. Counts past the loader hit the firmware.
INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateUnderFault,
    ::testing::Values(
        FaultCase{"drop-reply:data:45", nullptr, FAULT}, FaultCase{"drop-reply:sum:3", nullptr, FAULT},
        FaultCase{"drop-reply:write:2", nullptr, FAULT}, FaultCase{"short-data:45", nullptr, FAULT},
        FaultCase{"bad-sum:2", nullptr, FAULT}, FaultCase{"drop-link:30", nullptr, FAULT},
        FaultCase{"load-reply:200", nullptr, R"("dir":"out","address":2,"payload":"5F0200")"},
        FaultCase{"corrupt:100", nullptr, FAULT}, FaultCase{"insert:100", nullptr, FAULT},
        FaultCase{"latency:30", nullptr, R"("detail":"reboot")"},
        // PREPARE is not repeated: a lost answer ends the update.
        FaultCase{"drop-reply:prepare:2", "transferring the firmware", FAULT},
        FaultCase{"refuse-prepare", "transferring the loader", FAULT},
        FaultCase{"no-return-load", "transferring the loader", GONE},
        FaultCase{"no-return-reboot", "verifying the update", GONE}, FaultCase{"busy", "connecting", ""}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name;
        for (const char* p = info.param.fault; *p; ++p)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
