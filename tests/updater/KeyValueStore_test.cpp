/*
 * Tests KeyValueStore, a key=value settings file held in memory: how lines are parsed on load, how
 * the typed getters convert, clamp and sometimes enter absent keys, when the store counts as
 * modified, and what Save writes. Save stamps an update time and clears the modified flag on
 * success. The failure tests use a file-size limit, a missing directory and a read-only directory
 * to show that the old file stays whole, no extra file is left and the store stays modified.
 * TimeText is checked under a fixed UTC zone, including seconds past the 32-bit range.
 */
#include "updater/KeyValueStore.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "report/Log.h"
#include "tests/updater/store_support.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Matches the fixed 24-character ctime layout by its separator positions only, without checking
// the words or digits.
bool IsTimeText(const std::string& text) {
    // "Wed Jun 30 21:49:08 1993"
    return text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[13] == ':' &&
           text[16] == ':' && text[19] == ' ';
}

}  // namespace

TEST(KeyValueStore, LoadsLinesAsTheFileFormatSays) {
    struct Case {
        const char* name;
        std::string text;
        Entries entries;
    };
    const Case cases[] = {
        {"blanks, comment, = in value",
         "# comment=1\n  KEY1 =  value one  \nK=a=b\n",
         {{"KEY1", "value one"}, {"K", "a=b"}}},
        {"short lines, empty value", "x\n\nE=\nAB\n", {{"E", ""}}},
        {"later line wins, CRLF", "A=1\r\nA=2\r\n", {{"A", "2"}}},
        {"# after blanks is a key", "  #K=v\n", {{"#K", "v"}}},
        {"bare word and empty key skipped", "word\n=v\nOK=1", {{"OK", "1"}}},
        {"too long a line ends reading", "A=1\nB=" + std::string(2045, 'x') + "\nC=3\n", {{"A", "1"}}},
        {"longest line that fits",
         "B=" + std::string(2044, 'x') + "\nC=3\n",
         {{"B", std::string(2044, 'x')}, {"C", "3"}}},
    };
    // A # starts a comment only in the first column, keys and values are trimmed, the first =
    // splits, lines with no = or an empty key are skipped, and the last line needs no newline.
    // "B=" plus 2044 x is 2046 characters and, with its newline, is still read; one character more
    // stops reading there, so C=3 after it is lost.
    for (const Case& c : cases) {
        TempDir dir;
        WriteText(dir / "s", c.text);
        KeyValueStore store((dir / "s").c_str());
        EXPECT_EQ(store.Entries(), c.entries) << c.name;
        // Loading alone never marks the store modified.
        EXPECT_FALSE(store.Modified()) << c.name;
        EXPECT_EQ(store.Filename(), dir / "s");
    }
}

TEST(KeyValueStore, GettersConvertAndEnterAbsentKeys) {
    TempDir dir;
    WriteText(dir / "s", "I=42\nE=\nH=0xFFFFFFFF\nHUGE=0x100000005\nB=0\nD=2.5\n");
    KeyValueStore store((dir / "s").c_str());
    EXPECT_EQ(store.GetInt("I", 7), 42);
    // An empty value falls back to the default just as an absent key does; HUGE, wider than 32
    // bits, is clamped below.
    EXPECT_EQ(store.GetInt("E", 7), 7);
    EXPECT_EQ(store.GetHex("H", 0), 0xFFFFFFFFu);
    EXPECT_EQ(store.GetHex("HUGE", 0), 0xFFFFFFFFu);  // clamps alike with a 32- or 64-bit long
    EXPECT_FALSE(store.GetBOOL("B", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 2.5);
    // GetString with a null default answers "" without entering the key, so operator[] still gives
    // nullptr; GetInt on an absent key below does enter it with an empty value, yet neither marks
    // the store modified.
    EXPECT_EQ(store.GetString("NONE", nullptr), "");
    EXPECT_EQ(store["NONE"], nullptr);
    EXPECT_EQ(store.GetString("E", "dflt"), "");
    EXPECT_EQ(store.Entries().count("NONE"), 0u);
    EXPECT_EQ(store.GetInt("ABSENT", 7), 7);
    EXPECT_STREQ(store["ABSENT"], "");
    EXPECT_FALSE(store.Modified());

    store.AddHex("X", 255);
    // AddHex writes 0x and eight uppercase hex digits, so 255 reads back as 0x000000FF.
    EXPECT_STREQ(store["X"], "0x000000FF");
    EXPECT_EQ(store.GetHex("X", 0), 255u);
    store.Add("BIG", "99999999999");
    // 99999999999 is beyond int range, so GetInt clamps it to INT32_MAX.
    EXPECT_EQ(store.GetInt("BIG", 0), INT32_MAX);
    store.Add("F", 1.5);
    // A double is written with six decimals.
    EXPECT_STREQ(store["F"], "1.500000");
}

TEST(KeyValueStore, ModifiedOnlyWhenAValueChangesAndSaveStampsIt) {
    TempDir dir;
    WriteText(dir / "s", "N=5\n");
    KeyValueStore store((dir / "s").c_str());
    // Adding the value already present leaves the store unmodified, and saving an unmodified store
    // rewrites the same text without an update time.
    store.Add("N", 5);
    EXPECT_FALSE(store.Modified());
    EXPECT_TRUE(store.Save(nullptr));
    EXPECT_EQ(ReadText(dir / "s"), "N=5\n");  // rewritten unchanged, no UPDATED_TIME

    // ASKED is entered empty by GetInt and is saved along with the changed N, so the reread store
    // still holds it.
    store.GetInt("ASKED", 0);
    store.Add("N", 6);
    EXPECT_TRUE(store.Modified());
    EXPECT_TRUE(store.Save(nullptr));
    EXPECT_FALSE(store.Modified());
    KeyValueStore reread((dir / "s").c_str());
    EXPECT_STREQ(reread["N"], "6");
    EXPECT_STREQ(reread["ASKED"], "");
    EXPECT_TRUE(IsTimeText(reread.GetString(KeyValueStore::KEY_UPDATED_TIME, nullptr)));

    KeyValueStore empty;
    // Merging an empty store succeeds without change; merging a non-empty one marks the store
    // modified, and so does Clear on a copy.
    EXPECT_TRUE(empty.Add(KeyValueStore()));
    EXPECT_FALSE(empty.Modified());
    EXPECT_TRUE(empty.Add(reread));
    EXPECT_TRUE(empty.Modified());
    KeyValueStore cleared(reread);
    cleared.Clear();
    EXPECT_TRUE(cleared.Modified());
    EXPECT_TRUE(cleared.Entries().empty());
}

TEST(KeyValueStore, MissingFileIsCreatedWithBothTimeKeys) {
    TempDir dir;
    LogCapture log(DEBUG_Attributes);
    // Opening a missing file logs errno 2 and writes a new file at once holding only the created
    // and updated times, both with the same text.
    KeyValueStore store((dir / ".settings").c_str());
    EXPECT_EQ(log.Text(),
              "Attibutes: Error - cannot open attributes file: '" + (dir / ".settings") + "' (2)\n");
    KeyValueStore reread((dir / ".settings").c_str());
    EXPECT_EQ(reread.Entries().size(), 2u);
    std::string created = reread.GetString(KeyValueStore::KEY_CREATED_TIME, nullptr);
    EXPECT_TRUE(IsTimeText(created)) << created;
    EXPECT_EQ(reread.GetString(KeyValueStore::KEY_UPDATED_TIME, nullptr), created);
    // No temporary or backup file is left beside the new one.
    EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{".settings"});
}

