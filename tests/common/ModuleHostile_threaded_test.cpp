// The Module, Link and entity API against scripted modules that answer wrongly on purpose: store-slot
// error replies without a code, short replies, endless byte arrays, two modules behind one address.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ModuleSetup_support.h"
#include "ScriptedModule_support.h"
#include "common/Entity.h"
#include "common/Link.h"
#include "common/Module.h"

using namespace Veltrane::Helixport;
using linktest::Bytes;
using linktest::ScriptedModule;

namespace {

// The store, slot and handle that every scripted store-slot reply below echoes back, so the link's
// matching of replies to requests sees the values it asked for.
constexpr uint8_t kStore = 1, kSlot = 5, kHandle = 9;

// Points a TCP/IP link straight at the scripted module's loopback port; every other field of the
// spec stays zero.
linkSpec sLoopbackSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ipAddress = ScriptedModule::loopback();
    spec.ipPort = port;
    return spec;
}

/// A frame from module address 2 carrying payload.
Bytes sFrom2(const Bytes& payload) {
    // Frames are the address byte, a length byte, then the payload: sFrom2({0x51}) gives {0x02,
    // 0x01, 0x51}.
    Bytes frame = {0x02, static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// One Module at address 2 over TCP to one scripted peer whose handler each test or case can
// replace while the connection stays open.
class HostileModule : public ::testing::Test {
  protected:
    // The link-server path is switched off first so connectFromSpec goes to the peer's port
    // directly; the ASSERTs only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void connect() {
        ASSERT_EQ(linktest::disableEther(module_), vErrNone);
        ASSERT_EQ(module_.connectFromSpec(sLoopbackSpec(peer_.port())), vErrNone);
    }
    /// Store-slot requests are answered from a table by operation byte (payload offset 1); the
    /// operations it lacks get no answer.
    void answerSlots(const std::map<uint8_t, Bytes>& replies) {
        // Byte 2 is the first payload byte (4 marks a store-slot request) and byte 3 the
        // operation; the table is captured by value because the handler outlives the argument, and
        // an empty result means no reply.
        peer_.setHandler([replies](const Bytes& f) -> Bytes {
            if (f.size() < 4 || f[2] != 4) return {};
            auto it = replies.find(f[3]);
            return it == replies.end() ? Bytes{} : sFrom2(it->second);
        });
    }

    // Declared before module_, so the peer is built first and destroyed last, after the module has
    // let go of its link.
    ScriptedModule peer_;
    Module module_{2, 0};
};

// Each case below answers one operation badly while the others answer well, so the failure is
// pinned to that step.
TEST_F(HostileModule, StoreSlotErrorRepliesWithoutACodeAndShortRepliesAreErrors) {
    ASSERT_NO_FATAL_FAILURE(connect());
    Link* link = module_.getLink();
    const Bytes openWrite = {4, 4, kStore, kSlot, kHandle}, openRead = {4, 3, kStore, kSlot, kHandle},
                size10 = {4, 2, kStore, kSlot, 0, 10}, closed = {4, 8, kHandle, 0};
    const uint8_t data[3] = {1, 2, 3};
    uint8_t buffer[16];
    uint32_t value = 0, received = 0;
    // For instance, "write chunk: no sum" answers operation 7 with {4, 7, kHandle}, one byte short
    // of the sum the link reads, and expects vErrUnknown.
    struct Case {
        const char* name;
        std::map<uint8_t, Bytes> replies;
        std::function<vErr()> call;
        vErr expected;
    } cases[] = {
        {"capacity: error bit, code 0",
         {{1, {4, 0x81, kStore, kSlot, 0}}},
         [&] { return link->storeSlotCapacity(2, kStore, kSlot, &value); },
         vErrUnknown},
        {"size: error bit, no code",
         {{2, {4, 0x82, kStore, kSlot}}},
         [&] { return link->storeSlotSize(2, kStore, kSlot, &value); },
         vErrUnknown},
        {"open: error bit, code 0",
         {{4, {4, 0x84, kStore, kSlot, 0}}},
         [&] { return link->loadStoreSlot(2, kStore, kSlot, data, 3); },
         vErrUnknown},
        // Taken as success, the freed reply was then read for its sum.
        {"write chunk: error bit, code 0",
         {{4, openWrite}, {7, {4, 0x87, kHandle, 0}}, {8, closed}},
         [&] { return link->loadStoreSlot(2, kStore, kSlot, data, 3); },
         vErrUnknown},
        {"write chunk: the module's code",
         {{4, openWrite}, {7, {4, 0x87, kHandle, vErrMedia}}, {8, closed}},
         [&] { return link->loadStoreSlot(2, kStore, kSlot, data, 3); },
         vErrMedia},
        {"write chunk: no sum",
         {{4, openWrite}, {7, {4, 7, kHandle}}, {8, closed}},
         [&] { return link->loadStoreSlot(2, kStore, kSlot, data, 3); },
         vErrUnknown},
        {"close: error bit, code 0",
         {{4, openWrite}, {7, {4, 7, kHandle, 6}}, {8, {4, 0x88, kHandle, 0}}},
         [&] { return link->loadStoreSlot(2, kStore, kSlot, data, 3); },
         vErrUnknown},
        {"read chunk: error bit, code 0",
         {{2, size10}, {3, openRead}, {6, {4, 0x86, kHandle, 0}}, {8, closed}},
         [&] { return link->unloadStoreSlot(2, kStore, kSlot, buffer, sizeof buffer, &received); },
         vErrUnknown},
        // Shorter than four bytes: an error at once, not a time-out.
        {"read chunk: three bytes",
         {{2, size10}, {3, openRead}, {6, {4, 6, kHandle}}, {8, closed}},
         [&] { return link->unloadStoreSlot(2, kStore, kSlot, buffer, sizeof buffer, &received); },
         vErrUnknown},
    };
    // The same link serves every case; only the reply table changes, and the trace names the case
    // that fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerSlots(c.replies);
        EXPECT_EQ(c.call(), c.expected);
    }
    // A well-formed read of the announced 10 bytes comes back as exactly the bytes after the
    // handle, so the cases above fail on their replies rather than on the setup.
    answerSlots({{2, size10},
                 {3, openRead},
                 {6, {4, 6, kHandle, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}},
                 {8, closed}});
    ASSERT_EQ(link->unloadStoreSlot(2, kStore, kSlot, buffer, sizeof buffer, &received), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "abcdefghij");
}

