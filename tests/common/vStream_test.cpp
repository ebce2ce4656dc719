/*
 * Tests the byte stream built on caller-supplied get, put, write and delete callbacks. It uses a
 * scripted transport that answers get from a queue of bytes and errors and records what was put
 * and written. The cases cover all-or-nothing reads backed by a push-back buffer, the choice
 * between put and write for output, and C-string and separator-delimited records read and written.
 * They also cover copying one stream into another, destruction, and file-backed streams.
 */
#include "common/vStream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace {

/// A transport whose get answers from a script of bytes and errors, and which records what it is
/// asked to put and write.
struct ScriptedTransport {
    std::deque<std::variant<uint8_t, vErr>> script;  // get answers; vErrEOF once exhausted
    std::string puts;
    std::vector<std::string> writes;
    // The result put returns in place of storing the byte, so a test can make put fail.
    vErr putResult = vErrNone;
    bool deleted = false;

    void bytes(const std::string& text) {
        for (char c : text) script.push_back(static_cast<uint8_t>(c));
    }
    void error(vErr e) { script.push_back(e); }

    // Pops the next scripted item: an error is returned as it is, and a byte is stored and
    // succeeds. An empty script means end of input.
    static vErr get(uint8_t* byte, void* state) {
        auto* t = static_cast<ScriptedTransport*>(state);
        if (t->script.empty()) return vErrEOF;
        auto next = t->script.front();
        t->script.pop_front();
        if (auto* e = std::get_if<vErr>(&next)) return *e;
        *byte = std::get<uint8_t>(next);
        return vErrNone;
    }
    static vErr put(uint8_t byte, void* state) {
        auto* t = static_cast<ScriptedTransport*>(state);
        if (t->putResult != vErrNone) return t->putResult;
        t->puts.push_back(static_cast<char>(byte));
        return vErrNone;
    }
    static vErr write(const uint8_t* buffer, uint32_t length, void* state) {
        static_cast<ScriptedTransport*>(state)->writes.emplace_back(reinterpret_cast<const char*>(buffer),
                                                                    length);
        return vErrNone;
    }
    static vErr del(void* state) {
        static_cast<ScriptedTransport*>(state)->deleted = true;
        return vErrNone;
    }
};

struct StreamFixture : ::testing::Test {
    ScriptedTransport t;
    vStream* s = nullptr;
    void SetUp() override {
        s = vStream_Create(ScriptedTransport::get, ScriptedTransport::put, ScriptedTransport::write,
                           ScriptedTransport::del, &t);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        // Tests that destroy s themselves leave it null, so this check skips a second destroy.
        if (s != nullptr) vStream_Destroy(&s);
    }
    // The string is returned whatever the result, so callers use its contents only where a full
    // read is expected.
    std::string read(uint32_t n, vErr expected = vErrNone) {
        std::string out(n, '\0');
        EXPECT_EQ(vStream_Read(s, reinterpret_cast<uint8_t*>(out.data()), n), expected);
        return out;
    }
};

TEST_F(StreamFixture, ReadDeliversAllBytesOrNone) {
    t.bytes("a");
    t.error(vErrNotReady);
    t.bytes("bc");
    // The read gets "a" and then vErrNotReady. It fails, and "a" is kept for the next read rather
    // than lost.
    read(2, vErrNotReady);
    EXPECT_EQ(read(1), "a");  // the byte of the failed read comes first
    EXPECT_EQ(read(2), "bc");
}

TEST_F(StreamFixture, PushBackKeepsOrderAcrossGrowth) {
    // 1500 bytes gathered by one read and pushed back outgrow the first 512-byte buffer twice.
    std::string text;
    for (int i = 0; i < 1500; i++) text.push_back(static_cast<char>('A' + i % 26));
    t.bytes(text);
    t.error(vErrNotReady);
    // Asking for one byte more than the script holds consumes all 1500 and hits vErrNotReady, so
    // all 1500 go to the push-back buffer.
    read(1501, vErrNotReady);
    EXPECT_EQ(read(10), text.substr(0, 10));
    // Reading 10 and then 1490 bytes shows the pushed-back bytes come back in their original
    // order.
    EXPECT_EQ(read(1490), text.substr(10));
}

TEST_F(StreamFixture, ReadAtEndOfInputDeliversWhatItGot) {
    t.bytes("xy");
    std::string out(4, '-');
    // Unlike vErrNotReady, end of input leaves the gathered bytes in the caller's buffer. The rest
    // of the buffer is untouched, as the '-' fill shows.
    EXPECT_EQ(vStream_Read(s, reinterpret_cast<uint8_t*>(out.data()), 4), vErrEOF);
    EXPECT_EQ(out, "xy--");
}

TEST_F(StreamFixture, OtherReadErrorsAreReturned) {
    t.error(vErrIO);
    read(1, vErrIO);
}

