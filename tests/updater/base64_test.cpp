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
    for (const char* text : {"M", "Ma", "Man", "Many", "\x00\xff\x10"}) {
        std::string data(text);
        EXPECT_EQ(decode(encode(data)), data);
    }
    EXPECT_EQ(encode("Man"), "TWFu");
    EXPECT_EQ(encode("Ma"), "TWE=");
    EXPECT_EQ(decode("TWFu"), "Man");
}

TEST(base64, DecodeRejectsBadInput) {
    for (const char* text : {"", "TWF", "TW!u", "TWFu\n"}) {
        bool ok = true;
        decode(text, &ok);
        EXPECT_FALSE(ok) << "[" << text << "]";
    }
}
