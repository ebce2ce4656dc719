#include "common/vSync.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/// Records the probes a machine sends and the handshake starts it announces.
struct ProbeRecorder {
    std::vector<std::vector<uint8_t>> probes;
    int starts = 0;
    vErr result = vErrNone;  // what queueing a probe answers

    static vErr probe(void* ref, const vPacket* p) {
        auto* self = static_cast<ProbeRecorder*>(ref);
        std::vector<uint8_t> frame = {p->address, p->dataSize};
        frame.insert(frame.end(), p->data, p->data + p->dataSize);
        self->probes.push_back(frame);
        return self->result;
    }
    static void started(void* ref) { ++static_cast<ProbeRecorder*>(ref)->starts; }
};

class SyncMachine : public testing::Test {
  protected:
    void SetUp() override { vSync_Init(&sync, ProbeRecorder::probe, ProbeRecorder::started, &recorder); }

    /// Feeds all the bytes; returns the index of the first byte that completed the handshake, or -1.
    int feed(std::initializer_list<uint8_t> bytes) {
        int syncedAt = -1, i = 0;
        for (uint8_t b : bytes) {
            if (vSync_Feed(&sync, b) && syncedAt < 0) syncedAt = i;
            ++i;
        }
        return syncedAt;
    }

    ProbeRecorder recorder;
    vSync sync{};
};

TEST_F(SyncMachine, StartSendsSixAddressQueries) {
    EXPECT_EQ(vSync_Start(&sync), vErrNone);
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_EQ(recorder.probes, std::vector<std::vector<uint8_t>>(6, {0xAD, 0x00}));
    EXPECT_EQ(sync.state, kSyncStateByte1);
}

TEST_F(SyncMachine, FailedProbeLeavesTheMachineAtStart) {
    recorder.result = vErrResource;
    EXPECT_EQ(vSync_Start(&sync), vErrResource);
    EXPECT_EQ(sync.state, kSyncStateStart);
    // The next byte, whatever it is, starts over.
    recorder.result = vErrNone;
    EXPECT_EQ(feed({0x06}), -1);
    EXPECT_EQ(recorder.starts, 2);
    EXPECT_EQ(sync.state, kSyncStateByte1);
}

TEST_F(SyncMachine, Sequences) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> bytes;
        int syncedAt;      // index of the completing byte, -1 for none
        int starts;        // handshake starts, the first included
        vSyncState state;  // after the bytes
        int address = -1;  // vSync_Address after the bytes, -1 for not checked
    } cases[] = {
        {"two answers from one address", {0x06, 0x00, 0x06, 0x00}, 3, 1, kSyncStateSynced, 0x06},
        {"different second address", {0x06, 0x00, 0x08, 0x00}, -1, 2, kSyncStateByte1},
        {"odd first byte restarts", {0x07, 0x06, 0x00, 0x06, 0x00}, 4, 2, kSyncStateSynced},
        {"zero first byte restarts", {0x00, 0x04, 0x00, 0x04, 0x00}, 4, 2, kSyncStateSynced},
        {"non-zero length", {0x06, 0x01}, -1, 1, kSyncStateStart},
        {"non-zero second length", {0x06, 0x00, 0x06, 0x05}, -1, 1, kSyncStateStart},
        {"recovers after a bad length", {0x06, 0x01, 0xFF, 0x06, 0x00, 0x06, 0x00}, 6, 2, kSyncStateSynced},
        {"byte after sync restarts", {0x06, 0x00, 0x06, 0x00, 0x06}, 3, 2, kSyncStateByte1},
    };
    for (const Case& c : cases) {
        recorder = ProbeRecorder{};  // a fresh machine for each case
        SetUp();
        vSync_Start(&sync);
        EXPECT_EQ(feed(c.bytes), c.syncedAt) << c.name;
        EXPECT_EQ(recorder.starts, c.starts) << c.name;
        EXPECT_EQ(recorder.probes.size(), 6u * c.starts) << c.name;
        EXPECT_EQ(sync.state, c.state) << c.name;
        if (c.address >= 0) {
            EXPECT_EQ(vSync_Address(&sync), c.address) << c.name;
        }
    }
}

TEST_F(SyncMachine, ByteWhileSyncedStartsAHandshake) {
    EXPECT_EQ(sync.state, kSyncStateSynced);
    EXPECT_EQ(feed({0x42}), -1);
    EXPECT_EQ(recorder.probes.size(), 6u);
    EXPECT_EQ(sync.state, kSyncStateByte1);
}

}  // namespace