TEST_F(StreamFixture, WriteUsesWriteForManyBytesAndPutForOne) {
    const uint8_t data[] = {1, 2, 3};
    // Three bytes go out through write as one call, and a single byte goes through put. A null
    // buffer is vErrParam.
    EXPECT_EQ(vStream_Write(s, data, 3), vErrNone);
    EXPECT_EQ(vStream_Write(s, data, 1), vErrNone);
    ASSERT_EQ(t.writes.size(), 1u);
    EXPECT_EQ(t.writes[0], std::string("\1\2\3", 3));
    EXPECT_EQ(t.puts, std::string("\1", 1));
    EXPECT_EQ(vStream_Write(s, nullptr, 1), vErrParam);
}

TEST(vStream, WriteNeedsPutOrWrite) {
    ScriptedTransport t;
    const uint8_t byte = 7;
    // With no put, one byte still goes out through write. With neither put nor write, writing is
    // vErrMode, and a stream without get cannot read.
    vStream* writeOnly = vStream_Create(nullptr, nullptr, ScriptedTransport::write, nullptr, &t);
    EXPECT_EQ(vStream_Write(writeOnly, &byte, 1), vErrNone);  // one byte goes through write
    EXPECT_EQ(t.writes.size(), 1u);
    vStream* none = vStream_Create(ScriptedTransport::get, nullptr, nullptr, nullptr, &t);
    EXPECT_EQ(vStream_Write(none, &byte, 1), vErrMode);
    vStream* putOnly = vStream_Create(nullptr, ScriptedTransport::put, nullptr, nullptr, &t);
    uint8_t b;
    EXPECT_EQ(vStream_Read(putOnly, &b, 1), vErrMode);
    t.putResult = vErrIO;
    const uint8_t two[] = {1, 2};
    // With only put, a multi-byte write goes through put, and put's error comes back.
    EXPECT_EQ(vStream_Write(putOnly, two, 2), vErrIO);
    vStream_Destroy(&writeOnly);
    vStream_Destroy(&none);
    vStream_Destroy(&putOnly);
}

TEST_F(StreamFixture, CStringIsCutAtTheBufferAndTheRestStays) {
    t.bytes(std::string("abcdef\0", 7));
    char buffer[4];
    // A 4-byte buffer takes three characters and the terminator. The rest, "def" and its NUL,
    // stays for the next read.
    EXPECT_EQ(vStream_ReadCString(s, buffer, sizeof buffer), vErrNone);
    EXPECT_STREQ(buffer, "abc");
    char rest[16];
    EXPECT_EQ(vStream_ReadCString(s, rest, sizeof rest), vErrNone);
    EXPECT_STREQ(rest, "def");
}

TEST_F(StreamFixture, RecordEndsAtEndOfInputThenReportsEOF) {
    t.bytes("xy");
    uint8_t buffer[8];
    uint32_t length = 99;
    const uint8_t sep = '\n';
    // The input ends without a separator, so the bytes read so far form the record and length goes
    // from 99 to 2. The next call finds nothing and returns vErrEOF with length 0.
    EXPECT_EQ(vStream_ReadRecord(s, buffer, &length, sizeof buffer, &sep, 1), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "xy");
    EXPECT_EQ(vStream_ReadRecord(s, buffer, &length, sizeof buffer, &sep, 1), vErrEOF);
    EXPECT_EQ(length, 0u);
}

TEST_F(StreamFixture, RecordInterruptedByNotReadyLosesNothing) {
    // Not ready in the middle of a partly matched separator: record and separator bytes stay.
    t.bytes("ab\r");
    t.error(vErrNotReady);
    t.bytes("\ncd\r\n");
    char buffer[16];
    // The interrupted call returns vErrNotReady and keeps "ab\r". The retry completes the "\r\n"
    // match and yields "ab".
    EXPECT_EQ(vStream_ReadCStringRecord(s, buffer, sizeof buffer, "\r\n"), vErrNotReady);
    EXPECT_EQ(vStream_ReadCStringRecord(s, buffer, sizeof buffer, "\r\n"), vErrNone);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(vStream_ReadCStringRecord(s, buffer, sizeof buffer, "\r\n"), vErrNone);
    EXPECT_STREQ(buffer, "cd");
}

TEST_F(StreamFixture, PartialSeparatorMatchIsData) {
    // "aab" contains the separator "ab" only from its second byte; "x\r" and "\r\r\n" likewise.
    struct Case {
        std::string input, separator, record, next;
    };
    // A failed partial match gives its bytes back as data. In "aab!" the first 'a' starts a match
    // that the second 'a' breaks, so the record is "a" and "!" remains. "1OKOK" never matches
    // "OKK", so its record ends at end of input with nothing left.
    for (const Case& c : {Case{"aab!", "ab", "a", "!"}, Case{"x\r\r\ny", "\r\n", "x\r", "y"},
                          Case{"1OKOK", "OKK", "1OKOK", ""}}) {
        SCOPED_TRACE(c.input);
        ScriptedTransport local;
        local.bytes(c.input);
        vStream* ls = vStream_Create(ScriptedTransport::get, nullptr, nullptr, nullptr, &local);
        char buffer[16];
        EXPECT_EQ(vStream_ReadCStringRecord(ls, buffer, sizeof buffer, c.separator.c_str()), vErrNone);
        EXPECT_EQ(std::string(buffer), c.record);
        std::string rest(c.next.size(), '\0');
        // A zero-length read returns vErrNone, which the last case relies on.
        EXPECT_EQ(vStream_Read(ls, reinterpret_cast<uint8_t*>(rest.data()), rest.size()), vErrNone);
        EXPECT_EQ(rest, c.next);
        vStream_Destroy(&ls);
    }
}

