#pragma once
/// The host side of the LPC17xx ROM bootloader's serial In-System Programming protocol: autobaud,
/// one-letter text commands ended by CR LF, decimal return codes, and binary data as uuencoded lines
/// with a decimal checksum after each block of lines.

#include <stdint.h>

#include <deque>

#include "common/vError.h"
#include "common/vStream.h"
#include "updater/NXPFlashSectors.h"
#include "updater/NXPLineCoding.h"

/// Milliseconds for a reply of `bytes` characters (plus CR LF) at `baud`, plus one.
unsigned WAIT_TIME_MS(unsigned bytes, unsigned baud);

/// The line coding and the sector arithmetic are the client's own statics too
/// (`NXPSerialClass::uuencode`, `NXPSerialClass::SectorFromAddress`).
class NXPSerialClass : public NXPLineCoding, public NXPFlashSectors {
  public:
    static constexpr unsigned MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;
    static constexpr unsigned MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned LINES_PER_CHECKSUM = 20;
    static constexpr unsigned MAX_READ_RETRY = 3;
    static constexpr unsigned WRITE_ADDRESS = 0x10001000;
    static constexpr unsigned TERMINATION_SIZE = 2;
    /// The code "U" takes to unlock flash commands on the LPC17xx ROM.
    static constexpr unsigned DEFAULT_UNLOCK_CODE = 23130;
    /// Idle budgets (milliseconds without a byte arriving) of a command reply and of a checksum reply.
    static constexpr unsigned REPLY_BUDGET_MS = 100;
    static constexpr unsigned CHECKSUM_BUDGET_MS = 2000;
    /// Texts of the ISP return codes 0..19, then "Unknown error".
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    /// Opens port at the first supported rate >= baud (9600 above 230400). The serial stream's
    /// errors: vErrNotFound, vErrPermission, vErrIO (not a terminal), vErrResource.
    vErr Connect(const char* port, unsigned baud);
    /// Closes the port if open; always vErrNone.
    vErr Disconnect();
    /// Writes text; with checkEcho consumes its echo (all but the last character). The write's error.
    vErr Send(const char* text, bool checkEcho);
    /// Reads a reply of known length (expected may be null) into buffer, up to its CR LF or the limit,
    /// waiting at most WAIT_TIME_MS(expectedLength) + 20 ms without a byte. vErrNone, vErrNotReady
    /// when input ran dry first, vErrIO when the port failed. Not NUL-terminated.
    vErr Response(char* buffer, unsigned size, unsigned* count, const char* expected,
                  unsigned expectedLength);
    /// Reads one CR LF line (a leading LF dropped), NUL-terminated, giving up after budget ms without
    /// a byte. vErrNone, vErrNotReady, vErrIO.
    vErr GetLine(char* buffer, unsigned size, unsigned* count, unsigned budget);
    /// Consumes the echo of the first length characters of text; *matched says how many matched.
    vErr GetEcho(const char* text, unsigned length, unsigned* matched);
    /// Writes a command, waits waitMs, consumes its echo when echo is on. The write's error.
    vErr SendCommand(const char* command, int waitMs);
    /// Position of the status character in a reply line of count bytes (the single-digit rule).
    unsigned GetErrorIndex(unsigned count) const;
    /// Text of the return code at the start of line ("Unknown error" outside 0..19).
    static const char* GetErrorText(const char* line);
    /// The return code a reply line ends with (the digits just before its CR LF, echoed bytes before
    /// them ignored); -1 when the line ends with no number.
    static int ReturnCode(const char* line);

    /// Autobaud: "?", "Synchronized", the crystal line. A bootloader already synchronised (it echoes
    /// the "?" or stays silent, then answers a return code) is taken as it is. vErrNotReady when
    /// nothing answers, vErrIO.
    vErr Sync();
    vErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
    vErr GetPartNumber(long long* partId);
    /// "N": fills deviceId. vErrParam when refused, vErrNotReady when the lines do not come.
    vErr GetDeviceID();
    vErr ExecuteFrom(unsigned address);
    vErr SetEcho(bool on);
    vErr SetBaudRate(unsigned baud);
    vErr Unlock();
    vErr Prepare(unsigned startSector, unsigned endSector);
    vErr Erase(unsigned startSector, unsigned endSector);
    /// Uploads count bytes (a non-zero multiple of 4) to RAM. vErrParam (count, or refused),
    /// vErrTimeout (resends exhausted), vErrIO (any other checksum answer), read and write errors.
    vErr Write(unsigned address, unsigned count, const unsigned char* data);
    vErr Read(unsigned address, unsigned count, unsigned char* data);
    vErr CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count);

    vStream* stream = nullptr;
    bool echoEnabled = true;
    uint32_t baud = 0;
    uint32_t deviceId[4] = {0, 0, 0, 0};
    /// The code "U" sends.
    unsigned unlockCode = DEFAULT_UNLOCK_CODE;

    /// Text of the last command's return code ("no return code" when its reply had none).
    const char* LastCodeText() const;

  private:
    /// Writes length bytes of text, dumped to the log.
    vErr _write(const char* text, unsigned length);
    /// One byte, waiting in poll(2); *idle gains the time spent when none came.
    vErr _get(uint8_t* byte, unsigned* idle);
    /// The next byte, waiting while *idle stays under budget ms; vErrNotReady once it is spent.
    vErr _next(uint8_t* byte, unsigned* idle, unsigned budget);
    /// Sends a command and reads its status line; vErrParam (logged with its text) unless it is 0.
    vErr _command(const char* text, const char* what);
    /// "W" or "R" with its address and count (a non-zero multiple of 4, else vErrParam).
    vErr _startTransfer(const char* letter, unsigned address, unsigned count);

    std::deque<uint8_t> pending_;  ///< bytes put back after an echo that did not come
    int lastCode_ = -1;            ///< return code of the last command, -1 none
};
