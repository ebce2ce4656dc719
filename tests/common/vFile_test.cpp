/*
 * Exercises vFile against real files under /tmp. It covers mode checks on open and read, line
 * reads that overrun a small buffer, seeking bounded by the file size, 64-bit sizes and offsets on
 * a sparse file past 4 GiB, and atomic whole-file writes. Each test makes its own file with
 * temp_path and deletes it at the end.
 */
#include "common/vFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
// Creates an empty file with a unique name from the mkstemp template, closes its descriptor and
// returns the name, so tests can reopen it in any mode.
std::string temp_path() {
    char tmpl[] = "/tmp/hxfileXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    return tmpl;
}
}  // namespace

TEST(vFile, ModesAreChecked) {
    std::string path = temp_path();
    // Mode 3 is not accepted as an open mode, and an empty path fails to open.
    EXPECT_EQ(vFile_Open(path.c_str(), 3), nullptr);
    EXPECT_EQ(vFile_Open("", 0), nullptr);
    vFile f = vFile_Open(path.c_str(), vFileModeWrite);
    ASSERT_NE(f, nullptr);
    char byte;
    uint32_t count = 0;
    // A handle opened for writing refuses reads with vErrMode.
    EXPECT_EQ(vFile_Read(f, &byte, 1, &count), vErrMode);
    EXPECT_EQ(vFile_Close(&f), vErrNone);
    // Close clears the caller's handle, so a second Close sees null and returns vErrParam.
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(vFile_Close(&f), vErrParam);
    unlink(path.c_str());
}

TEST(vFile, ReadLineReportsLongLinesAsOverrun) {
    std::string path = temp_path();
    vFile w = vFile_Open(path.c_str(), vFileModeWrite);
    vFile_Printf(w, "%s\n%s\n", "12345678901234567890", "abcdefgh");
    vFile_Close(&w);

    vFile r = vFile_Open(path.c_str(), vFileModeRead);
    char line[10];
    uint32_t length = 0;
    // With a 10-byte buffer a read gives at most 9 characters plus the terminator. The 20-digit
    // line comes back as "123456789", then "012345678", both with vErrOverrun, and then the
    // remaining "90\n".
    EXPECT_EQ(vFile_ReadLine(r, line, sizeof line, &length), vErrOverrun);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(vFile_ReadLine(r, line, sizeof line, &length), vErrOverrun);
    EXPECT_EQ(vFile_ReadLine(r, line, sizeof line, &length), vErrNone);  // "90\n"
    EXPECT_EQ(vFile_ReadLine(r, line, sizeof line, &length), vErrNone);
    // "abcdefgh\n" is 9 characters and just fits with its terminator, so it returns vErrNone.
    EXPECT_STREQ(line, "abcdefgh\n");
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(vFile_ReadLine(r, line, sizeof line, &length), vErrEOF);
    vFile_Close(&r);
    unlink(path.c_str());
}

TEST(vFile, SeekStaysInsideTheFile) {
    std::string path = temp_path();
    vFile f = vFile_Open(path.c_str(), vFileModeAppend);
    uint32_t count = 0;
    ASSERT_EQ(vFile_Write(f, "hello", 5, &count), vErrNone);
    uint64_t size = 0;
    EXPECT_EQ(vFile_GetSize(f, &size), vErrNone);
    EXPECT_EQ(size, 5u);
    // Origin 0 counts from the start of the 5-byte file: offset 6 lies past the end and -1 before
    // the start, so both give vErrRange.
    EXPECT_EQ(vFile_Seek(f, 6, 0), vErrRange);
    EXPECT_EQ(vFile_Seek(f, -1, 0), vErrRange);
    // Origin 2 counts from the end, so -2 lands at 5 - 2 = 3.
    EXPECT_EQ(vFile_Seek(f, -2, 2), vErrNone);
    uint64_t position = 0;
    EXPECT_EQ(vFile_GetPosition(f, &position), vErrNone);
    EXPECT_EQ(position, 3u);
    vFile_Close(&f);
    EXPECT_EQ(vFile_Delete(path.c_str()), vErrNone);
    // Deleting a file that is already gone reports vErrNotFound.
    EXPECT_EQ(vFile_Delete(path.c_str()), vErrNotFound);
}

TEST(vFile, SizesAndOffsetsPast4GiBOnEveryPlatform) {
    // A sparse file: a 32-bit off_t fails to open it (EOVERFLOW) and would cut its offsets.
    std::string path = temp_path();
    // 5 GiB plus 3 bytes, a size that 32 bits cannot hold.
    const uint64_t big = (uint64_t{5} << 30) + 3;
    // truncate extends the empty file without writing data, so the bytes read back as zero.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(big)), 0);
    EXPECT_TRUE(vFile_Exists(path.c_str()));
    vFile f = vFile_Open(path.c_str(), vFileModeRead);
    ASSERT_NE(f, nullptr);
    uint64_t size = 0, position = 0;
    EXPECT_EQ(vFile_GetSize(f, &size), vErrNone);
    EXPECT_EQ(size, big);
    EXPECT_EQ(vFile_Seek(f, -1, 2), vErrNone);
    EXPECT_EQ(vFile_GetPosition(f, &position), vErrNone);
    EXPECT_EQ(position, big - 1);
    char byte = 1;
    uint32_t count = 0;
    EXPECT_EQ(vFile_Read(f, &byte, 1, &count), vErrNone);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 0);
    vFile_Close(&f);
    EXPECT_EQ(vFile_Delete(path.c_str()), vErrNone);
}

TEST(vFile, WriteAtomicReplacesTheWholeFileOrNothing) {
    std::string path = temp_path();
    // Writes 12 bytes over the existing empty file; afterwards the size must be exactly 12.
    ASSERT_EQ(vFile_WriteAtomic(path.c_str(), "new contents", 12), vErrNone);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    // A target in a missing directory fails with vErrNotFound.
    EXPECT_EQ(vFile_WriteAtomic("/nonexistent-dir/x", "a", 1), vErrNotFound);
    unlink(path.c_str());
}
