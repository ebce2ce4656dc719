// A link server that listens beyond loopback with CURVE: only clients whose public keys the server
// allows get through; with an allowed key everything works as without CURVE. Inside a network
// namespace of the test's own, on its veth address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "BrokerLab_support.h"
#include "common/vLink.h"
#include "common/vStreamclient.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/TempDir.h"

using namespace brokertest;

namespace {

uint32_t ipv4(const std::string& text) {
    uint32_t address = 0;
    inet_pton(AF_INET, text.c_str(), &address);
    return address;
}

TEST(vServerCurve, OnlyAllowedClientsGetThrough) {
    NetnsLab lab(1);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    TempDir dir;
    const std::string clients = dir.path() + "/clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0700), 0);
    zcert_t* serverCert = zcert_new();
    zcert_t* allowed = zcert_new();
    zcert_t* stranger = zcert_new();
    ASSERT_EQ(zcert_save(serverCert, (dir.path() + "/server.cert").c_str()), 0);
    ASSERT_EQ(zcert_save(allowed, (dir.path() + "/allowed.cert").c_str()), 0);
    ASSERT_EQ(zcert_save_public(allowed, (clients + "/allowed.cert").c_str()), 0);
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        const std::string host = lab.address(1);
        // A public certificate is not a key pair: the server cannot serve with it.
        {
            SharedModule publicOnly(false, ipv4(host), clients + "/allowed.cert", clients);
            EXPECT_FALSE(publicOnly.ok());
        }
        SharedModule shared(false, ipv4(host), dir.path() + "/server.cert", clients);
        ASSERT_TRUE(shared.ok());
        const char* serverKey = zcert_public_txt(serverCert);
        RawClient plain(shared.port(), host), foreign(shared.port(), host, stranger, serverKey),
            good(shared.port(), host, allowed, serverKey);
        plain.send(getRequest(3, 1));
        foreign.send(getRequest(3, 2));
        good.send(getRequest(3, 3));
        EXPECT_EQ(good.receive(), getAnswer(3, 3));
        EXPECT_FALSE(plain.receive(500));
        EXPECT_FALSE(foreign.receive(500));
        EXPECT_EQ(shared.received(), (std::vector<Bytes>{getRequest(3, 3)}));
        // A link through the client stream with the allowed key works like any other.
        vStream* stream = nullptr;
        ASSERT_EQ(vStream_CreateClientCurve(ipv4(host), shared.port(), (dir.path() + "/allowed.cert").c_str(),
                                            (dir.path() + "/server.cert").c_str(), &stream),
                  vErrNone);
        uint32_t link = vLink_Create(stream);
        ASSERT_NE(link, 0u);
        EXPECT_EQ(askThroughLink(link, getRequest(3, 7)), getAnswer(3, 7));
        vLink_Destroy(&link);
    }));
    zcert_destroy(&serverCert);
    zcert_destroy(&allowed);
    zcert_destroy(&stranger);
}

}  // namespace
