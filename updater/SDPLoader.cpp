/*
 * Drives a boot ROM's download protocol through an owned SDPLoader_Interface transport, with one
 * transport over HID reports (hidapi) and one over a raw serial terminal. SDPLoader builds command
 * packets: a leading report-id byte 1, then fixed big-endian fields, padded to PACKET_SIZE. It
 * also builds data packets, which lead with byte 2. setLoader must come first, then init.
 * writeLoader and getFingerprint each begin with a status probe and return small integer codes.
 * The transports read ROM words at different offsets, so the buffer layout checks live in each
 * transport's getDataFromBuffer.
 */
#include "updater/SDPLoader.h"

#include <errno.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/vTime.h"
#include "report/Log.h"

namespace {

/// After a reply has started, this much silence ends a serial read early.
constexpr unsigned kQuietMs = 20;

/// No ROM reply is longer than a 69-byte report (70 with the report id kept); a device that keeps
/// sending past this many bytes is not answering a command, and the read stops there.
constexpr size_t kMaxReplyBytes = 1024;

// Little-endian word at byte index at; bytes 78 56 34 12 give 0x12345678. The caller bounds-checks
// at+3.
unsigned le32(const std::vector<unsigned char>& b, size_t at) {
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8 | unsigned(b[at + 2]) << 16 | unsigned(b[at + 3]) << 24;
}

/// Milliseconds left until deadline (a vTime_GetMSTicks value), 0 when passed.
int remaining(uint32_t start, unsigned budget) {
    const uint32_t spent = vTime_ElapsedMS(start);
    // Clamped at 0 because poll(2) with a negative timeout waits forever; with budget 100 and 30
    // ms spent, 70 is left.
    return spent >= budget ? 0 : int(budget - spent);
}

}  // namespace

// ---- SDPLoader ---------------------------------------------------------------------------------

SDPLoader::~SDPLoader() {
    // SDPLoader owns the transport accepted by setLoader.
    delete loader;
}

bool SDPLoader::setLoader(SDPLoader_Interface* l) {
    // Takes a transport only once. A null or second transport is refused, and the caller keeps
    // ownership of it.
    if (l == nullptr || loader != nullptr) return false;
    loader = l;
    return true;
}

int SDPLoader::init() {
    // 1 means no transport, 6 means the transport's init failed, 0 means ready.
    if (loader == nullptr) return 1;
    return loader->init() ? 0 : 6;
}

void SDPLoader::_fillCommand(std::vector<unsigned char>& packet) {
    // Zero-pads short packets; a packet already at or above PACKET_SIZE is left as it is.
    if (packet.size() < PACKET_SIZE) packet.resize(PACKET_SIZE, 0);
}

std::vector<unsigned char> SDPLoader::_command(unsigned type, unsigned address, unsigned format,
                                               unsigned count) {
    // Layout: byte 0 is 1, bytes 1-2 type, 3-6 address, 7 format, 8-11 count, all big-endian; type
    // 0x0404 at address 0x20000000 starts 01 04 04 20 00 00 00 20.
    std::vector<unsigned char> p = {1,
                                    (unsigned char)(type >> 8),
                                    (unsigned char)type,
                                    (unsigned char)(address >> 24),
                                    (unsigned char)(address >> 16),
                                    (unsigned char)(address >> 8),
                                    (unsigned char)address,
                                    (unsigned char)format,
                                    (unsigned char)(count >> 24),
                                    (unsigned char)(count >> 16),
                                    (unsigned char)(count >> 8),
                                    (unsigned char)count};
    _fillCommand(p);
    return p;
}

std::vector<unsigned char> SDPLoader::_createStatusPacket() {
    return _command(0x0505, 0, 0, 0);
}

std::vector<unsigned char> SDPLoader::_createWriteFilePacket(unsigned int address, unsigned int size) {
    // Format 0x20 with the image size as count; the data packets must follow this command.
    return _command(0x0404, address, 0x20, size);
}

std::vector<unsigned char> SDPLoader::_createJumpPacket(unsigned int address) {
    return _command(0x0B0B, address, 0, 0);
}

std::vector<unsigned char> SDPLoader::_create4ByteReadRegisterPacket(unsigned int address) {
    // Asks for a 4-byte read at address, format 0x20.
    return _command(0x0101, address, 0x20, 4);
}

