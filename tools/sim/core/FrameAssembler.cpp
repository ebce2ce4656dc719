/*
 * Rebuilds frames from the host's byte stream one byte at a time, reporting each dropped byte, and
 * builds outgoing frames with `makeFrame`.
 */
#include "tools/sim/core/FrameAssembler.h"

#include <utility>

#include "common/vProtocol.h"

namespace hxsim {

FrameAssembler::FrameAssembler(Frame onFrame, Stray onStray)
    : onFrame_(std::move(onFrame)), onStray_(std::move(onStray)) {}

void FrameAssembler::feed(uint8_t byte) {
    if (frame_.empty()) {
        const bool start =
            byte == HELIXPORT_ADDRESS_QUERY || byte == HELIXPORT_FORCE_ROUTE || (byte && !(byte & 1));
        if (!start) {
            onStray_(byte);
            return;
        }
        frame_.push_back(byte);
        return;
    }
    if (frame_.size() == 1 && byte > HELIXPORT_MAX_PAYLOAD) {
        // Not a length: the start byte was noise. Look at this byte afresh.
        onStray_(frame_[0]);
        frame_.clear();
        feed(byte);
        return;
    }
    frame_.push_back(byte);
    // A frame is complete once its length plus the two header bytes are in: 02 01 48 yields
    // address 2 with payload {48}, and a zero length completes at two bytes.
    if (frame_.size() == size_t(frame_[1]) + 2) {
        Bytes f;
        // Swapping empties `frame_` before the callback, so the callback may reset or feed again.
        f.swap(frame_);
        onFrame_(f[0], Bytes(f.begin() + 2, f.end()));
    }
}

void FrameAssembler::reset() {
    frame_.clear();
}

Bytes makeFrame(uint8_t address, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 2);
    f.push_back(address);
    f.push_back(uint8_t(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace hxsim
