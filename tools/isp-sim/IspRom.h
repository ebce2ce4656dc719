#pragma once
/// The LPC17xx ISP ROM bootloader behind a serial line: autobaud, the echo of what it receives while
/// echo is on, the commands K J N U P E W R C G A B M with their return codes, uuencoded data with the
/// checksum exchange, unlock and prepare rules, and injected faults. It has its own line parser and
/// uuencoding; nothing here is shared with the host's ISP client.

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

#include "tools/isp-sim/SectorFlash.h"
#include "tools/sim/LinkEndpoint.h"

namespace hxisp {

/// Injected faults.
struct IspFaults {
    unsigned resend = 0;     ///< answer RESEND to the next this many data checksums
    bool noSync = false;     ///< never answer "?"
    char refuseCommand = 0;  ///< command letter answered with refuseCode
    unsigned refuseCode = 0;
    unsigned refuseOccurrence = 0;  ///< only its n-th use (1-based); 0: every use
    unsigned lostEchoLine = 0;      ///< the n-th line after synchronisation (1-based) is not echoed
};

struct IspRomConfig {
    uint32_t partId = 0x26013F37;  ///< the "J" answer (an LPC1768)
    uint32_t serialWords[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};  ///< the "N" answer
    unsigned bootMajor = 4, bootMinor = 1;                                       ///< the "K" answer
    unsigned unlockCode = 23130;
    uint8_t flashFill = 0xA5;  ///< what flash holds before anything is erased
    IspFaults faults;
};

/// One command's return codes.
enum IspCode : unsigned {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
};

/// Parses a --fault text ("resend:K", "no-sync", "refuse:LETTER:CODE[:N]", "lost-echo:N") into
/// faults; false with *error set when it is not one.
bool parseFault(const std::string& text, IspFaults* faults, std::string* error);

/// Encodes up to 45 bytes as one uuencoded line (no CR LF); zero as a backquote.
std::string uuLine(const uint8_t* data, unsigned count);
/// Decodes a uuencoded line into out (both space and backquote stand for zero); false when the line
/// is shorter than its length character announces.
bool uuDecodeLine(const std::string& line, Bytes* out);

class IspRom : public hxsim::LinkEndpoint {
  public:
    explicit IspRom(IspRomConfig config);

    void hostBytes(const uint8_t* data, size_t size) override;
    void setOutput(Output output) override;
    void setPresence(Presence) override {}
    void hostConnected(bool) override {}

    /// Called (outside the ROM's lock) when a "G" command starts the part.
    void onStarted(std::function<void()> started);
    /// A copy of the flash.
    Bytes flash() const;
    bool dumpFlash(const std::string& path, std::string* error) const;
    bool started() const;
    /// Checksums answered RESEND, and "G" commands obeyed.
    unsigned resends() const;

  private:
    enum class Mode { Autobaud, AwaitSynchronized, AwaitCrystal, Command, WriteData, ReadAck, Running };

    void _byte(uint8_t b, Bytes* out);
    /// Handles a whole line (CR LF removed) in the current mode.
    void _line(const std::string& line, Bytes* out);
    void _command(const std::string& line, Bytes* out);
    void _writeData(const std::string& line, Bytes* out);
    void _readAck(const std::string& line, Bytes* out);
    void _sendReadBlock(Bytes* out);
    unsigned _execute(char letter, const std::vector<std::string>& args, Bytes* out);
    /// RAM cells for [address, address + size), or null when that range is not RAM.
    uint8_t* _ram(uint32_t address, uint32_t size);

    mutable std::mutex lock_;
    IspRomConfig config_;
    SectorFlash flash_;
    Bytes localRam_;  ///< 0x10000000, 32 KB
    Bytes ahbRam_;    ///< 0x2007C000, 32 KB
    Output output_;
    std::function<void()> startedHook_;
    Mode mode_ = Mode::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    bool prepared_[SectorFlash::kSectors] = {};
    bool started_ = false;
    bool echoLine_ = true;  ///< echo the line now being received
    unsigned linesSinceSync_ = 0;
    unsigned commandUses_ = 0;  ///< uses of the refused command so far
    unsigned resendsLeft_ = 0;
    unsigned resendsSent_ = 0;
    std::string lineBuffer_;
    // Data transfer state of "W" and "R".
    uint32_t xferAddress_ = 0, xferCount_ = 0, xferDone_ = 0, xferLines_ = 0;
    Bytes block_;
    bool badBlock_ = false;
};

}  // namespace hxisp
