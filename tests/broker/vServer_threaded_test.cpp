// The link broker over a scripted module: answers routed to the client that asked, byte-array writes
// kept together, route packets held back, stream packets to subscribers only, lost answers and
// abandoned writes cleaned up. Each test runs inside a network namespace of its own.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/vLink.h"

#include "BrokerLab_support.h"
#include "tests/support/NetnsLab.h"

using namespace brokertest;

namespace {

#define IN_LAB(...)                                                   \
    NetnsLab lab(1);                                                  \
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error(); \
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] { __VA_ARGS__ }))

size_t countOf(const std::vector<Bytes>& frames, const Bytes& frame) {
    return std::count(frames.begin(), frames.end(), frame);
}

TEST(vServerBroker, EachClientGetsItsOwnAnswersInTheOrderItsRequestsArrived) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient a(shared.port()), b(shared.port());
        for (uint8_t option = 1; option <= 6; ++option) (option % 2 ? a : b).send(getRequest(3, option));
        for (uint8_t option = 1; option <= 6; option += 2) EXPECT_EQ(a.receive(), getAnswer(3, option));
        for (uint8_t option = 2; option <= 6; option += 2) EXPECT_EQ(b.receive(), getAnswer(3, option));
        EXPECT_FALSE(a.receive(300));
        EXPECT_FALSE(b.receive(300));
    });
}

TEST(vServerBroker, ARoutePacketFromAClientIsNeverForwardedNorAnswered) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient a(shared.port());
        a.send({0xAF, 0x01, 0x00});
        a.send({0xAF, 0x01, 0x01});
        a.send(getRequest(3, 9));
        EXPECT_EQ(a.receive(), getAnswer(3, 9));  // the next frame is the request's own answer
        const std::vector<Bytes> received = shared.received();
        EXPECT_EQ(received, (std::vector<Bytes>{getRequest(3, 9)}));
    });
}

TEST(vServerBroker, AByteArrayWriteReachesTheModuleWithNoOtherPacketInBetween) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient a(shared.port()), b(shared.port());
        const Bytes first = chunk(32, 0, true, 0x11), second = chunk(32, 1, true, 0x22),
                    last = chunk(32, 2, false, 0x33, 5);
        a.send(first);
        b.send(getRequest(3, 7));
        EXPECT_EQ(b.receive(), getAnswer(3, 7));
        a.send(second);
        b.send(getRequest(3, 8));
        EXPECT_EQ(b.receive(), getAnswer(3, 8));
        a.send(last);
        EXPECT_EQ(a.receive(), (Bytes{kModuleAddress, 3, 32, 32 | 0xC0, 0}));
        const std::vector<Bytes> received = shared.received();
        const auto at = std::find(received.begin(), received.end(), first);
        ASSERT_NE(at, received.end());
        ASSERT_LE(at + 3, received.end());
        EXPECT_EQ(*(at + 1), second);
        EXPECT_EQ(*(at + 2), last);
        EXPECT_EQ(received.size(), 5u) << ::testing::PrintToString(received);
        EXPECT_EQ(vServer_GetPoolCount(shared.server()), 0);
    });
}

TEST(vServerBroker, AnOutOfSequenceChunkIsDroppedAndItsPoolDiesWithItsTimeToLive) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        {
            // A client that starts a write, sends a chunk out of sequence and goes away.
            RawClient gone(shared.port());
            gone.send(chunk(32, 0, true, 0x11));
            gone.send(chunk(32, 2, false, 0x33, 5));
            // Its answer shows that the broker has seen both chunks (one connection keeps its order).
            gone.send(getRequest(3, 1));
            ASSERT_EQ(gone.receive(), getAnswer(3, 1));
        }
        EXPECT_EQ(vServer_GetPoolCount(shared.server()), 1);
        RawClient b(shared.port());
        // The pool was made by its first chunk; every UEI packet after it ages it, the client's own
        // included: 2000 more find it alive, the next destroys it.
        // In rounds that stay below the sockets' queue bounds.
        for (int done = 0; done < vSERVER_POOL_TTL - 2; done += 999) {
            const int round = std::min(999, vSERVER_POOL_TTL - 2 - done);
            for (int i = 0; i < round; ++i) b.send(getRequest(3, 1));
            for (int i = 0; i < round; ++i) ASSERT_TRUE(b.receive()) << done + i;
        }
        EXPECT_EQ(vServer_GetPoolCount(shared.server()), 1);
        b.send(getRequest(3, 2));
        ASSERT_EQ(b.receive(), getAnswer(3, 2));
        EXPECT_EQ(vServer_GetPoolCount(shared.server()), 0);
        EXPECT_EQ(countOf(shared.received(), chunk(32, 0, true, 0x11)), 0u);
        EXPECT_EQ(countOf(shared.received(), chunk(32, 2, false, 0x33, 5)), 0u);
    });
}

TEST(vServerBroker, ARequestTheModuleNeverAnswersCostsOnlyThatRequest) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient a(shared.port()), b(shared.port());
        a.send(getRequest(3, kSilentOption));
        b.send(getRequest(3, 4));
        a.send(getRequest(3, 5));
        EXPECT_EQ(b.receive(), getAnswer(3, 4));
        EXPECT_EQ(a.receive(), getAnswer(3, 5));
        EXPECT_FALSE(a.receive(300));
    });
}

