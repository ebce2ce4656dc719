/*
 * Checks base64_encode and base64_decode through two helpers. Each helper wraps a string as a byte
 * buffer, returns the result as a std::string and releases the library's buffer with free; decode
 * also reports whether a buffer came back at all.
 */
#include "updater/base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {
std::string decode(const std::string& text, bool* ok = nullptr) {
    unsigned int n = 0;
    unsigned char* out = base64_decode(reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<unsigned int>(text.size()), &n);
    if (ok) *ok = out != nullptr;
    // A null result gives an empty string, so ok is what tells a failed decode apart from an empty
    // one.
    std::string result = out ? std::string(reinterpret_cast<char*>(out), n) : "";
    free(out);
    return result;
}
std::string encode(const std::string& data) {
    unsigned int n = 0;
    unsigned char* out = base64_encode(reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), &n);
    std::string result(reinterpret_cast<char*>(out), n);
    free(out);
    return result;
}
}  // namespace

TEST(base64, RoundTripsWithPadding) {
    // Binary data built with its length: a NUL inside would end a C string.
    const std::string binary[] = {"M",
                                  "Ma",
                                  "Man",
                                  "Many",
                                  std::string("\x00\xff\x10", 3),
                                  std::string("\x00\x00\x00\x00", 4),
                                  std::string("\xfb\xff\xbf\x00\x01", 5)};
    // Lengths 1 to 5 cover both padded tails as well as the unpadded case.
    for (const std::string& data : binary) {
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(decode(encode(data)), data) << data.size();
    }
    EXPECT_EQ(encode(std::string("\x00\xff\x10", 3)), "AP8Q");
    // Bytes FB FF BF use only the last two alphabet characters, + and /.
    EXPECT_EQ(encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
    EXPECT_EQ(encode("Man"), "TWFu");
    EXPECT_EQ(encode("Ma"), "TWE=");
    EXPECT_EQ(decode("TWFu"), "Man");
}

TEST(base64, DecodeRejectsBadInput) {
    // Empty text, a length that is not a multiple of four, a character outside the alphabet and a
    // trailing newline must each fail.
    for (const char* text : {"", "TWF", "TW!u", "TWFu\n"}) {
        bool ok = true;
        decode(text, &ok);
        EXPECT_FALSE(ok) << "[" << text << "]";
    }
}
