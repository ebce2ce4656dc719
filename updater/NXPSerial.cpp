/*
 * Drives an LPC17xx ISP bootloader over a serial stream. Connect opens the port, and Sync performs
 * the "?" / "Synchronized" handshake and sends the crystal value. The command methods send their
 * text through SendCommand, and all of them except G read a return-code line through _command.
 * Every received byte comes through _get, which first drains pending_, where GetEcho pushes back
 * bytes from an echo that never completed, so the next Response or GetLine reads them again.
 * echoEnabled, set by Sync and SetEcho, decides whether sent lines have their echo consumed, and
 * lastCode_ keeps the code of the last command.
 */
#include "updater/NXPSerial.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/vStreamserial.h"
#include "common/vTime.h"
#include "report/Log.h"

namespace {

// Connect passes the index into this table, not the rate itself, to vStream_CreateSerial.
constexpr unsigned kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr unsigned kRateCount = sizeof kRates / sizeof kRates[0];

// True when logging for package is switched on; callers test it so that the costly dumps are built
// only when they will be printed.
bool active(uint32_t package) {
    return (Log::package_bitmask & package) != 0;
}

/// "HH HH ..] [chars" of a byte range, as the send and receive dumps show it.
std::string dump(const uint8_t* data, unsigned count) {
    // Example: the bytes 'O', 'K', CR, LF give "4F 4B 0D 0A] [OK\r\n". The caller's format string
    // supplies the outer brackets.
    std::string hex, chars;
    char cell[8];
    for (unsigned i = 0; i < count; ++i) {
        snprintf(cell, sizeof cell, "%s%02X", i == 0 ? "" : " ", data[i]);
        hex += cell;
        if (data[i] == '\r')
            chars += "\\r";
        else if (data[i] == '\n')
            chars += "\\n";
        else
            chars += (data[i] >= 0x20 && data[i] < 0x7F) ? char(data[i]) : ' ';
    }
    return hex + "] [" + chars;
}

/// t after byte b: progress through CR LF.
unsigned terminator(unsigned t, uint8_t b) {
    // State 0 means no progress, 1 means after CR and 2 means after CR LF. A CR always moves to 1,
    // so "\r\r\n" still reaches 2, and any other byte resets to 0.
    if (t == 0 && b == '\r') return 1;
    if (t == 1 && b == '\n') return 2;
    return b == '\r' ? 1 : 0;
}

}  // namespace

// Indexed by the ISP return code. GetErrorText, _command and LastCodeText clamp codes outside
// 0..MAX_ERROR to the last entry.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Milliseconds allowed for bytes at baud, including the final +1. Example: 14 bytes at 9600 baud
// give (126000 + 18000) / 9600 + 1 = 16. A zero baud returns 1 instead of dividing by zero.
unsigned WAIT_TIME_MS(unsigned bytes, unsigned baud) {
    if (baud == 0) return 1;
    return (9000 * bytes + 18000) / baud + 1;
}

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

vErr NXPSerialClass::Connect(const char* port, unsigned requested) {
    // Calling Disconnect first means a second Connect releases the earlier stream and discards its
    // pushed-back bytes.
    Disconnect();
    // When requested is above the top rate, index 2 (9600) is used. Otherwise the first rate at or
    // above requested is chosen, so 100000 gives 115200 and 0 gives 2400.
    int index = 2;
    if (requested <= kRates[kRateCount - 1]) {
        for (unsigned i = 0; i < kRateCount; ++i) {
            if (kRates[i] >= requested) {
                index = int(i);
                break;
            }
        }
    }
    baud = kRates[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%u)\n", port, index, baud);
    vErr err = vStream_CreateSerial(port, index, 0, 0, 0, &stream);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", port, vError_GetErrorText(err));
        // A failed open leaves stream null, so every later _get and _write returns vErrIO.
        stream = nullptr;
    }
    pending_.clear();
    return err;
}

// May be called with no stream open; pending_ is cleared either way.
vErr NXPSerialClass::Disconnect() {
    if (stream != nullptr) vStream_Destroy(&stream);
    stream = nullptr;
    pending_.clear();
    return vErrNone;
}

