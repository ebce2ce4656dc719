#pragma once
/// The i.MX ROM in serial download mode: 16-byte commands, the write-file data phase, and replies of
/// the 4-byte security (HAB) word followed by a status or data. On a UART the ROM waits for the
/// association bytes 23 45 45 23, echoes them and ignores whatever came before; over USB HID the
/// commands come as report 1, data as report 2, and the replies go out as report 3 (the HAB word) and
/// report 4 (64 bytes). It has its own command parser; nothing is shared with the host's SDP client.

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/LinkEndpoint.h"

namespace hxsdp {

using Bytes = std::vector<uint8_t>;

struct SdpFaults {
    bool noAnswer = false;   ///< never reply (nor echo the association)
    bool badStatus = false;  ///< end a write file with 0x12345678 instead of 0x88888888
    bool busyData = false;   ///< report an error status after the first data bytes of a write file
};

/// Parses a --fault text ("no-answer", "bad-status", "busy-data"); false with *error set otherwise.
bool parseFault(const std::string& text, SdpFaults* faults, std::string* error);

struct SdpRomConfig {
    bool hid = false;           ///< USB HID report framing instead of the UART's raw bytes
    uint32_t hab = 0x56787856;  ///< the security word (open part)
    std::map<uint32_t, uint32_t> registers = {{0x401F4410, 0x0A0B0C0D}, {0x401F4420, 0x01020304}};
    SdpFaults faults;
};

class SdpRom : public hxsim::LinkEndpoint {
  public:
    static constexpr uint16_t READ_REGISTER = 0x0101, WRITE_REGISTER = 0x0202, WRITE_FILE = 0x0404,
                              ERROR_STATUS = 0x0505, JUMP_ADDRESS = 0x0B0B;
    static constexpr uint32_t COMPLETE = 0x88888888, IDLE = 0xF0F0F0F0;

    explicit SdpRom(SdpRomConfig config);

    /// UART bytes (or, in HID mode, one output report: its number, then its data).
    void hostBytes(const uint8_t* data, size_t size) override;
    void setOutput(Output output) override;
    void setPresence(Presence) override {}
    void hostConnected(bool) override {}

    /// Called (outside the ROM's lock) with the address of a JUMP_ADDRESS. After the jump the
    /// processor runs the loaded program: the ROM takes no more bytes until reset().
    void onJump(std::function<void(uint32_t)> jumped);
    /// The processor came back into the ROM (a reset with no valid image in flash): on a UART it
    /// waits for the association again; its memory, registers and status start as at power-on.
    void reset();
    /// The lowest written address and the bytes from there to the highest written one (gaps zero).
    uint32_t memoryImage(Bytes* bytes) const;
    unsigned filesWritten() const;

  private:
    void _byte(uint8_t b, std::vector<uint32_t>* jumps);
    void _command(std::vector<uint32_t>* jumps);
    void _dataByte(uint8_t b);
    void _fileDone();
    void _reply(uint32_t hab, const Bytes& payload);
    void _emit(const Bytes& bytes);

    SdpRomConfig config_;
    const std::map<uint32_t, uint32_t> powerOnRegisters_;
    mutable std::mutex lock_;
    Output output_;
    std::function<void(uint32_t)> jumped_;
    bool associated_ = false;
    bool left_ = false;  ///< jumped to the loaded program
    Bytes window_;       ///< the last bytes while waiting for the association
    Bytes command_;      ///< the command being collected
    uint32_t status_ = IDLE;
    // The data phase of a write file.
    uint32_t dataAddress_ = 0, dataLeft_ = 0, dataTaken_ = 0;
    std::map<uint32_t, uint8_t> memory_;
    unsigned files_ = 0;
};

}  // namespace hxsdp
