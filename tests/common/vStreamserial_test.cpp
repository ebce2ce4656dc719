#include "common/vStreamserial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

/// A pseudo-terminal standing for a serial port; the test keeps the slave open so that the
/// master never sees EIO while the stream has the port closed.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[128];
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    struct termios settings() const {
        struct termios t = {};
        tcgetattr(slave, &t);
        return t;
    }
};

TEST(vStreamSerial, CarriesRawBytesBothWays) {
    Pty pty;
    vStream* s = nullptr;
    ASSERT_EQ(vStream_CreateSerial(pty.path.c_str(), vSerialBaud115200, 0, 0, 0, &s), vErrNone);
    struct termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    uint8_t b;
    EXPECT_EQ(vStream_Read(s, &b, 1), vErrNotReady);
    // Raw: CR stays CR and nothing is echoed.
    ASSERT_EQ(write(pty.master, "?\r\x00\xff", 4), 4);
    uint8_t in[4];
    ASSERT_EQ(vStream_Read(s, in, 4), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), std::string("?\r\x00\xff", 4));
    ASSERT_EQ(vStream_Write(s, reinterpret_cast<const uint8_t*>("OK\r\n"), 4), vErrNone);
    char out[8] = {};
    EXPECT_EQ(read(pty.master, out, sizeof out), 4);
    EXPECT_STREQ(out, "OK\r\n");
    EXPECT_EQ(vStream_Destroy(&s), vErrNone);
}

TEST(vStreamSerial, FrameSettingsAndSpeedIndex) {
    Pty pty;
    vStream* s = nullptr;
    ASSERT_EQ(vStream_CreateSerial(pty.path.c_str(), 8, 1, 1, 1, &s), vErrNone);
    struct termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), B0);  // an unknown index opens with speed 0
    // A pty keeps 8 data bits and no parity whatever is asked; the stop bits and input flags stick.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & IGNPAR);
    vStream_Destroy(&s);
    EXPECT_EQ(vStream_SerialBaudIndex(230400), vSerialBaud230400);
    EXPECT_EQ(vStream_SerialBaudIndex(14400), -1);
}

TEST(vStreamSerial, OpenFailures) {
    vStream* s = nullptr;
    EXPECT_EQ(vStream_CreateSerial("/dev/nonexistent-port", 6, 0, 0, 0, &s), vErrNotFound);
    EXPECT_EQ(s, nullptr);
    char file[] = "/tmp/hxserialXXXXXX";
    close(mkstemp(file));
    EXPECT_EQ(vStream_CreateSerial(file, 6, 0, 0, 0, &s), vErrIO);  // not a terminal
    unlink(file);
    Pty pty;
    EXPECT_EQ(vStream_CreateSerial(pty.path.c_str(), 6, 0, 2, 0, &s), vErrResource);
    EXPECT_EQ(vStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 2, &s), vErrResource);
    EXPECT_EQ(vStream_CreateSerial(nullptr, 6, 0, 0, 0, &s), vErrResource);
}

TEST(vStreamSerial, VanishedPortIsAnError) {
    auto* pty = new Pty;
    vStream* s = nullptr;
    ASSERT_EQ(vStream_CreateSerial(pty->path.c_str(), 6, 0, 0, 0, &s), vErrNone);
    delete pty;  // the far side hangs up
    uint8_t b;
    EXPECT_EQ(vStream_Read(s, &b, 1), vErrIO);
    vStream_Destroy(&s);
}

}  // namespace