std::vector<std::vector<unsigned char>> SDPLoader::_createDataPackets(
    const std::vector<unsigned char>& image) {
    std::vector<std::vector<unsigned char>> packets;
    // Cuts the image into DATA_PACKET_SIZE-1 byte chunks, each led by byte 2; the last may be
    // shorter and an empty image gives no packets.
    for (size_t p = 0; p < image.size();) {
        const size_t n = std::min<size_t>(DATA_PACKET_SIZE - 1, image.size() - p);
        std::vector<unsigned char> packet;
        packet.reserve(n + 1);
        packet.push_back(2);
        packet.insert(packet.end(), image.begin() + long(p), image.begin() + long(p + n));
        packets.push_back(std::move(packet));
        p += n;
    }
    return packets;
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& buffer) {
    // Returns before formatting when the debug bit is off.
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
    std::string text;
    char cell[8];
    for (unsigned char b : buffer) {
        snprintf(cell, sizeof cell, "%X ", b);
        text += cell;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_expectResponse(const std::vector<unsigned char>& reply) {
    unsigned v = 0;
    // Only checks that a word can be decoded; its value is ignored.
    return loader->getDataFromBuffer(reply, 0, v);
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& reply) {
    unsigned v = 0;
    return loader->getDataFromBuffer(reply, 0, v) && v == STATUS_ACK;
}

bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& reply) {
    unsigned v = 0;
    return loader->getDataFromBuffer(reply, 0, v) && v == STATUS_COMPLETE;
}

bool SDPLoader::_isConnectionAlive() {
    if (loader == nullptr) return false;
    const auto packet = _createStatusPacket();
    // Up to 5 status probes of 100 ms each; the write result is only logged, and the first
    // decodable reply counts as alive.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int written = loader->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
        _printBuffer(packet);
        std::vector<unsigned char> reply;
        const int read = loader->readData(reply, 100);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(read));
        _printBuffer(reply);
        if (_expectResponse(reply)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned int address) {
    // Codes: 2 no answer to the status probe, 3 the device spoke during the data phase, 4 final
    // status not STATUS_COMPLETE, 0 success.
    if (!_isConnectionAlive()) return 2;
    const auto command = _createWriteFilePacket(address, unsigned(image.size()));
    const int res = loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(res));
    _printBuffer(command);
    int total = 0, loop = 0;
    size_t tell = 0;
    for (const auto& packet : _createDataPackets(image)) {
        std::vector<unsigned char> reply;
        // A zero timeout only polls, though the serial transport first waits for earlier bytes to
        // leave the line. Any reply arriving before all data is sent aborts the transfer.
        const int waiting = loader->readData(reply, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(waiting));
        _printBuffer(reply);
        if (waiting > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        const int w = loader->writeData(packet);
        total += w;
        ++loop;
        // Counts payload bytes only, leaving out the leading 2.
        tell += packet.size() - 1;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", ssize_t(w),
                 total, loop - 1, long(tell), ssize_t(packet.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<unsigned char> reply;
    // The byte count is ignored; the decoded status alone decides success.
    loader->readData(reply, 100);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

void SDPLoader::startLoader(unsigned int address) {
    if (loader == nullptr) return;
    const auto packet = _createJumpPacket(address);
    const int res = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(res));
    _printBuffer(packet);
    std::vector<unsigned char> reply;
    // Reads and drops the reply so it does not show up in a later read.
    loader->readData(reply, 100);
}

bool SDPLoader::_readRegister(unsigned address, unsigned& value) {
    const auto packet = _create4ByteReadRegisterPacket(address);
    const int written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
    std::vector<unsigned char> reply;
    const int read = loader->readData(reply, 100);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(read));
    // Zeroed because getDataFromBuffer ORs into value.
    value = 0;
    return loader->getDataFromBuffer(reply, 0, value);
}

// The two words are ORed into value without clearing it, so the caller passes 0. Code 2 means no
// status answer, 7 means a register read failed.
int SDPLoader::getFingerprint(unsigned long long& value) {
    if (!_isConnectionAlive()) return 2;
    unsigned low = 0, high = 0;
    if (!_readRegister(0x401F4410, low)) return 7;
    value |= low;
    if (!_readRegister(0x401F4420, high)) return 7;
    value |= (unsigned long long)high << 32;
    return 0;
}

// ---- HID_SDPLoader -----------------------------------------------------------------------------

HID_SDPLoader::HID_SDPLoader(uint16_t vid, uint16_t pid) : vendorId(vid), productId(pid) {}

HID_SDPLoader::~HID_SDPLoader() {
    // The device is closed before hid_exit releases the library.
    if (device != nullptr) hid_close(static_cast<hid_device*>(device));
    hid_exit();
}

bool HID_SDPLoader::init() {
    hid_init();
    // A null serial number opens the first device matching the vendor and product ids.
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", device);
    return device != nullptr;
}

int HID_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
    if (device == nullptr) return -1;
    return hid_write(static_cast<hid_device*>(device), packet.data(), packet.size());
}

int HID_SDPLoader::readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) {
    if (device == nullptr) return -1;
    // Reads reports until one read times out or fails, so every call ends with one full timeoutMs
    // of silence. A timeout of 0 returns at once.
    unsigned char buffer[65];
    int total = 0;
    while (reply.size() < kMaxReplyBytes) {
        memset(buffer, 0, sizeof buffer);
        const int n =
            hid_read_timeout(static_cast<hid_device*>(device), buffer, sizeof buffer, int(timeoutMs));
        if (n <= 0) break;
        // A report with id 3 keeps only its id and 4-byte status word, so a status report then a
        // 65-byte report id 4 gives 5 + 65 = 70 bytes.
        const int take = buffer[0] == 3 ? std::min(n, 5) : n;
        reply.insert(reply.end(), buffer, buffer + take);
        total += take;
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                      unsigned int& value) {
    // Only that 70-byte shape is accepted; offset + 6 skips the 5-byte status report and the
    // second report's id, so offset 0 reads bytes 6..9.
    if (reply.size() != 70 || offset >= 16) return false;
    value |= le32(reply, offset + 6);
    return true;
}

// ---- Serial_SDPLoader --------------------------------------------------------------------------

struct PrivateSerial_SDPLoader {
    // 0 means not open; every method tests fd > 0.
    int fd = 0;
    const char* path = nullptr;
    struct termios settings {};
    /// Milliseconds (from lineStart) that the bytes written so far take to leave the line: write(2)
    /// returns once the kernel holds them, and a reply cannot come before the ROM has them all.
    uint32_t lineStart = 0;
    // Reset in lineWritten once the line has drained.
    uint64_t lineBusyMs = 0;
};

namespace {
// Must match the B115200 that init sets.
constexpr unsigned kLineRate = 115200;

/// Accounts count characters (10 bits each) written now.
void lineWritten(PrivateSerial_SDPLoader* p, size_t count) {
    const uint32_t spent = vTime_ElapsedMS(p->lineStart);
    // When earlier writes have already drained, the window restarts now; otherwise the new bytes
    // queue behind them.
    if (spent >= p->lineBusyMs) {
        p->lineStart = vTime_GetMSTicks();
        p->lineBusyMs = 0;
    }
    // 10 bits per character, rounded up: 16 bytes take 160000/115200 = 1.39, so 2 ms.
    p->lineBusyMs += (uint64_t(count) * 10 * 1000 + kLineRate - 1) / kLineRate;
}

/// Milliseconds until what was written has left the line.
unsigned lineBusy(const PrivateSerial_SDPLoader* p) {
    const uint32_t spent = vTime_ElapsedMS(p->lineStart);
    // With 89 ms queued and 30 spent, 59 ms remain.
    return spent >= p->lineBusyMs ? 0 : unsigned(p->lineBusyMs - spent);
}
}  // namespace

const unsigned char Serial_SDPLoader::ASSOCIATION[4] = {0x23, 0x45, 0x45, 0x23};

Serial_SDPLoader::Serial_SDPLoader(const char* path) : priv(new PrivateSerial_SDPLoader) {
    // The pointer is kept as given, so the path string must outlive init.
    priv->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (priv->fd > 0) {
        tcflush(priv->fd, TCIOFLUSH);
        close(priv->fd);
    }
    delete priv;
}

bool Serial_SDPLoader::init() {
    // Non-blocking, so every wait goes through poll(2) with a time limit.
    const int fd = open(priv->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", priv->path, strerror(errno));
        return false;
    }
    if (!isatty(fd)) {
        Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", priv->path);
        close(fd);
        return false;
    }
    priv->fd = fd;
    struct termios& t = priv->settings;
    tcgetattr(fd, &t);
    // Raw 8N1 with no flow control and no modem control; VMIN and VTIME 0 make read return at
    // once.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSAFLUSH, &t);
    // The line's settle time after reconfiguring, waited in poll(2) on nothing.
    poll(nullptr, 0, 1000);
    // Drops anything that arrived while the line settled.
    tcflush(fd, TCIOFLUSH);

    // Associate: bytes that came before (an LPC probe's "?") left the ROM out of step; the ROM
    // discards them and echoes these four.
    const std::vector<unsigned char> assoc = {0, ASSOCIATION[0], ASSOCIATION[1], ASSOCIATION[2],
                                              ASSOCIATION[3]};
    // The leading 0 fills the report-id slot that writeData skips, so exactly the four association
    // bytes go out.
    if (writeData(assoc) != 4) return false;
    std::vector<unsigned char> echo;
    const uint32_t start = vTime_GetMSTicks();
    // Byte by byte until the last four received equal ASSOCIATION, tolerating earlier stray bytes,
    // until ASSOCIATION_WAIT_MS has passed.
    for (;;) {
        const int left = remaining(start, ASSOCIATION_WAIT_MS);
        struct pollfd pfd = {fd, POLLIN, 0};
        if (left == 0 || poll(&pfd, 1, left) <= 0) break;
        unsigned char b;
        const ssize_t n = read(fd, &b, 1);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n != 1) continue;
        echo.push_back(b);
        if (echo.size() >= 4 && std::equal(echo.end() - 4, echo.end(), ASSOCIATION)) {
            Log::log(DEBUG_iMXSerial, "Association echoed\n");
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "No echo of the association from %s (%zu bytes came)\n", priv->path,
             echo.size());
    return false;
}

int Serial_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
    if (priv->fd <= 0 || packet.size() < 1) return -1;
    // Byte 0 is the report id and is never sent; a 1025-byte packet reports 1024.
    size_t done = 1;
    uint32_t lastProgress = vTime_GetMSTicks();
    while (done < packet.size()) {
        const ssize_t n = write(priv->fd, packet.data() + done, packet.size() - done);
        if (n > 0) {
            done += size_t(n);
            lineWritten(priv, size_t(n));
            lastProgress = vTime_GetMSTicks();
            continue;
        }
        // EAGAIN and EINTR are not failures: wait for POLLOUT, giving up after WRITE_RETRY_MS
        // without progress. Each partial write restarts that clock.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Write to %s failed: %s\n", priv->path, strerror(errno));
            return -1;
        }
        const int left = remaining(lastProgress, WRITE_RETRY_MS);
        if (left == 0) {
            Log::log(DEBUG_iMXSerial, "Write to %s made no progress for %u ms\n", priv->path, WRITE_RETRY_MS);
            return -1;
        }
        struct pollfd pfd = {priv->fd, POLLOUT, 0};
        poll(&pfd, 1, left);
    }
    return int(packet.size() - 1);
}

