#pragma once
// Scripted behaviours for tests of a host's USB code: a usbfs device whose link endpoints answer
// from a table, and a kernel-driver node that records writes and gives fed bytes to reads.
//
// The usbfs script: each bulk IN transfer takes the next IN answer (bytes, an empty packet, a stall
// or an I/O error) and waits while there is none; an OUT transfer takes the next OUT fault if one
// is queued (a stall or an I/O error; its data is not taken), else its bytes are recorded. Expected
// frames: when what the host wrote ends an expected frame, that frame's answers join the IN answers;
// bytes that do not match the next expected frame are recorded as unexpected. The behaviour records
// what the host did: written bytes, cleared halts, opens and transfers.
//
// State is guarded by the bus lock: the test's calls take it, behaviour calls come with it held.

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "tools/sim/usb/KernelNode.h"
#include "tools/sim/usb/UsbfsDevice.h"

namespace hxsim {

/// What a scripted endpoint does with one transfer.
enum class ScriptedKind { Data, Empty, Stall, IoError };

struct ScriptedAnswer {
    ScriptedKind kind = ScriptedKind::Data;
    std::string bytes;  // Data only
};

class ScriptedUsb : public UsbfsBehaviour {
  public:
    /// The link endpoints; transfers on other endpoints stall. claimErrno: claims fail with it.
    ScriptedUsb(UmockdevBus& bus, uint8_t inEndpoint, uint8_t outEndpoint, int claimErrno = 0);

    /// Lock held: binds the behaviour to the device it answers for (for answers given later).
    void attachLocked(UsbfsDevice* device) { device_ = device; }

    // The test's side; each takes the bus lock.
    /// Appends answers for bulk IN transfers (a waiting transfer takes one at once).
    void answerIn(const std::vector<ScriptedAnswer>& answers);
    /// The next OUT transfer fails (Stall or IoError) and its data is not taken.
    void faultOut(ScriptedKind kind);
    /// When the host has written `frame` (after the frames expected before it), `answers` join the
    /// IN answers.
    void expect(const std::string& frame, const std::vector<ScriptedAnswer>& answers);
    std::string written() const;
    std::string unexpected() const;
    std::vector<uint8_t> clearedHalts() const;
    int opens() const;
    int transfers() const;

  private:
    void opened(UsbfsDevice&, UsbfsHandle&) override;
    int claim(UsbfsDevice&, UsbfsHandle&, unsigned interface) override;
    void clearHalt(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) override;
    int bulkOut(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint, const uint8_t* data, size_t size) override;
    int bulkIn(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) override;
    void deliver();
    void matchExpected(const uint8_t* data, size_t size);

    struct Expected {
        std::string frame;
        std::vector<ScriptedAnswer> answers;
        size_t matched = 0;
    };

    UmockdevBus& bus_;
    const uint8_t in_, out_;
    const int claimErrno_;
    UsbfsDevice* device_ = nullptr;
    // Guarded by the bus lock:
    std::deque<ScriptedAnswer> inAnswers_;
    std::deque<ScriptedKind> outFaults_;
    std::deque<Expected> expected_;
    std::string written_, unexpected_;
    std::vector<uint8_t> halts_;
    int opens_ = 0, transfers_ = 0;
};

/// A kernel-driver node for tests: records what the host writes, reads return the bytes fed so
/// far (0 bytes at once when there are none).
class ScriptedNode : public NodeBehaviour {
  public:
    explicit ScriptedNode(UmockdevBus& bus) : bus_(bus) {}
    /// Each takes the bus lock.
    std::string written() const;
    void feed(const std::string& bytes);

  private:
    long nodeWrite(KernelNode&, NodeHandle&, const uint8_t* data, size_t size) override;
    long nodeRead(KernelNode&, NodeHandle&, uint8_t* buf, size_t capacity) override;

    UmockdevBus& bus_;
    std::string written_, toRead_;  // guarded by the bus lock
};

}  // namespace hxsim
