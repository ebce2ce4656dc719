// A link reads its socket stream on one thread and writes it on another.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/vStreamsocket.h"

namespace {

TEST(vStreamSocketThreaded, ReaderAndWriterThreadsShareTheStream) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

    vStream* s = nullptr;
    ASSERT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), &s), vErrNone);
    int peer = accept(listener, nullptr, nullptr);
    // The peer echoes everything, then closes when the host has sent it all.
    constexpr int kMessages = 200;
    const std::string message = "0123456789abcdefghijklmnopqrstu";  // one framed packet's size
    std::thread echo([&] {
        char buf[512];
        size_t total = 0;
        while (total < kMessages * message.size()) {
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            send(peer, buf, n, 0);
            total += n;
        }
        close(peer);
    });
    std::thread writer([&] {
        for (int i = 0; i < kMessages; i++)
            EXPECT_EQ(vStream_Write(s, reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                      vErrNone);
    });
    std::string received;
    vErr err = vErrNone;
    while (err == vErrNone || err == vErrNotReady) {
        uint8_t b;
        err = vStream_Read(s, &b, 1);
        if (err == vErrNone) received.push_back(static_cast<char>(b));
    }
    writer.join();
    echo.join();
    EXPECT_EQ(err, vErrConnection);  // the peer closed after the last echo
    ASSERT_EQ(received.size(), kMessages * message.size());
    for (int i = 0; i < kMessages; i++)
        EXPECT_EQ(received.substr(i * message.size(), message.size()), message);
    vStream_Destroy(&s);
    close(listener);
}

}  // namespace
