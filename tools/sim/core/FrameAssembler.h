#pragma once
/// The device side's framing, written apart from the client's link code so that the simulator can
/// catch the client's framing faults. A frame is [address][length][payload, `length` bytes]; it starts
/// at an even non-zero address, the address query or the force-route byte. A byte that cannot start a
/// frame is stray, and so is a start byte followed by a length above the largest payload (the length
/// byte is then looked at afresh).

#include <stdint.h>

#include <functional>

#include "tools/sim/core/Bytes.h"

namespace hxsim {

class FrameAssembler {
  public:
    using Frame = std::function<void(uint8_t address, const Bytes& payload)>;
    using Stray = std::function<void(uint8_t byte)>;

    FrameAssembler(Frame onFrame, Stray onStray);

    /// Takes one byte; calls `onFrame` when it completes a frame (the assembler is empty again by
    /// then, so the callback may `reset()` or feed more) and `onStray` for each byte it drops.
    void feed(uint8_t byte);
    /// Forgets a partly assembled frame (the link dropped or was reopened).
    void reset();

  private:
    Frame onFrame_;
    Stray onStray_;
    Bytes frame_;
};

/// The frame [address][size][payload].
Bytes makeFrame(uint8_t address, const Bytes& payload);

}  // namespace hxsim
