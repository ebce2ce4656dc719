#pragma once
/// Private helpers of the descriptor-based stream transports (socket, serial).

#include <errno.h>
#include <poll.h>
#include <stdint.h>

#include "common/vError.h"

namespace vstream_internal {

/// How long a transport's get waits in poll(2) for a byte before answering vErrNotReady: the link's
/// reader sleeps in the kernel and wakes the moment a byte arrives.
constexpr int kGetWaitMS = 100;

/// Bytes read from a descriptor in one system call, served one at a time by get. Reader thread only.
struct ReadBuffer {
    uint8_t data[1024];
    uint32_t count = 0;
    uint32_t position = 0;

    /// Delivers the next buffered byte; false when none is held.
    bool take(uint8_t* byte) {
        if (position >= count) return false;
        *byte = data[position++];
        return true;
    }
    /// Marks the first n bytes of data as freshly read.
    void fill(uint32_t n) {
        count = n;
        position = 0;
    }
};

/// Waits up to `ms` for `fd` to become readable. 1 readable, 0 not yet (time-out or a signal),
/// -1 hang-up or error on the descriptor (data may still be buffered, but no more will come),
/// -2 poll failed.
inline int waitReadable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -2;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    return 1;
}

}  // namespace vstream_internal