// Returns bytes pushed back by GetEcho before it reads the stream. Each not-ready read adds its
// elapsed time to *idle, at least 1 ms, so the caller's budget runs out even when reads return at
// once.
vErr NXPSerialClass::_get(uint8_t* byte, unsigned* idle) {
    if (!pending_.empty()) {
        *byte = pending_.front();
        pending_.pop_front();
        return vErrNone;
    }
    if (stream == nullptr) return vErrIO;
    const uint32_t start = vTime_GetMSTicks();
    vErr err = vStream_Read(stream, byte, 1);
    if (err == vErrNotReady) {
        uint32_t spent = vTime_ElapsedMS(start);
        *idle += spent == 0 ? 1 : spent;
    }
    return err;
}

// *idle is shared by every read of one Response, GetLine or GetEcho call, so budget limits the
// whole reply and not each byte.
vErr NXPSerialClass::_next(uint8_t* byte, unsigned* idle, unsigned budget) {
    while (*idle < budget) {
        vErr err = _get(byte, idle);
        if (err != vErrNotReady) return err;
        Log::log(DEBUG_NXPSerial_E, ".");
    }
    return vErrNotReady;
}

vErr NXPSerialClass::_write(const char* text, unsigned length) {
    if (stream == nullptr) return vErrIO;
    if (active(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s]\n",
                 dump(reinterpret_cast<const uint8_t*>(text), length).c_str());
    return vStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
}

// With checkEcho, reads back every character but the last. The matched count is discarded here, so
// a short echo does not change the result.
vErr NXPSerialClass::Send(const char* text, bool checkEcho) {
    const unsigned length = unsigned(strlen(text));
    vErr err = _write(text, length);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(err));
        return err;
    }
    if (checkEcho && length > 0) {
        unsigned matched = 0;
        GetEcho(text, length - 1, &matched);
    }
    return err;
}

