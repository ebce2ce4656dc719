/*
 * Tests SDPLoader and its two transports: the exact bytes of each command packet, how an image is
 * split into data packets, how HID and serial replies yield a 32-bit value, and how writeLoader
 * and getFingerprint react to scripted replies. ScriptedTransport stands in for the device,
 * recording every packet sent and answering each readData call from a queue. The last two tests
 * run Serial_SDPLoader against a pseudo-terminal whose far side is a forked child, to show that a
 * write that cannot progress and a read that never goes quiet both end.
 */
#include "updater/SDPLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Command packets are 17 bytes; the helper zero-fills the given leading bytes up to that length.
Bytes padded(Bytes head, size_t size = 17) {
    head.resize(size, 0);
    return head;
}

/// A transport that records what it is asked to send and answers from a script of replies (one per
/// readData call; an exhausted script answers nothing). Values are taken as the serial line does.
class ScriptedTransport : public SDPLoader_Interface {
  public:
    // sent is not owned and must outlive the transport; several transports in a test share one
    // vector.
    ScriptedTransport(std::vector<Bytes>* sent, std::deque<Bytes> replies)
        : sent_(sent), replies_(std::move(replies)) {}
    bool init() override { return true; }
    int writeData(const Bytes& packet) override {
        sent_->push_back(packet);
        return int(packet.size());
    }
    int readData(Bytes& reply, unsigned) override {
        if (replies_.empty()) return 0;
        Bytes next = replies_.front();
        replies_.pop_front();
        reply.insert(reply.end(), next.begin(), next.end());
        return int(next.size());
    }
    bool getDataFromBuffer(const Bytes& reply, unsigned offset, unsigned& value) override {
        // Parsing is delegated to a serial loader on path "-", so scripted replies are read
        // exactly as a serial line's would be.
        return Serial_SDPLoader("-").getDataFromBuffer(reply, offset, value);
    }

  private:
    std::vector<Bytes>* sent_;
    std::deque<Bytes> replies_;
};

// Builds an 8-byte serial reply: four fixed header bytes, then the status with its low byte first.
Bytes serialReply(unsigned status) {
    return {0x56,
            0x78,
            0x78,
            0x56,
            (unsigned char)status,
            (unsigned char)(status >> 8),
            (unsigned char)(status >> 16),
            (unsigned char)(status >> 24)};
}

}  // namespace

TEST(SDPLoader, CommandPacketsAreByteExact) {
    struct Case {
        const char* name;
        Bytes packet;
        Bytes expected;
    } cases[] = {
        {"status", SDPLoader::_createStatusPacket(), padded({0x01, 0x05, 0x05})},
        {"write file 0x20000000, 5000 bytes", SDPLoader::_createWriteFilePacket(0x20000000, 5000),
         padded({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x13, 0x88})},
        {"jump 0x20000400", SDPLoader::_createJumpPacket(0x20000400),
         padded({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00})},
        {"read register 0x401F4410", SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
         padded({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04})},
    };
    // Addresses and counts are written high byte first: 0x20000000 becomes 20 00 00 00 and 5000
    // (0x1388) becomes 00 00 13 88.
    for (const Case& c : cases) EXPECT_EQ(c.packet, c.expected) << c.name;
}

TEST(SDPLoader, ImageIsSplitIntoReportTwoPacketsOf1024Bytes) {
    Bytes image(2500);
    for (size_t i = 0; i < image.size(); ++i) image[i] = (unsigned char)(i * 7);
    // 2500 bytes become 1024, 1024 and 452 bytes of data, each after a leading byte of 2, hence
    // 1025, 1025 and 453; joining the data parts gives the image back.
    const auto packets = SDPLoader::_createDataPackets(image);
    ASSERT_EQ(packets.size(), 3u);
    const size_t sizes[] = {1025, 1025, 453};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].size(), sizes[i]);
        EXPECT_EQ(packets[i][0], 2);
        joined.insert(joined.end(), packets[i].begin() + 1, packets[i].end());
    }
    EXPECT_EQ(joined, image);
    // An empty image yields no packets at all.
    EXPECT_TRUE(SDPLoader::_createDataPackets({}).empty());
}

