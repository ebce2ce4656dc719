/*
 * Implements the scripted usbfs behaviour and the scripted kernel node. The test's methods take
 * the bus lock and fill queues; the behaviour hooks arrive with the lock held and use them up.
 * Host OUT bytes are recorded, then run through matchExpected, which moves a completed frame's
 * answers onto the IN queue. deliver() then pairs queued IN answers with the handles' waiting IN
 * transfers. Until attachLocked() has bound a device, answers only queue up.
 */
#include "tools/sim/usb/ScriptedUsb.h"

#include <algorithm>

namespace hxsim {

ScriptedUsb::ScriptedUsb(UmockdevBus& bus, uint8_t inEndpoint, uint8_t outEndpoint, int claimErrno)
    : bus_(bus), in_(inEndpoint), out_(outEndpoint), claimErrno_(claimErrno) {}

void ScriptedUsb::answerIn(const std::vector<ScriptedAnswer>& answers) {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    inAnswers_.insert(inAnswers_.end(), answers.begin(), answers.end());
    // A transfer that is already waiting is answered now, not at the next host call.
    deliver();
}

void ScriptedUsb::faultOut(ScriptedKind kind) {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    outFaults_.push_back(kind);
}

void ScriptedUsb::expect(const std::string& frame, const std::vector<ScriptedAnswer>& answers) {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    expected_.push_back({frame, answers, 0});
}

std::string ScriptedUsb::written() const {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    return written_;
}

std::string ScriptedUsb::unexpected() const {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    return unexpected_;
}

std::vector<uint8_t> ScriptedUsb::clearedHalts() const {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    return halts_;
}

int ScriptedUsb::opens() const {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    return opens_;
}

int ScriptedUsb::transfers() const {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    return transfers_;
}

void ScriptedUsb::opened(UsbfsDevice&, UsbfsHandle&) {
    ++opens_;
}

// Returns the constructor's value as it is, so the default 0 lets every claim succeed.
int ScriptedUsb::claim(UsbfsDevice&, UsbfsHandle&, unsigned) {
    return claimErrno_;
}

void ScriptedUsb::clearHalt(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) {
    halts_.push_back(endpoint);
}

int ScriptedUsb::bulkOut(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint, const uint8_t* data, size_t size) {
    // A transfer on any other endpoint fails before it is counted.
    if (endpoint != out_) return -EPIPE;
    ++transfers_;
    // A queued fault uses up the transfer: its bytes are neither recorded nor matched against
    // expected frames.
    if (!outFaults_.empty()) {
        ScriptedKind fault = outFaults_.front();
        outFaults_.pop_front();
        return fault == ScriptedKind::IoError ? -EPROTO : -EPIPE;
    }
    written_.append(reinterpret_cast<const char*>(data), size);
    matchExpected(data, size);
    // A frame completed by these bytes can answer an IN transfer that is already waiting.
    deliver();
    return 0;
}

int ScriptedUsb::bulkIn(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) {
    if (endpoint != in_) return -EPIPE;
    ++transfers_;
    deliver();
    // Always returns kWait; any answer comes through deliver().
    return kWait;
}

/// Compares the host's bytes with the expected frames in order; a frame that is complete hands
/// its answers to the IN endpoint.
void ScriptedUsb::matchExpected(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (expected_.empty()) {
            unexpected_.push_back(static_cast<char>(data[i]));
            continue;
        }
        Expected& e = expected_.front();
        // On a mismatch the partial match is dropped and only the mismatching byte counts as
        // unexpected; that byte is not tried again as the frame's first byte. Example: expecting
        // "AB", the host writes "AAB": the first A matches, the second A fails against B
        // (unexpected "A"), then B fails against A (unexpected "AB"), so the frame stays
        // unmatched.
        if (e.frame[e.matched] != static_cast<char>(data[i])) {
            unexpected_.push_back(static_cast<char>(data[i]));
            e.matched = 0;
            continue;
        }
        // The frame is complete when matched reaches its length; its answers go after any already
        // queued.
        if (++e.matched < e.frame.size()) continue;
        inAnswers_.insert(inAnswers_.end(), e.answers.begin(), e.answers.end());
        expected_.pop_front();
    }
}

/// Answers waiting IN transfers of every handle from the script.
void ScriptedUsb::deliver() {
    // Without a bound device the answers stay queued for a later call.
    if (!device_) return;
    // Handles are served in the device's order, so the first handle with waiting transfers takes
    // answers first.
    for (UsbfsHandle* h : device_->handles()) {
        while (!h->pendingIn.empty() && !inAnswers_.empty()) {
            ScriptedAnswer a = inAnswers_.front();
            inAnswers_.pop_front();
            switch (a.kind) {
                case ScriptedKind::Data:
                    device_->completeIn(*h, reinterpret_cast<const uint8_t*>(a.bytes.data()), a.bytes.size());
                    break;
                case ScriptedKind::Empty:
                    device_->completeIn(*h, nullptr, 0);
                    break;
                case ScriptedKind::Stall:
                    device_->failIn(*h, -EPIPE, 1);
                    break;
                case ScriptedKind::IoError:
                    device_->failIn(*h, -EPROTO, 1);
                    break;
            }
        }
    }
}

std::string ScriptedNode::written() const {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    return written_;
}

void ScriptedNode::feed(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    toRead_ += bytes;
}

long ScriptedNode::nodeWrite(KernelNode&, NodeHandle&, const uint8_t* data, size_t size) {
    written_.append(reinterpret_cast<const char*>(data), size);
    return static_cast<long>(size);
}

// Returns 0 at once when nothing has been fed; a short buffer leaves the rest for the next read.
long ScriptedNode::nodeRead(KernelNode&, NodeHandle&, uint8_t* buf, size_t capacity) {
    const size_t n = std::min(toRead_.size(), capacity);
    std::copy_n(toRead_.begin(), n, buf);
    toRead_.erase(0, n);
    return static_cast<long>(n);
}

}  // namespace hxsim