vErr NXPSerialClass::GetEcho(const char* text, unsigned length, unsigned* matched) {
    if (active(DEBUG_NXPSerial_E))
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %u, ...)\nrecv Echo:[",
                 dump(reinterpret_cast<const uint8_t*>(text), length).c_str(), length);
    *matched = 0;
    unsigned idle = 0;
    vErr err = vErrNone;
    // Bytes that did not match: when the echo never completes they are the reply itself (a lost
    // echo), so they go back to the input instead of being dropped.
    std::string strays;
    // A byte that does not match is kept in strays, and the same position is tried again with the
    // next byte, until all length bytes match or REPLY_BUDGET_MS of idle time has passed.
    while (*matched < length) {
        uint8_t b = 0;
        if ((err = _next(&b, &idle, REPLY_BUDGET_MS)) != vErrNone) break;
        if (b == uint8_t(text[*matched])) {
            ++*matched;
            Log::log(DEBUG_NXPSerial_E, " %02X", b);
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", b, uint8_t(text[*matched]));
            strays += char(b);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    // Pushing the strays to the front in reverse keeps their arrival order at the head of
    // pending_. When the echo completed, the strays are dropped.
    if (*matched < length)
        for (auto it = strays.rbegin(); it != strays.rend(); ++it) pending_.push_front(uint8_t(*it));
    return err;
}

vErr NXPSerialClass::Response(char* buffer, unsigned size, unsigned* count, const char* expected,
                              unsigned expectedLength) {
    // Stops after limit bytes (expectedLength when expected is given, else size - 1) or after CR
    // LF.
    const unsigned limit = expected != nullptr ? expectedLength : size - 1;
    // Example: an expectedLength of 4 at 115200 baud gives (36000 + 18000) / 115200 + 1 + 20 = 21
    // ms.
    const unsigned wait = WAIT_TIME_MS(expectedLength, baud) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%u bytes, %u, %u ms]\n", expectedLength, baud,
             wait);
    *count = 0;
    unsigned position = 0, t = 0, idle = 0;
    vErr err = vErrNone;
    while (position < limit && position < size && t < 2) {
        uint8_t b = 0;
        if ((err = _next(&b, &idle, wait)) != vErrNone) break;
        // A leading CR or LF is skipped while position is still 0, and a NUL is skipped at
        // positions 0 to 2. Skipped bytes do not count toward limit.
        if (position == 0 && b == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (position == 0 && b == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        if (position <= 2 && b == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A mismatch is only logged and the byte is still stored, so callers compare the buffer
        // themselves, as Sync does with memcmp.
        if (expected != nullptr && b != uint8_t(expected[position])) {
            const char e = expected[position];
            Log::log(
                DEBUG_NXPSerial_E,
                "Error Test_Serial_Response() Expected byte %u does not match [[%02X] %c != %c [%02X]]\n",
                position, b, (b >= 0x20 && b < 0x7F) ? char(b) : ' ', (e >= 0x20 && e < 0x7F) ? e : ' ',
                uint8_t(e));
        }
        t = terminator(t, b);
        // buffer is not NUL-terminated here; Sync terminates it itself before it prints it.
        buffer[(*count)++] = char(b);
        ++position;
    }
    if (active(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s]\n",
                 dump(reinterpret_cast<uint8_t*>(buffer), *count).c_str());
    return err;
}

// Reads one line into buffer and always NUL-terminates it, stopping after CR LF or when size - 1
// bytes are stored. A leading LF is skipped and is not stored.
vErr NXPSerialClass::GetLine(char* buffer, unsigned size, unsigned* count, unsigned budget) {
    *count = 0;
    unsigned t = 0, idle = 0;
    vErr err = vErrNone;
    while (*count + 1 < size && t < 2) {
        uint8_t b = 0;
        if ((err = _next(&b, &idle, budget)) != vErrNone) break;
        if (*count == 0 && b == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        t = terminator(t, b);
        buffer[(*count)++] = char(b);
    }
    buffer[*count] = '\0';
    // A line without CR LF, whether the buffer filled or the stream ended it, returns vErrNotReady
    // even though bytes were stored.
    if (err == vErrNone && t < 2) err = vErrNotReady;
    if (active(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %u %s [%s]\n",
                 dump(reinterpret_cast<uint8_t*>(buffer), *count).c_str(), *count,
                 t == 2 ? "term" : "non-term", vError_GetErrorText(err));
    return err;
}

// Sleeps for waitMs when it is positive, even after a failed write. With echo on, it reads back
// every character but the last and only logs a short echo.
vErr NXPSerialClass::SendCommand(const char* command, int waitMs) {
    const unsigned length = unsigned(strlen(command));
    vErr err = _write(command, length);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        vTime_MSSleep(uint32_t(waitMs));
    }
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", vError_GetErrorText(err));
        return err;
    }
    if (echoEnabled && length > 0) {
        unsigned matched = 0;
        GetEcho(command, length - 1, &matched);
        if (matched != length - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%u!=%u]\n", matched, length);
    }
    return vErrNone;
}

unsigned NXPSerialClass::GetErrorIndex(unsigned count) const {
    // Returns 0 with echo off or with fewer than 3 bytes; otherwise the value is derived from
    // count and TERMINATION_SIZE.
    if (!echoEnabled || count < 3) return 0;
    return count - TERMINATION_SIZE - 1;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    // strtol with base 0 accepts decimal, 0x-prefixed hex and leading-zero octal. Any code outside
    // 0..MAX_ERROR maps to the last text.
    long code = strtol(line, nullptr, 0);
    if (code < 0 || code > long(MAX_ERROR)) code = MAX_ERROR;
    return ERROR_TEXT[code];
}

// Takes the digits just before any trailing CR and LF, at most 9 of them, so atoi stays within
// int. Examples: "0\r\n" gives 0, "19\r\n" gives 19, and "OK\r\n" gives -1 because it ends in no
// digit.
int NXPSerialClass::ReturnCode(const char* line) {
    size_t end = strlen(line);
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    size_t begin = end;
    while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9' && end - begin < 9) --begin;
    if (begin == end) return -1;
    return atoi(std::string(line + begin, end - begin).c_str());
}

vErr NXPSerialClass::_command(const char* text, const char* what) {
    vErr err = SendCommand(text, 0);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, vError_GetErrorText(err));
        return err;
    }
    char line[1024];
    unsigned n = 0;
    err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS);
    // A read error counts only when the line held no code, so digits that arrived before the
    // budget ran out are still used.
    lastCode_ = ReturnCode(line);
    if (err != vErrNone && lastCode_ < 0) {
        Log::log(DEBUG_NXPSerial, "%s: no reply [%s]\n", what, vError_GetErrorText(err));
        return err;
    }
    // Any non-zero code, including -1 from a complete line without digits, returns vErrParam;
    // LastCodeText gives its text afterwards.
    if (lastCode_ != 0) {
        const int code = lastCode_ < 0 || lastCode_ > int(MAX_ERROR) ? int(MAX_ERROR) : lastCode_;
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
        return vErrParam;
    }
    return vErrNone;
}