TEST(SDPLoader, RepliesYieldValuesOnlyInTheirTransportsShape) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Serial_SDPLoader serial("-");
    Bytes hid70(70, 0);
    hid70[0] = 3;
    hid70[5] = 4;
    // A HID reply must be 70 bytes, with the value bytes here at indices 6 to 9; one byte fewer is
    // refused.
    hid70[6] = 0x88, hid70[7] = 0x88, hid70[8] = 0x88, hid70[9] = 0x88;
    struct Case {
        const char* name;
        SDPLoader_Interface& transport;
        Bytes reply;
        unsigned offset;
        bool ok;
        unsigned value;
    } cases[] = {
        {"HID 70 bytes", hid, hid70, 0, true, 0x88888888},
        {"HID 69 bytes", hid, Bytes(hid70.begin(), hid70.end() - 1), 0, false, 0},
        {"HID offset 16", hid, hid70, 16, false, 0},
        {"serial 8 bytes", serial, serialReply(0x12345678), 0, true, 0x12345678},
        {"serial 7 bytes", serial, Bytes(7, 0xFF), 0, false, 0},
        {"serial offset 16", serial, Bytes(80, 0xFF), 16, false, 0},
    };
    for (Case& c : cases) {
        unsigned value = 0;
        // Offset 16 is refused by both transports even with a long enough buffer, and a serial
        // reply needs all 8 bytes; on refusal value stays 0.
        EXPECT_EQ(c.transport.getDataFromBuffer(c.reply, c.offset, value), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(SDPLoader, SetLoaderKeepsTheFirstAndInitReportsTheTransport) {
    SDPLoader none;
    // With no transport set, init returns 1, and a null transport is refused.
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));

    std::vector<Bytes> sent;
    SDPLoader sdp;
    // The loader is handed heap transports that the test never deletes; the first one set is kept
    // and a later one refused, so init reports the scripted transport's success as 0.
    auto* first = new ScriptedTransport(&sent, {});
    ScriptedTransport second(&sent, {});
    EXPECT_TRUE(sdp.setLoader(first));
    EXPECT_FALSE(sdp.setLoader(&second));
    EXPECT_EQ(sdp.init(), 0);

    SDPLoader missing;
    missing.setLoader(new Serial_SDPLoader("/nonexistent/tty"));
    // A serial path that does not exist, or a file that is not a terminal, makes the transport's
    // init fail, which SDPLoader reports as 6.
    EXPECT_EQ(missing.init(), 6);
    SDPLoader notTerminal;
    notTerminal.setLoader(new Serial_SDPLoader("/dev/null"));
    EXPECT_EQ(notTerminal.init(), 6);
}

TEST(SDPLoader, WriteLoaderResultsFollowTheRomsReplies) {
    const Bytes ok = serialReply(0x88888888);
    struct Case {
        const char* name;
        std::deque<Bytes> replies;
        int result;
        size_t packetsSent;
    } cases[] = {
        // status, write file, 2 data packets (each preceded by a poll), final status
        {"complete", {ok, {}, {}, ok}, 0, 4},
        {"liveness on the third try", {{}, {}, ok, {}, {}, ok}, 0, 6},
        {"no answer", {}, 2, 5},
        {"bytes during the data phase", {ok, {}, serialReply(0x12345678)}, 3, 3},
        {"bad final status", {ok, {}, {}, serialReply(0x12345678)}, 4, 4},
        {"no final status", {ok, {}, {}}, 4, 4},
    };
    for (Case& c : cases) {
        std::vector<Bytes> sent;
        SDPLoader sdp;
        sdp.setLoader(new ScriptedTransport(&sent, c.replies));
        // The 1500-byte image goes out as 1024 and 476 data bytes. In the cases each {} is a read
        // that got nothing: status is retried until a reply comes, at most 5 times (2 when none
        // comes); bytes at a poll before a data packet stop with 3; a wrong or missing final
        // status gives 4.
        EXPECT_EQ(sdp.writeLoader(Bytes(1500, 0xA5), 0x20000000), c.result) << c.name;
        EXPECT_EQ(sent.size(), c.packetsSent) << c.name;
        if (c.result == 0) {
            // On success the write-file packet is third from last, followed by the two data
            // packets; the last holds 1 + 476 = 477 bytes.
            EXPECT_EQ(sent[sent.size() - 3], SDPLoader::_createWriteFilePacket(0x20000000, 1500)) << c.name;
            EXPECT_EQ(sent.back().size(), 477u) << c.name;
        }
    }
}