TEST_F(StreamFixture, WritesRecordsAndCStrings) {
    const uint8_t sep[] = {0xFF, 0xFE};
    const uint8_t data[] = {'d'};
    // The 1-byte record body goes through put and the 2-byte separator through write. C strings
    // are written with their terminator, and a C-string record puts the terminator after the
    // separator, as "\n\0" shows.
    EXPECT_EQ(vStream_WriteRecord(s, data, 1, sep, 2), vErrNone);
    EXPECT_EQ(vStream_WriteCString(s, "hi"), vErrNone);
    EXPECT_EQ(vStream_WriteCStringRecord(s, "k=v", "\n"), vErrNone);
    // A zero-length separator is refused.
    EXPECT_EQ(vStream_WriteRecord(s, data, 1, sep, 0), vErrParam);
    // One-byte writes go through put, longer ones through write, in order within each kind.
    EXPECT_EQ(t.puts, "d");
    ASSERT_EQ(t.writes.size(), 4u);
    EXPECT_EQ(t.writes[0], "\xFF\xFE");
    EXPECT_EQ(t.writes[1], std::string("hi\0", 3));
    EXPECT_EQ(t.writes[2], "k=v");
    EXPECT_EQ(t.writes[3], std::string("\n\0", 2));
}

TEST_F(StreamFixture, FlushCopiesUntilEndOfInput) {
    ScriptedTransport out;
    vStream* os = vStream_Create(nullptr, ScriptedTransport::put, nullptr, nullptr, &out);
    t.bytes("copy");
    // Flush copies bytes from s to os until end of input, which counts as success; vErrNotReady
    // stops the copy and is returned.
    EXPECT_EQ(vStream_Flush(s, os), vErrNone);
    EXPECT_EQ(out.puts, "copy");
    t.bytes("z");
    t.error(vErrNotReady);
    EXPECT_EQ(vStream_Flush(s, os), vErrNotReady);
    // os has no get, so it cannot be the source of a flush.
    EXPECT_EQ(vStream_Flush(os, s), vErrMode);
    EXPECT_EQ(vStream_Flush(s, nullptr), vErrParam);
    vStream_Destroy(&os);
}

TEST_F(StreamFixture, DestroyDeletesOnceAndClearsThePointer) {
    EXPECT_EQ(vStream_Destroy(&s), vErrNone);
    EXPECT_TRUE(t.deleted);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(vStream_Destroy(&s), vErrParam);
}

TEST(vStreamFile, CopiesOneFileIntoAnother) {
    char in[] = "/tmp/hxstreamXXXXXX";
    int fd = mkstemp(in);
    // 17 bytes: two lines with no trailing newline.
    ASSERT_EQ(write(fd, "line one\nline two", 17), 17);
    close(fd);
    std::string out = std::string(in) + ".out";

    vStream* input = nullptr;
    vStream* output = nullptr;
    ASSERT_EQ(vStream_CreateFileInput(in, &input), vErrNone);
    ASSERT_EQ(vStream_CreateFileOutput(out.c_str(), &output), vErrNone);
    char line[32];
    EXPECT_EQ(vStream_ReadCStringRecord(input, line, sizeof line, "\n"), vErrNone);
    EXPECT_STREQ(line, "line one");
    // With the first line already read, flush copies the rest, "line two", to the output.
    EXPECT_EQ(vStream_Flush(input, output), vErrNone);
    EXPECT_EQ(vStream_Write(output, reinterpret_cast<const uint8_t*>("!!"), 2), vErrNone);
    EXPECT_EQ(vStream_Write(input, reinterpret_cast<const uint8_t*>("!!"), 2), vErrMode);
    EXPECT_EQ(vStream_Destroy(&input), vErrNone);
    EXPECT_EQ(vStream_Destroy(&output), vErrNone);

    vStream* check = nullptr;
    ASSERT_EQ(vStream_CreateFileInput(out.c_str(), &check), vErrNone);
    char all[32];
    // The output holds no NUL, so the C-string read ends at end of input and still succeeds.
    EXPECT_EQ(vStream_ReadCString(check, all, sizeof all), vErrNone);
    EXPECT_STREQ(all, "line two!!");
    vStream_Destroy(&check);

    EXPECT_EQ(vStream_CreateFileInput("/nonexistent/dir/file", &check), vErrResource);
    EXPECT_EQ(vStream_CreateFileOutput("/nonexistent/dir/file", &check), vErrResource);
    // A null result pointer is refused with vErrResource, the same code as a path that cannot be
    // opened.
    EXPECT_EQ(vStream_CreateFileInput(in, nullptr), vErrResource);
    unlink(in);
    unlink(out.c_str());
}

}  // namespace