const char* NXPSerialClass::LastCodeText() const {
    if (lastCode_ < 0) return "no return code";
    return ERROR_TEXT[lastCode_ > int(MAX_ERROR) ? MAX_ERROR : unsigned(lastCode_)];
}

vErr NXPSerialClass::Sync() {
    static const char kSynchronized[] = "Synchronized\r\n";
    char buffer[1024];
    unsigned n = 0;
    // Sends a bare "?" and expects the 14 bytes "Synchronized\r\n" in reply.
    vErr err = Send("?", false);
    if (err != vErrNone) return err;
    err = Response(buffer, sizeof buffer, &n, kSynchronized, 14);
    if (err != vErrNone) {
        buffer[n] = '\0';
        // A bootloader synchronised earlier (by an earlier run on this port) takes "?" as the start
        // of a command line: it echoes it (echo on) or stays silent (echo off), and answers the
        // line's end with a return code.
        if (err == vErrNotReady && (n == 0 || (n == 1 && buffer[0] == '?'))) {
            // One byte "?" back means echo was on, and nothing back means it was off. Up to three
            // lines are then read while looking for a return code.
            const bool echoed = n == 1;
            if (Send("\r\n", false) == vErrNone) {
                for (int i = 0; i < 3; ++i) {
                    char line[64];
                    unsigned got = 0;
                    if (GetLine(line, sizeof line, &got, REPLY_BUDGET_MS) != vErrNone) break;
                    if (ReturnCode(line) >= 0) {
                        echoEnabled = echoed;
                        Log::log(DEBUG_NXPSerial, "Bootloader already synchronised (echo %s)\n",
                                 echoed ? "on" : "off");
                        return vErrNone;
                    }
                }
            }
        }
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 "Synchronized\\r\\n", buffer);
        return err;
    }
    // A wrong text is only logged; the handshake continues regardless.
    if (n < 14 || memcmp(buffer, kSynchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", "Synchronized\\r\\n");
    if ((err = Send(kSynchronized, false)) != vErrNone) return err;
    // Reads back the first 13 bytes of the sent text, then an OK line. Both reads only consume the
    // bytes, and their results are not checked.
    Response(buffer, sizeof buffer, &n, kSynchronized, 13);
    memset(buffer, 0, sizeof buffer);
    Response(buffer, sizeof buffer, &n, "OK\r\n", 4);
    if (n < 2 || memcmp(buffer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%.*s] != [%s]\n", int(n), buffer,
                 "OK\\r\\n");
    char crystal[32];
    // CRYSTAL_DEFAULT times 1000, rounded to the nearest integer; for example, a value of 12.0
    // sends "12000\r\n".
    snprintf(crystal, sizeof crystal, "%d\r\n", int(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
    if ((err = Send(crystal, false)) != vErrNone) return err;
    Response(buffer, sizeof buffer, &n, crystal, unsigned(strlen(crystal)) - 1);
    err = Response(buffer, sizeof buffer, &n, "OK\r\n", 4);
    // echoEnabled is set only when the final OK arrives within its wait.
    if (err == vErrNone) echoEnabled = true;
    return err;
}

vErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
    // K answers with its return code and then two lines, parsed with base 0 and cut to 8 bits as
    // major and minor.
    vErr err = _command("K\r\n", "K");
    if (err != vErrNone) return err;
    char line[1024];
    unsigned n = 0;
    if ((err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS)) != vErrNone) return err;
    *major = static_cast<unsigned char>(strtol(line, nullptr, 0));
    if ((err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS)) != vErrNone) return err;
    *minor = static_cast<unsigned char>(strtol(line, nullptr, 0));
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
    return vErrNone;
}

