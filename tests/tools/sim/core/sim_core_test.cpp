// The simulator's device-side core on its own: the frame assembler and the action scheduler.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/core/ActionScheduler.h"
#include "tools/sim/core/FrameAssembler.h"

namespace {

using hxsim::Action;
using hxsim::ActionScheduler;
using hxsim::Bytes;
using Kind = Action::Kind;

/// What an assembler made of its input, as text: "F02:05" for a frame, "S03" for a stray byte.
struct Assembled {
    std::vector<std::string> events;
    hxsim::FrameAssembler assembler{[this](uint8_t address, const Bytes& payload) {
                                        char b[8];
                                        snprintf(b, sizeof b, "F%02X:", address);
                                        std::string e = b;
                                        for (uint8_t x : payload) {
                                            snprintf(b, sizeof b, "%02X", x);
                                            e += b;
                                        }
                                        events.push_back(e);
                                    },
                                    [this](uint8_t byte) {
                                        char b[8];
                                        snprintf(b, sizeof b, "S%02X", byte);
                                        events.push_back(b);
                                    }};
    void feed(const Bytes& bytes) {
        for (uint8_t b : bytes) assembler.feed(b);
    }
};

Action send(uint8_t tag) {
    Action a;
    a.frame = {tag};
    return a;
}

Action step(Kind kind) {
    Action a;
    a.kind = kind;
    return a;
}

/// Tags of the sends and names of the steps `perform` saw, in order.
struct Performed {
    std::vector<std::string> seen;
    ActionScheduler::Perform perform() {
        return [this](Action& a) {
            seen.push_back(a.kind == Kind::Send ? "send" + std::to_string(a.frame[0])
                                                : std::string(a.kind == Kind::Leave      ? "leave"
                                                              : a.kind == Kind::TellAway ? "away"
                                                                                         : "back"));
        };
    }
};

const auto kNever = [] { return false; };

}  // namespace

TEST(SimFrameAssembler, FramesStraysAndResync) {
    const struct {
        const char* name;
        Bytes input;
        std::vector<std::string> expected;
    } cases[] = {
        {"a frame", {0x02, 0x02, 0x03, 0x48}, {"F02:0348"}},
        {"empty payload and the sync probe", {0x02, 0x00, 0xAD, 0x00}, {"F02:", "FAD:"}},
        {"force route", {0xAF, 0x01, 0x01}, {"FAF:01"}},
        {"odd and zero bytes cannot start a frame",
         {0x03, 0x00, 0xFF, 0x04, 0x00},
         {"S03", "S00", "SFF", "F04:"}},
        // 0x30 is no length (above the largest payload): the start byte was noise, 0x30 starts anew.
        {"a start byte without a length", {0x04, 0x30, 0x00, 0x02, 0x00}, {"S04", "F30:", "F02:"}},
        {"the largest payload",
         [] {
             Bytes b{0x02, 28};
             b.resize(30, 0x11);
             return b;
         }(),
         {"F02:" + std::string(56, '1')}},
        {"an unfinished frame stays pending", {0x02, 0x03, 0x01}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Assembled a;
        a.feed(c.input);
        EXPECT_EQ(a.events, c.expected);
    }
}

TEST(SimFrameAssembler, ResetForgetsAPartialFrame) {
    Assembled a;
    a.feed({0x02, 0x03, 0x01});
    a.assembler.reset();
    a.feed({0x04, 0x01, 0x09});
    EXPECT_EQ(a.events, (std::vector<std::string>{"F04:09"}));
    EXPECT_EQ(hxsim::makeFrame(0x04, {0x09}), (Bytes{0x04, 0x01, 0x09}));
}

TEST(SimActionScheduler, CarriesOutDueActionsByTimeThenByOrderAdded) {
    ActionScheduler s;
    const auto now = ActionScheduler::Clock::now();
    s.add(send(3), now - std::chrono::milliseconds(1));
    s.add(send(1), now - std::chrono::milliseconds(5));
    s.add(send(4), now - std::chrono::milliseconds(1));
    s.add(send(9), now + std::chrono::hours(1));  // not due
    s.add(send(2), now - std::chrono::milliseconds(5));
    Performed p;
    s.drainDue(false, kNever, p.perform());
    EXPECT_EQ(p.seen, (std::vector<std::string>{"send1", "send2", "send3", "send4"}));
    EXPECT_EQ(s.pendingKinds(), (std::vector<Kind>{Kind::Send}));
}

// A transport's thread sends replies but leaves a restart step, and what follows it, to the worker.
TEST(SimActionScheduler, SendsOnlyStopsAtTheFirstRestartStep) {
    ActionScheduler s;
    s.addIn(send(1), 0);
    s.addIn(step(Kind::TellAway), 0);
    s.addIn(send(2), 0);
    Performed transportThread, worker;
    s.drainDue(true, kNever, transportThread.perform());
    EXPECT_EQ(transportThread.seen, (std::vector<std::string>{"send1"}));
    s.drainDue(false, kNever, worker.perform());
    EXPECT_EQ(worker.seen, (std::vector<std::string>{"away", "send2"}));
    EXPECT_TRUE(s.empty());
}

// While one thread has the draining turn, another that comes by leaves the due actions to it: frames
// go out in schedule order, also the ones added meanwhile.
TEST(SimActionScheduler, OneDrainerAtATimeTakesWhatBecomesDueMeanwhile) {
    ActionScheduler s;
    s.addIn(send(1), 0);
    Performed outer, inner;
    s.drainDue(false, kNever, [&](Action& a) {
        outer.perform()(a);
        EXPECT_TRUE(s.draining());
        if (a.frame[0] == 1) {
            s.addIn(send(2), 0);
            s.drainDue(false, kNever, inner.perform());  // another thread's turn, in effect
        }
    });
    EXPECT_TRUE(inner.seen.empty());
    EXPECT_EQ(outer.seen, (std::vector<std::string>{"send1", "send2"}));
    EXPECT_FALSE(s.draining());
}

TEST(SimActionScheduler, DroppedSendsLeaveRestartStepsAndStopEndsADrain) {
    ActionScheduler s;
    s.addIn(send(1), 0);
    s.addIn(step(Kind::TellAway), 0);
    s.addIn(send(2), 0);
    s.addIn(step(Kind::ComeBack), 0);
    s.dropSends();
    EXPECT_EQ(s.pendingKinds(), (std::vector<Kind>{Kind::TellAway, Kind::ComeBack}));
    bool stop = false;
    Performed p;
    s.drainDue(
        false, [&] { return stop; },
        [&](Action& a) {
            p.perform()(a);
            stop = true;
        });
    EXPECT_EQ(p.seen, (std::vector<std::string>{"away"}));
    EXPECT_EQ(s.pendingKinds(), (std::vector<Kind>{Kind::ComeBack}));
}