TEST(SDPLoader, GetFingerprintReadsBothRegisters) {
    std::vector<Bytes> sent;
    SDPLoader sdp;
    sdp.setLoader(
        new ScriptedTransport(&sent, {serialReply(0), serialReply(0x11111111), serialReply(0x22222222)}));
    unsigned long long value = 0;
    // After the reply to the first packet, the two register reads give the low and the high 32
    // bits, so 0x11111111 and 0x22222222 combine into 0x2222222211111111.
    EXPECT_EQ(sdp.getFingerprint(value), 0);
    EXPECT_EQ(value, 0x2222222211111111ull);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], SDPLoader::_create4ByteReadRegisterPacket(0x401F4420));

    SDPLoader failing;
    failing.setLoader(new ScriptedTransport(&sent, {serialReply(0)}));
    // With no reply after the first, the register reads fail and getFingerprint returns 7.
    EXPECT_EQ(failing.getFingerprint(value), 7);
}

/// A raw pseudo-terminal whose far side, in a child process, echoes the association (so that the
/// loader's init succeeds) and then either stops reading or chatters without a pause.
class AssociatedPty {
  public:
    enum class After { StopReading, Chatter };

    explicit AssociatedPty(After after) {
        char name[128];
        // If openpty fails, child_ stays -1 and ready() reports false.
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        struct termios raw;
        tcgetattr(slave_, &raw);
        // Raw mode on the slave lets bytes cross unchanged, with no echo or line editing.
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        path_ = name;
        child_ = fork();
        // The child runs peer on the master side and never returns from it.
        if (child_ == 0) peer(after);
    }
    ~AssociatedPty() {
        if (child_ > 0) {
            // SIGKILL then waitpid, so the child is reaped before the descriptors close.
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ready() const { return child_ > 0; }
    const char* path() const { return path_.c_str(); }

  private:
    [[noreturn]] void peer(After after) {
        unsigned char buf[4];
        size_t got = 0;
        // Reads exactly four bytes, however they are split across reads, then echoes them back; a
        // closed or failing master ends the child.
        while (got < 4) {
            ssize_t n = read(master_, buf + got, 4 - got);
            if (n <= 0) _exit(1);
            got += size_t(n);
        }
        if (write(master_, buf, 4) != 4) _exit(1);
        if (after == After::StopReading) {
            // Blocks until a signal and never reads again, so the terminal's buffers fill up.
            pause();
            _exit(0);
        }
        unsigned char noise[64];
        memset(noise, 0x5A, sizeof noise);
        // Writes 64 bytes of 0x5A at a time without pause until a write fails.
        for (;;)
            if (write(master_, noise, sizeof noise) < 0) _exit(0);
    }

    int master_ = -1, slave_ = -1;
    pid_t child_ = -1;
    std::string path_;
};

// A port whose far side never reads: once the terminal's buffer is full, a write makes no progress
// and fails after its bound instead of retrying for ever.
TEST(SDPLoader, SerialWriteThatCannotProgressFailsWithinItsBound) {
    AssociatedPty pty(AssociatedPty::After::StopReading);
    ASSERT_TRUE(pty.ready());
    Serial_SDPLoader serial(pty.path());
    ASSERT_TRUE(serial.init());
    Bytes big(1025, 0x55);
    big[0] = 2;
    int result = 0;
    // Each write is a 1025-byte packet shaped like a data packet; up to 1000 tries let the buffer
    // fill, and the loop stops at the first -1.
    for (int i = 0; i < 1000 && result >= 0; ++i) result = serial.writeData(big);
    EXPECT_EQ(result, -1);
}

// A device that never stops sending ends the read at a bound instead of keeping it going.
TEST(SDPLoader, SerialReadOfADeviceThatNeverStopsSendingEnds) {
    AssociatedPty pty(AssociatedPty::After::Chatter);
    ASSERT_TRUE(pty.ready());
    Serial_SDPLoader serial(pty.path());
    ASSERT_TRUE(serial.init());
    Bytes reply;
    // The read returns some of the chatter but stops with fewer than 2048 bytes instead of reading
    // for as long as bytes keep arriving.
    EXPECT_GT(serial.readData(reply, 100), 0);
    EXPECT_LT(reply.size(), size_t(2048));
}