TEST(KeyValueStore, TimeTextIsLocalCtimeTextAlsoPast2038) {
    const char* oldTz = getenv("TZ");
    const std::string saved = oldTz != nullptr ? oldTz : "";
    // TimeText uses local time, so TZ is pinned to UTC here and the caller's zone is restored
    // after the loop.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::pair<int64_t, const char*> cases[] = {
        {0, "Thu Jan  1 00:00:00 1970"},
        {INT32_MAX, "Tue Jan 19 03:14:07 2038"},
        {int64_t{INT32_MAX} + 1, "Tue Jan 19 03:14:08 2038"},  // wraps to 1901 in a 32-bit time_t
        {4102444800, "Fri Jan  1 00:00:00 2100"},
    };
    // Seconds are 64-bit, so INT32_MAX + 1 must still give 2038 and 4102444800 must land in 2100.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(KeyValueStore::TimeText(seconds), text) << seconds;
    if (oldTz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(KeyValueStore, LoadingMergesAndTheLaterFileWins) {
    TempDir dir;
    WriteText(dir / "a", "A=1\nB=2\n");
    WriteText(dir / "b", "B=3\nC=4\n");
    KeyValueStore store((dir / "a").c_str());
    // Reloading the same file changes nothing; a second file adds its new keys and overrides B
    // with its later value.
    store.Load((dir / "a").c_str());
    EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}, {"B", "2"}}));
    store.Load((dir / "b").c_str());
    EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
}

TEST(KeyValueStore, AFailedSaveLeavesTheOldFileWholeAndTheStoreModified) {
    TempDir dir;
    WriteText(dir / ".settings", "OLD=1\n");
    KeyValueStore store((dir / ".settings").c_str());
    store.Add("BIG", std::string(8192, 'v').c_str());
    {
        // The 1024-byte file-size limit makes writing the 8192-byte value fail with EFBIG while it
        // is in scope.
        FileSizeLimit full_disk(1024);
        LogCapture log(DEBUG_Attributes);
        EXPECT_FALSE(store.Save(nullptr));
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(log.Text().rfind("Attibutes: Error - cannot open attributes file for writting: '" +
                                       (dir / ".settings") + "'",
                                   0),
                  0u);
    }
    // After the failed save the store is still modified, the old file keeps its text and no
    // partial file remains.
    EXPECT_TRUE(store.Modified());
    EXPECT_EQ(ReadText(dir / ".settings"), "OLD=1\n");
    EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{".settings"});

    LogCapture log(DEBUG_Attributes);
    // Saving to a path whose directory does not exist fails with ENOENT and logs the same open
    // error.
    EXPECT_FALSE(store.Save((dir.path() + "/missing-dir/s").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(log.Text().find("cannot open attributes file for writting"), std::string::npos);
}

TEST(KeyValueStore, ASaveIntoADirectoryTheUserMayNotWriteFails) {
    TempDir dir;
    WriteText(dir / ".settings", "OLD=1\n");
    // Mode 0555 removes write permission from the directory while leaving the file readable.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    // Root writes anywhere: the save runs in a child process as user nobody then.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid must come before setuid, since a process that has given up root can no longer
        // change its group; exit code 3 reports either failure.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        KeyValueStore store((dir / ".settings").c_str());
        store.Add("NEW", 2);
        if (store.Save(nullptr)) _exit(1);
        // Exits 0 only when the save failed with EACCES and left the store modified.
        _exit(errno == EACCES && store.Modified() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (1: saved, 2: other errno or store not modified, 3: no user nobody)";
    // Write permission is restored before the checks so the temporary directory can be removed;
    // the file keeps its old text and nothing else appears beside it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(ReadText(dir / ".settings"), "OLD=1\n");
    EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{".settings"});
}
