/*
 * Opens a serial device in raw mode and wraps it in a vStream, using callbacks that share one
 * SerialState. vStream_Create is called before the port is opened, so an open failure is unwound
 * through vStream_Destroy. openPort saves the terminal settings before changing them, and
 * serialDelete puts them back. serialGet serves bytes from a read buffer and refills it from the
 * descriptor only when the buffer is empty, so one read call can feed many single-byte gets.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <new>

#include "common/vStreamInternal.h"
#include "common/vStreamserial.h"

namespace {

// valid() checks this marker, and serialDelete zeroes it before freeing, so a call on a deleted
// state still holding the old value is refused.
constexpr uint16_t kSerialMarker = 0xBEEF;
constexpr size_t kPathSize = 4096;

struct SerialState {
    int baudIndex = 0;
    char path[kPathSize] = {};
    int fd = -1;
    struct termios saved = {};
    struct termios applied = {};
    bool haveSaved = false;  // restore on delete only what was read
    uint16_t marker = kSerialMarker;
    vstream_internal::ReadBuffer rx;  // reader thread only
};

bool valid(const SerialState* st) {
    return st != nullptr && st->marker == kSerialMarker;
}

// The table is in the same order as kRates in vStream_SerialBaudIndex, so an index from there maps
// straight to a speed: 9600 gives index 2, which gives B9600. An index outside the table gives B0.
speed_t speedFor(int baudIndex) {
    static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
    if (baudIndex < 0 || baudIndex >= static_cast<int>(sizeof kSpeeds / sizeof kSpeeds[0])) return B0;
    return kSpeeds[baudIndex];
}

vErr openPort(SerialState* st, int parity, int dataBits, int stopBits) {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK lets
    // the open return without waiting on the line.
    st->fd = open(st->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (st->fd < 0) {
        if (errno == ENOENT) return vErrNotFound;
        if (errno == EACCES) return vErrPermission;
        return vErrIO;
    }
    // Blocking at the descriptor level; VMIN/VTIME 0 still make a read return at once.
    if (fcntl(st->fd, F_SETFL, 0) != 0) return vErrIO;
    if (tcgetattr(st->fd, &st->saved) != 0) return vErrIO;
    // This is set only after tcgetattr succeeds, so serialDelete restores settings only when they
    // were actually read.
    st->haveSaved = true;
    struct termios t = st->saved;
    // A nonzero parity sets IGNPAR here and PARENB below, so bytes with parity errors are dropped.
    // dataBits 0 selects 8 bits and 1 selects 7. stopBits 1 selects two stop bits.
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_cflag =
        CREAD | CLOCAL | (dataBits == 0 ? CS8 : CS7) | (parity ? PARENB : 0) | (stopBits == 1 ? CSTOPB : 0);
    t.c_lflag = 0;
    // With VMIN and VTIME both 0, read returns at once with whatever is there. Waiting is left to
    // waitReadable in serialGet.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = speedFor(st->baudIndex);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    st->applied = t;
    // Flushing discards bytes that were queued before the new settings took effect.
    if (tcsetattr(st->fd, TCSANOW, &st->applied) != 0 || tcflush(st->fd, TCIOFLUSH) != 0) return vErrIO;
    return vErrNone;
}

vErr serialGet(uint8_t* byte, void* state) {
    auto* st = static_cast<SerialState*>(state);
    if (!valid(st) || byte == nullptr) return vErrParam;
    if (st->rx.take(byte)) return vErrNone;
    if (st->fd < 0) return vErrIO;
    int ready = vstream_internal::waitReadable(st->fd, vstream_internal::kGetWaitMS);
    if (ready == 0) return vErrNotReady;
    // Reads as much as the buffer holds. The first byte is returned now and the rest are served by
    // later take() calls.
    ssize_t n = read(st->fd, st->rx.data, sizeof st->rx.data);
    if (n > 0) {
        st->rx.fill(static_cast<uint32_t>(n));
        st->rx.take(byte);
        return vErrNone;
    }
    // EAGAIN and EINTR are not failures; they fall through to the hang-up check below.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return vErrIO;
    // Nothing read although poll reported a hang-up or an error: the port is gone. Answering
    // vErrNotReady here would make the reader spin, since poll keeps returning at once.
    return ready < 0 ? vErrIO : vErrNotReady;
}

vErr serialWrite(const uint8_t* buffer, uint32_t length, void* state) {
    auto* st = static_cast<SerialState*>(state);
    if (!valid(st) || (buffer == nullptr && length > 0)) return vErrParam;
    if (st->fd < 0) return vErrIO;
    if (length == 0) return vErrNone;
    ssize_t n = write(st->fd, buffer, length);
    // A partial write counts as a failure. tcdrain then blocks until the bytes have been sent.
    if (n != static_cast<ssize_t>(length)) return vErrIO;
    tcdrain(st->fd);
    return vErrNone;
}

vErr serialPut(uint8_t byte, void* state) {
    return serialWrite(&byte, 1, state);
}

// Restores the saved attributes before closing, then clears the marker before the state is freed.
vErr serialDelete(void* state) {
    auto* st = static_cast<SerialState*>(state);
    if (!valid(st)) return vErrParam;
    if (st->fd >= 0) {
        if (st->haveSaved) tcsetattr(st->fd, TCSANOW, &st->saved);
        close(st->fd);
    }
    st->marker = 0;
    delete st;
    return vErrNone;
}

}  // namespace

// Looks for an exact match only: 115200 gives 6, while an unlisted rate such as 300 gives -1.
int vStream_SerialBaudIndex(uint32_t baudRate) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < static_cast<int>(sizeof kRates / sizeof kRates[0]); i++)
        if (kRates[i] == baudRate) return i;
    return -1;
}

vErr vStream_CreateSerial(const char* path, int baudIndex, int parity, int dataBits, int stopBits,
                          vStream** stream) {
    // Bad arguments return vErrResource. The path may be at most 4095 characters, so that it and
    // its terminator fit in SerialState::path.
    if (path == nullptr || stream == nullptr || dataBits < 0 || dataBits > 1 || stopBits < 0 ||
        stopBits > 1 || strlen(path) >= kPathSize)
        return vErrResource;
    *stream = nullptr;
    auto* st = new (std::nothrow) SerialState;
    if (st == nullptr) return vErrResource;
    st->baudIndex = baudIndex;
    strcpy(st->path, path);
    vStream* s = vStream_Create(serialGet, serialPut, serialWrite, serialDelete, st);
    if (s == nullptr) {
        // The stream was not made, so st is still owned here and is freed directly.
        delete st;
        return vErrResource;
    }
    vErr err = openPort(st, parity, dataBits, stopBits);
    if (err != vErrNone) {
        // Once the stream exists, cleanup goes through the stream rather than through a direct
        // delete.
        vStream_Destroy(&s);
        return err;
    }
    *stream = s;
    return vErrNone;
}