// Byte 3's low six bits select the option; each chunk sets 0x80 (more follow) and counts i modulo
// 128 in its low bits, so the chunks never stop on their own and the reader must give up with
// vErrOverrun, reporting nothing received.
TEST_F(HostileModule, ByteArrayEndsAfterTheProtocolsChunkLimit) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // Every get of option 32 on entity 1 is answered with 300 empty chunks, each saying more follow.
    peer_.setHandler([](const Bytes& f) -> Bytes {
        if (f.size() < 5 || f[2] != 1 || (f[3] & 0x3F) != 32) return {};
        Bytes chunks;
        for (int i = 0; i < 300; ++i) {
            const Bytes c = sFrom2({1, 32, 0, static_cast<uint8_t>(0x80 | (i & 0x7F))});
            chunks.insert(chunks.end(), c.begin(), c.end());
        }
        return chunks;
    });
    EntityClass entity;
    entity.init(&module_, 1, 0);
    uint8_t buffer[64];
    uint32_t received = 0;
    EXPECT_EQ(entity.getUEIBytes(32, buffer, sizeof buffer, &received), vErrOverrun);
    EXPECT_EQ(received, 0u);
}

// Both scripted modules use address 2 on different ports; each answers three-byte frames with its
// own marker byte, so a reply shows which module a link reached.
TEST(HostileModules, TwoModulesBehindOneAddressGetALinkEach) {
    ScriptedModule first, second;
    first.setHandler([](const Bytes& f) -> Bytes { return f.size() == 3 ? sFrom2({0x51}) : Bytes{}; });
    second.setHandler([](const Bytes& f) -> Bytes { return f.size() == 3 ? sFrom2({0x52}) : Bytes{}; });
    Module a(2, 0), b(2, 0);
    ASSERT_EQ(linktest::disableEther(a), vErrNone);
    ASSERT_EQ(linktest::disableEther(b), vErrNone);
    ASSERT_EQ(a.connectFromSpec(sLoopbackSpec(first.port())), vErrNone);
    ASSERT_EQ(b.connectFromSpec(sLoopbackSpec(second.port())), vErrNone);
    EXPECT_NE(a.getLink()->getLinkId(), b.getLink()->getLinkId());
    const uint8_t pattern[1] = {0x52};
    uint8_t reply[28];
    uint32_t length = 1;
    // Only the second module answers with 0x52, the byte the one-byte pattern waits for, and it
    // must have seen exactly one connection.
    ASSERT_EQ(b.getLink()->sendPacket(2, 0x50, 0, nullptr), vErrNone);
    EXPECT_EQ(b.getLink()->receivePacket(2, pattern, &length, reply), vErrNone);
    EXPECT_EQ(second.connections(), 1);
    // A second module object for the same address and port shares the first one's link.
    Module again(2, 0);
    ASSERT_EQ(linktest::disableEther(again), vErrNone);
    ASSERT_EQ(again.connectFromSpec(sLoopbackSpec(first.port())), vErrNone);
    EXPECT_EQ(again.getLink()->getLinkId(), a.getLink()->getLinkId());
}

}  // namespace
