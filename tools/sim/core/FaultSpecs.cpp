/*
 * Applies a device's injected faults: per-kind request counts decide which reply is dropped, and a
 * sent-frame count decides which frame is bent.
 */
#include "tools/sim/core/FaultSpecs.h"

namespace hxsim {

const Fault* FaultSpecs::find(FaultKind kind) const {
    for (const Fault& f : faults_)
        if (f.kind == kind) return &f;
    return nullptr;
}

uint32_t FaultSpecs::countRequest(const std::string& kind) {
    const uint32_t n = ++requestCount_[kind];
    // Only the request whose count equals a DropReply fault's n gets 0; with n 3 for "data", the
    // third returns 0 and the fourth returns 4.
    for (const Fault& f : faults_)
        if (f.kind == FaultKind::DropReply && f.requestKind == kind && f.n == n) return 0;
    return n;
}

uint32_t FaultSpecs::count(const std::string& kind) const {
    auto it = requestCount_.find(kind);
    return it == requestCount_.end() ? 0 : it->second;
}

Bytes FaultSpecs::onSend(const Bytes& frame, std::vector<std::string>* notes) {
    ++sentFrames_;
    Bytes out = frame;
    if (const Fault* c = find(FaultKind::InsertByte); c && c->n == sentFrames_) {
        out.insert(out.begin(), 0xFF);
        notes->push_back("stray byte before frame #" + std::to_string(sentFrames_));
    }
    if (const Fault* c = find(FaultKind::CorruptByte); c && c->n == sentFrames_) {
        // When a stray byte was inserted the address sits at index 1; setting its low bit makes it
        // odd, e.g. 0x02 becomes 0x03.
        out[out.size() == frame.size() ? 0 : 1] |= 1;
        notes->push_back("odd address byte in frame #" + std::to_string(sentFrames_));
    }
    return out;
}

}  // namespace hxsim