TEST(vServerBroker, APacketNoRequestAskedForIsNobodysAnswer) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient a(shared.port()), b(shared.port());
        // The module answers a's request and then sends a packet of its own (a late answer, say).
        a.send(getRequest(3, kChattyOption));
        EXPECT_EQ(a.receive(), getAnswer(3, kChattyOption));
        b.send(getRequest(3, 4));
        EXPECT_EQ(b.receive(), getAnswer(3, 4));
        EXPECT_FALSE(a.receive(300));
    });
}

TEST(vServerBroker, TheLoadersAnnouncementGoesToTheFirstClientOnlyALoadsAnswerToItsSender) {
    IN_LAB({
        // Sent unasked as the server starts (a loader back on its link after LOAD): kept for the
        // server's owner, the first client that speaks.
        SharedModule shared(true, 0, "", "", kLoadAnswer);
        ASSERT_TRUE(shared.ok());
        RawClient owner(shared.port()), other(shared.port());
        owner.send(getRequest(3, 1));
        std::vector<Bytes> first;
        for (int i = 0; i < 2; ++i) first.push_back(owner.receive().value_or(Bytes{}));
        EXPECT_EQ(countOf(first, kLoadAnswer), 1u) << ::testing::PrintToString(first);
        EXPECT_EQ(countOf(first, getAnswer(3, 1)), 1u);
        // Once the owner is known, straight to it, and never the answer to another client's request.
        other.send(getRequest(3, 2));
        ASSERT_TRUE(shared.module().send(kLoadAnswer));
        EXPECT_EQ(other.receive(), getAnswer(3, 2));
        EXPECT_EQ(owner.receive(), kLoadAnswer);
        // The answer to a LOAD goes to the client that sent it.
        other.send({kModuleAddress, 2, 0x5F, 0x02});
        EXPECT_EQ(other.receive(), kLoadAnswer);
        EXPECT_FALSE(owner.receive(300));
        EXPECT_FALSE(other.receive(300));
    });
}

TEST(vServerBroker, StreamPacketsReachTheSubscribedClientsOnly) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient subscriber(shared.port()), other(shared.port());
        const Bytes enable{kModuleAddress, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
        subscriber.send(enable);
        subscriber.send(enable);  // twice: still one subscription
        const Bytes enabled{kModuleAddress, 3, 0x5D, 0xC1, 0};
        EXPECT_EQ(subscriber.receive(), enabled);
        EXPECT_EQ(subscriber.receive(), enabled);
        other.send(getRequest(3, 1));
        ASSERT_EQ(other.receive(), getAnswer(3, 1));
        const Bytes both{kModuleAddress, 5, 0x10, 0x05, 0x40, 0x12, 0x34,
                         kModuleAddress, 5, 0x10, 0x06, 0x40, 0x56, 0x78};
        // The two stream packets, then a heartbeat, which sends the buffer.
        const Bytes sent{kModuleAddress, 5, 0x10, 0x05, 0x40, 0x12, 0x34,
                         kModuleAddress, 5, 0x10, 0x06, 0x40, 0x56, 0x78,
                         kModuleAddress, 2, 0,    1};
        ASSERT_TRUE(shared.module().send(sent));
        EXPECT_EQ(subscriber.receive(), both);
        EXPECT_FALSE(subscriber.receive(300));
        EXPECT_FALSE(other.receive(300));
        // The stream packets never reach the link's own readers.
        EXPECT_EQ(vLink_GetPacket(shared.linkId()), nullptr);
    });
}

TEST(vServerBroker, StreamFramesAreSentOnceTheyHoldEnoughBytes) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        RawClient subscriber(shared.port());
        subscriber.send({kModuleAddress, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1});
        ASSERT_TRUE(subscriber.receive());
        Bytes packet{kModuleAddress, 28, 0x10, 0x05, 0x40};
        packet.resize(30, 0xEE);
        Bytes burst;
        for (int i = 0; i < 150; ++i) burst.insert(burst.end(), packet.begin(), packet.end());
        ASSERT_TRUE(shared.module().send(burst));
        // 136 packets of 30 bytes reach 4080 >= 4066: one frame; the other 14 wait for a heartbeat.
        const auto frame = subscriber.receive();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size(), 136u * 30u);
        EXPECT_FALSE(subscriber.receive(300));
    });
}

}  // namespace

namespace {

TEST(vStreamClient, ALinkThroughTheBrokerExchangesPackets) {
    IN_LAB({
        SharedModule shared;
        ASSERT_TRUE(shared.ok());
        uint32_t client = vLink_CreateClient(0x0100007Fu, shared.port(), 0);
        ASSERT_NE(client, 0u);
        EXPECT_EQ(vLink_GetStatus(client), linkStatusRunning);
        EXPECT_EQ(askThroughLink(client, getRequest(3, 6)), getAnswer(3, 6));
        EXPECT_EQ(vLink_Destroy(&client), vErrNone);
    });
}

}  // namespace
