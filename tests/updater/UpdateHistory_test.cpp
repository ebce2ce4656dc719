// The store's history file: one JSON line per operation, appended whole, bounded by rotation.
#include "updater/UpdateHistory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"

namespace {

// Builds a record with fixed time, action, start build 1200, transport and duration; `ok` is true
// exactly when `error` is empty, so passing any error text makes a failed record.
HistoryEntry entry(uint32_t serial, uint32_t to, const std::string& error = "") {
    HistoryEntry e;
    e.time = "2026-12-13T08:00:00Z";
    e.action = "update";
    e.serial = serial;
    e.fromBuild = 1200;
    e.toBuild = to;
    e.transport = "USB";
    e.ok = error.empty();
    e.seconds = 5.25;
    e.error = error;
    return e;
}

// Splits the file on newlines. A file that cannot be opened gives an empty vector, because the
// first getline already fails.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(UpdateHistory, EachLineIsOneJsonRecordWithStableKeys) {
    // The error holds a newline and a quote, so it must be escaped for the record to stay one
    // parseable line. The serial 0x0A1B2C3D is expected as the eight uppercase hex digits
    // "0A1B2C3D", and ok=false is expected as result "failed".
    nlohmann::json j = nlohmann::json::parse(UpdateHistory::Line(entry(0x0A1B2C3D, 1300, "no reply\n\"x\"")));
    EXPECT_EQ(j["serial"], "0A1B2C3D");
    EXPECT_EQ(j["from_build"], 1200);
    EXPECT_EQ(j["to_build"], 1300);
    EXPECT_EQ(j["transport"], "USB");
    EXPECT_EQ(j["result"], "failed");
    EXPECT_EQ(j["duration_s"], 5.25);
    EXPECT_EQ(j["error"], "no reply\n\"x\"");
    // A build of 0 on either side and an empty error are expected to be written as JSON null, not
    // as 0 or "".
    HistoryEntry unknown = entry(1, 0);
    unknown.fromBuild = 0;
    j = nlohmann::json::parse(UpdateHistory::Line(unknown));
    EXPECT_TRUE(j["from_build"].is_null());
    EXPECT_TRUE(j["to_build"].is_null());
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["result"], "ok");
}

TEST(UpdateHistory, ReadsTheLastEntriesOfOneDeviceAcrossTheRotation) {
    TempDir store;
    const std::string path = store.path() + "/history.jsonl";
    const size_t bound = 2000;
    // Odd i goes to serial 0xA and even i to 0xB. Each append must leave the live file within the
    // 2000-byte bound, so over 40 records the older lines have to move to history.jsonl.1.
    for (uint32_t i = 1; i <= 40; ++i) {
        std::string problem;
        ASSERT_TRUE(UpdateHistory::Append(store.path(), entry(i % 2 ? 0xA : 0xB, i), &problem, bound))
            << problem;
        ASSERT_LE(std::filesystem::file_size(path), bound);
    }
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    // A line that is not JSON is added by hand at the end; Read is expected to skip it and still
    // return records.
    std::ofstream(path, std::ios::app) << "not json\n";
    std::vector<HistoryEntry> last = UpdateHistory::Read(store.path(), 0xA, 3);
    ASSERT_EQ(last.size(), 3u);
    // Device 0xA's last three records are i = 35, 37 and 39, returned oldest first.
    EXPECT_EQ(last[0].toBuild, 35u);
    EXPECT_EQ(last[2].toBuild, 39u);
    EXPECT_EQ(last[2].transport, "USB");
    EXPECT_TRUE(UpdateHistory::Read(store.path(), 0xC, 3).empty());

    // A store that cannot hold the file says where and why.
    std::string problem;
    // The directory does not exist, so Append fails and the problem text is expected to name the
    // full file path followed by the ENOENT message.
    EXPECT_FALSE(UpdateHistory::Append(store.path() + "/missing", entry(1, 1), &problem));
    EXPECT_NE(problem.find(store.path() + "/missing/history.jsonl: No such file or directory"),
              std::string::npos)
        << problem;
}

TEST(UpdateHistory, WritersInParallelLoseAndInterleaveNothing) {
    TempDir store;
    constexpr int kWriters = 4, kEach = 100;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Separate processes, not threads, so each append comes from its own open of the file.
        // Each 300-character error makes the records long enough that split or interleaved writes
        // would show.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i)
                ok = UpdateHistory::Append(store.path(),
                                           entry(uint32_t(w + 1), uint32_t(i + 1), std::string(300, 'e'))) &&
                     ok;
            // `_exit` keeps the child from running the test framework's and the C library's exit
            // handlers, which it inherited from the parent. Success is reported only through the
            // exit status.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // A failed append inside a child is visible only here, through its exit status.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> lines = lines_of(store.path() + "/history.jsonl");
    // 4 writers × 100 appends = 400 lines, each expected to parse as JSON on its own.
    ASSERT_EQ(lines.size(), size_t(kWriters * kEach));
    for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}
