/*
 * Tests the TCP socket stream against a loopback listener on a port the kernel picks. The fixture
 * connects the stream first and accepts afterwards, which works because the connection waits in
 * the listener's backlog. The cases cover reads that return at once when nothing waits, a peer's
 * orderly close, a reset connection that the stream re-establishes, a write that cannot drain, and
 * connect failures.
 */
#include "common/vStreamsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/// A TCP listener on an ephemeral loopback port, standing for a module's link port.
struct LoopbackPeer {
    int listener = -1;
    int conn = -1;
    uint16_t port = 0;

    LoopbackPeer() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0 from the zero init, so bind picks a free port, which getsockname then
        // reads back.
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~LoopbackPeer() {
        if (conn >= 0) close(conn);
        close(listener);
    }
    void accept() {
        // A later accept first closes the earlier connection, so reconnect tests hold one live
        // conn.
        if (conn >= 0) close(conn);
        conn = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0);
    }
    void send(const std::string& text) {
        ASSERT_EQ(::send(conn, text.data(), text.size(), 0), (ssize_t)text.size());
    }
    std::string receive(size_t n) {
        std::string out;
        char buf[256];
        // Loops because recv may return fewer bytes than asked, and stops early on close or error.
        while (out.size() < n) {
            ssize_t r = recv(conn, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, r);
        }
        return out;
    }
    /// Closes the connection with a reset instead of an orderly shutdown.
    void reset() {
        // Lingering with a zero timeout makes close send a reset instead of an orderly FIN.
        struct linger l = {1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(conn);
        conn = -1;
    }
};

struct SocketStream : ::testing::Test {
    LoopbackPeer peer;
    vStream* s = nullptr;
    void SetUp() override {
        ASSERT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), peer.port, &s), vErrNone);
        peer.accept();
    }
    void TearDown() override { vStream_Destroy(&s); }
    vErr readByte(uint8_t* b) { return vStream_Read(s, b, 1); }
};

TEST_F(SocketStream, CarriesBytesBothWays) {
    peer.send("module");
    char in[7] = {};
    ASSERT_EQ(vStream_Read(s, reinterpret_cast<uint8_t*>(in), 6), vErrNone);
    EXPECT_STREQ(in, "module");
    uint8_t b;
    EXPECT_EQ(readByte(&b), vErrNotReady);  // nothing more waiting
    EXPECT_EQ(vStream_WriteCString(s, "host"), vErrNone);
    EXPECT_EQ(peer.receive(5), std::string("host\0", 5));
}

TEST_F(SocketStream, PeerClosingIsALostConnection) {
    peer.send("x");
    close(peer.conn);
    peer.conn = -1;
    uint8_t b = 0;
    EXPECT_EQ(readByte(&b), vErrNone);  // what was sent before the close is still delivered
    EXPECT_EQ(b, 'x');
    // After the buffered 'x', the orderly close is reported as vErrConnection on every later read
    // and on write.
    EXPECT_EQ(readByte(&b), vErrConnection);
    EXPECT_EQ(readByte(&b), vErrConnection);
    EXPECT_EQ(vStream_Write(s, reinterpret_cast<const uint8_t*>("ab"), 2), vErrConnection);
}

TEST_F(SocketStream, ResetConnectionIsReestablished) {
    peer.reset();
    uint8_t b;
    // The stream has connected again after the reset, and the listener's backlog holds that
    // connection for the accept below.
    EXPECT_EQ(readByte(&b), vErrNotReady);  // reconnected underneath
    peer.accept();
    EXPECT_EQ(vStream_Write(s, reinterpret_cast<const uint8_t*>("again"), 5), vErrNone);
    EXPECT_EQ(peer.receive(5), "again");
}

TEST_F(SocketStream, WriteThatCannotFinishIsAnError) {
    // The peer reads nothing: the buffers fill up and the write gives up with bytes unsent.
    std::vector<uint8_t> big(64 << 20, 0x55);
    EXPECT_EQ(vStream_Write(s, big.data(), static_cast<uint32_t>(big.size())), vErrWrite);
}

TEST(vStreamSocket, ConnectFailuresReportResource) {
    uint16_t port;
    {
        LoopbackPeer closed;  // a port that was just free again
        port = closed.port;
    }
    // s starts non-null, so the check below shows that a failed create writes nullptr to it.
    vStream* s = reinterpret_cast<vStream*>(0x1);
    EXPECT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &s), vErrResource);
    EXPECT_EQ(s, nullptr);
    // A null result pointer is also reported as vErrResource.
    EXPECT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), port, nullptr), vErrResource);
}

}  // namespace