int Serial_SDPLoader::readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) {
    if (priv->fd <= 0) return -1;
    int count = 0;
    const uint32_t start = vTime_GetMSTicks();
    // A wait for a reply starts once what was written has left the line (also for a poll, so that
    // the data phase sees what the ROM said about the data it has taken).
    timeoutMs += lineBusy(priv);
    // Reads in 256-byte gulps, so a reply can pass kMaxReplyBytes by up to 255 bytes.
    while (reply.size() < kMaxReplyBytes) {
        unsigned char buffer[256];
        const ssize_t n = read(priv->fd, buffer, sizeof buffer);
        if (n > 0) {
            reply.insert(reply.end(), buffer, buffer + n);
            count += int(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        int left = remaining(start, timeoutMs);
        // Once bytes have come, 20 ms of silence ends the read. With timeout 100 and bytes at 10
        // ms, the read ends near 30 ms.
        if (count > 0) left = std::min<int>(left, int(kQuietMs));
        if (left == 0) break;
        struct pollfd pfd = {priv->fd, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0) break;
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                         unsigned int& value) {
    // Offset 0 needs 8 bytes, a 4-byte status then the data word, and reads bytes 4..7.
    if (offset > 15 || reply.size() < size_t(offset + 2) * 4) return false;
    value |= le32(reply, offset + 4);
    return true;
}