vErr NXPSerialClass::GetPartNumber(long long* partId) {
    vErr err = _command("J\r\n", "J");
    if (err != vErrNone) return err;
    char line[1024];
    unsigned n = 0;
    if ((err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS)) != vErrNone) return err;
    *partId = static_cast<int32_t>(strtoul(line, nullptr, 0));
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", *partId);
    return vErrNone;
}

vErr NXPSerialClass::GetDeviceID() {
    vErr err = _command("N\r\n", "N");
    if (err != vErrNone) return err;
    // N answers with four number lines, stored into deviceId in order. A failed line returns early
    // and leaves the words already read in place.
    for (int i = 0; i < 4; ++i) {
        char line[32];
        unsigned n = 0;
        if ((err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS)) != vErrNone) return err;
        deviceId[i] = static_cast<uint32_t>(strtoul(line, nullptr, 0));
    }
    return vErrNone;
}

vErr NXPSerialClass::ExecuteFrom(unsigned address) {
    char text[64];
    snprintf(text, sizeof text, "G %u T\r\n", address);
    // G goes out through SendCommand alone, so no return code is read and lastCode_ is left
    // unchanged.
    return SendCommand(text, 0);
}

vErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    vErr err = _command(text, "A");
    // echoEnabled changes only after the device accepted A; the reply to A itself is read with the
    // old setting.
    if (err == vErrNone) echoEnabled = on;
    return err;
}

vErr NXPSerialClass::SetBaudRate(unsigned rate) {
    char text[64];
    snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    return _command(text, "B");
}

vErr NXPSerialClass::Unlock() {
    char text[64];
    snprintf(text, sizeof text, "U %u\r\n", unlockCode);
    return _command(text, "U");
}

vErr NXPSerialClass::Prepare(unsigned startSector, unsigned endSector) {
    // A reversed range is rejected locally with vErrParam, and nothing is sent.
    if (startSector > endSector) return vErrParam;
    char text[64];
    snprintf(text, sizeof text, "P %u %u\r\n", startSector, endSector);
    return _command(text, "P");
}

vErr NXPSerialClass::Erase(unsigned startSector, unsigned endSector) {
    if (startSector > endSector) return vErrParam;
    char text[64];
    snprintf(text, sizeof text, "E %u %u\r\n", startSector, endSector);
    return _command(text, "E");
}

