/*
 * Tests vDirectory's path helpers and directory calls. It covers joining and building paths into
 * caller buffers with their error codes, creating nested directories, listing entries through a
 * callback and reading the home directory. Filesystem tests work inside a TempDir path.
 */
#include "common/vDirectory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/TempDir.h"

namespace {

// A typed null pointer ends each variadic argument list, so the terminator is passed as a pointer
// rather than as an integer 0.
const char* const kEnd = nullptr;

}  // namespace

TEST(vDirectory, BuildPathAddsASeparatorOnlyWhereNeitherSideHasOne) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // A separator is added only when a lacks a trailing slash and b lacks a leading one; two
    // existing slashes are both kept, as in "a//b".
    for (const Case& c :
         {Case{"a/", "b", "a/b"}, Case{"a", "/b", "a/b"}, Case{"a/", "/b", "a//b"}, Case{"a", "b", "a/b"}}) {
        char buffer[64];
        ASSERT_EQ(vDirectory_JoinPath(buffer, sizeof buffer, c.a, c.b), vErrNone);
        EXPECT_STREQ(buffer, c.joined) << c.a << " + " << c.b;
    }
    // The string-returning BuildPath is expected to give "a//b" for the same pair that JoinPath
    // joins as "a/b".
    EXPECT_EQ(BuildPath("a/", "b", kEnd), "a//b");
    EXPECT_EQ(BuildPath("root", "1234ABCD", ".settings", kEnd), "root/1234ABCD/.settings");
}

TEST(vDirectory, BuildPathRejectsBadArguments) {
    char buffer[16];
    EXPECT_EQ(vDirectory_BuildPath(nullptr, 16, "a", kEnd), vErrParam);
    // Passing the output buffer again as a path component is rejected.
    EXPECT_EQ(vDirectory_BuildPath(buffer, sizeof buffer, buffer, kEnd), vErrParam);
    // Eleven components after the buffer arguments are refused, while the four in the next call
    // are accepted.
    EXPECT_EQ(vDirectory_BuildPath(buffer, sizeof buffer, "a", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                   "10", kEnd),
              vErrParam);
    EXPECT_EQ(vDirectory_BuildPath(buffer, sizeof buffer, "a", "1", "2", "3", kEnd), vErrNone);
    // A single 15-character component is expected to overrun the 16-byte buffer.
    EXPECT_EQ(vDirectory_BuildPath(buffer, sizeof buffer, "123456789012345", kEnd), vErrOverrun);
    // A joined length of 8 + 1 + 3 = 12 is expected to overrun, while 7 + 1 + 2 = 10 fits.
    EXPECT_EQ(vDirectory_JoinPath(buffer, sizeof buffer, "12345678", "abc"), vErrOverrun);
    EXPECT_EQ(vDirectory_JoinPath(buffer, sizeof buffer, "1234567", "ab"), vErrNone);
}

TEST(vDirectory, EnsureCreatesMissingParents) {
    TempDir tmp;
    // The doubled slash must still lead to a/b/c on disk.
    std::string deep = tmp.path() + "/a/b//c";
    EXPECT_EQ(vDirectory_Ensure(deep.c_str(), 0755), vErrNone);
    EXPECT_TRUE(vDirectory_Exists((tmp.path() + "/a/b/c").c_str()));
    // A second Ensure on a path that now exists succeeds.
    EXPECT_EQ(vDirectory_Ensure(deep.c_str(), 0755), vErrNone);
    std::string file = tmp.path() + "/file";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    // A path beneath a regular file cannot be created and reports vErrPermission.
    EXPECT_EQ(vDirectory_Ensure((file + "/x").c_str(), 0755), vErrPermission);
}

TEST(vDirectory, ListVisitsEveryEntryAndStopsOnRequest) {
    TempDir tmp;
    vDirectory_Ensure((tmp.path() + "/d").c_str(), 0755);
    fclose(fopen((tmp.path() + "/f").c_str(), "w"));
    int seen = 0;
    ASSERT_EQ(vDirectory_List(
                  tmp.path().c_str(),
                  [](const vDirectoryListData*, void* ref) {
                      ++*static_cast<int*>(ref);
                      return true;
                  },
                  &seen),
              vErrNone);
    EXPECT_EQ(seen, 4);  // ".", "..", "d", "f"
    seen = 0;
    // The callback returns false here, so the listing stops after the first entry.
    vDirectory_List(
        tmp.path().c_str(),
        [](const vDirectoryListData*, void* ref) {
            ++*static_cast<int*>(ref);
            return false;
        },
        &seen);
    EXPECT_EQ(seen, 1);
    // A missing directory reports vErrNotFound.
    EXPECT_EQ(vDirectory_List((tmp.path() + "/missing").c_str(),
                              [](const vDirectoryListData*, void*) { return true; }, nullptr),
              vErrNotFound);
}

TEST(vDirectory, HomeDirectoryComesFromThePasswordDatabase) {
    char home[2048];
    EXPECT_EQ(vDirectory_GetHomeDirectory(home, sizeof home), vErrNone);
    // Only a non-empty result is checked, not a particular directory.
    EXPECT_NE(home[0], '\0');
}