vErr NXPSerialClass::CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count) {
    // Accepts only a flash address aligned to 256 and one of the four copy sizes that CopyLength
    // produces.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return vErrParam;
    char text[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return _command(text, "C");
}

vErr NXPSerialClass::_startTransfer(const char* letter, unsigned address, unsigned count) {
    // W and R take a non-zero multiple of 4 bytes; any other count returns vErrParam without
    // sending.
    if (count == 0 || count % 4 != 0) return vErrParam;
    char text[64];
    snprintf(text, sizeof text, "%s %u %u\r\n", letter, address, count);
    return _command(text, letter);
}

vErr NXPSerialClass::Write(unsigned address, unsigned count, const unsigned char* data) {
    vErr err = _startTransfer("W", address, count);
    if (err != vErrNone) return err;
    unsigned sent = 0, acknowledged = 0, lines = 0, resends = MAX_READ_RETRY;
    char text[64];
    char line[96];
    char reply[1024];
    // With echo off a block's lines and its checksum go out in one write: the line then carries
    // them back to back, with no turnaround between lines. With echo on each line's echo is read.
    std::string block;
    while (sent < count) {
        // Each line carries up to MAX_BYTES_PER_LINE bytes. A checksum follows every
        // LINES_PER_CHECKSUM lines and also follows the last line.
        const unsigned n = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
        uuencode(line, data + sent, n);
        strcat(line, "\r\n");
        sent += n;
        if (echoEnabled) {
            if ((err = Send(line, true)) != vErrNone) return err;
        } else {
            block += line;
        }
        if (++lines < LINES_PER_CHECKSUM && sent < count) continue;
        // The checksum covers only the bytes since the last OK, from acknowledged to sent.
        const uint32_t c = sum(data + acknowledged, sent - acknowledged);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%u)\n", c, c);
        snprintf(text, sizeof text, "%u\r\n", c);
        block += text;
        // With echo on, the lines have already gone out one by one, so block holds just the
        // checksum here, and its echo is read.
        if ((err = Send(block.c_str(), echoEnabled)) != vErrNone) return err;
        block.clear();
        const uint32_t start = vTime_GetMSTicks();
        unsigned got = 0;
        // The OK or RESEND reply gets CHECKSUM_BUDGET_MS instead of REPLY_BUDGET_MS. GetLine
        // NUL-terminates reply even on failure, so the strcmp calls below see an empty string when
        // nothing came.
        vErr read = GetLine(reply, sizeof reply, &got, CHECKSUM_BUDGET_MS);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %u ms\n", vTime_ElapsedMS(start) + 1);
        if (strcmp(reply, "OK\r\n") == 0) {
            acknowledged = sent;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", sent, count,
                     sent * 100.0 / count);
        } else if (strcmp(reply, "RESEND\r\n") == 0) {
            // The transfer ends with vErrTimeout when resends reaches 0; with a MAX_READ_RETRY of
            // 3, for example, the third RESEND ends it.
            if (--resends < 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return vErrTimeout;
            }
            // Rewinding to the last acknowledged byte re-encodes and resends the whole block.
            sent = acknowledged;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
            // An empty reply without an I/O error means the device stayed silent, which returns
            // vErrNotReady; any other reply returns vErrIO.
            return got == 0 && read != vErrIO ? vErrNotReady : vErrIO;
        }
        lines = 0;
    }
    return vErrNone;
}

vErr NXPSerialClass::Read(unsigned address, unsigned count, unsigned char* data) {
    vErr err = _startTransfer("R", address, count);
    if (err != vErrNone) return err;
    unsigned received = 0, acknowledged = 0, lines = 0, resends = MAX_READ_RETRY;
    char line[1024];
    while (received < count) {
        unsigned n = 0;
        if ((err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS)) != vErrNone) return err;
        // A line that announces more than the remaining room decodes to 0 bytes and adds nothing
        // to received.
        received += uudecode(data + received, count - received, line);
        if (++lines < LINES_PER_CHECKSUM && received < count) continue;
        // After LINES_PER_CHECKSUM lines, or after the last one, the next line is the device's
        // checksum of the bytes received since the last OK.
        if ((err = GetLine(line, sizeof line, &n, REPLY_BUDGET_MS)) != vErrNone) return err;
        const uint32_t expected = static_cast<uint32_t>(strtoul(line, nullptr, 0));
        if (expected == sum(data + acknowledged, received - acknowledged)) {
            if ((err = Send("OK\r\n", false)) != vErrNone) return err;
            // With echo on, the OK is read back with an expected length of 3 in mid-transfer and 4
            // after the last block.
            if (echoEnabled) Response(line, sizeof line, &n, "OK\r\n", received < count ? 3 : 4);
            acknowledged = received;
            Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", received, count,
                     received * 100.0 / count);
        } else {
            // A mismatch uses up one retry, asks for the block again and rewinds received to the
            // last acknowledged byte.
            if (--resends < 1) return vErrTimeout;
            if ((err = Send("RESEND\r\n", echoEnabled)) != vErrNone) return err;
            received = acknowledged;
        }
        lines = 0;
    }
    return vErrNone;
}
