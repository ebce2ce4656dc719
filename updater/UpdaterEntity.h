#pragma once
/// The host side of a running module's upgrade command (0x5F): pushes a loader into the module's RAM
/// and starts it, then pushes firmware blocks in chunks that the loader checksums and writes to
/// flash, and reboots the module. Every operation returns a vErr and, on failure, leaves what it
/// was doing in trail() ("chunk 17 at 0x00010400: no reply to SUM (Timeout occurred)").

#include <stdint.h>

#include <string>

#include "common/Entity.h"
#include "common/Module.h"
#include "common/vError.h"

class UpdaterDisplayInterface;

class UpdaterEntity : public Veltrane::Helixport::EntityClass {
  public:
    static constexpr uint8_t cmdUPGRADE = 0x5F;
    enum SubCommand : uint8_t {
        val_UPGRADE_INIT = 0,
        val_UPGRADE_DATA = 1,
        val_UPGRADE_LOAD = 2,
        val_UPGRADE_PREPARE = 3,
        val_UPGRADE_SUM = 4,
        val_UPGRADE_WRITE = 5,
        val_UPGRADE_REBOOT = 6,
        val_UPGRADE_STATUS = 7,
    };
    /// Image bytes one DATA packet carries at most.
    static constexpr uint32_t kDataBytes = 26;
    /// How often one DATA packet is sent while the module reports another count.
    static constexpr uint32_t kDataAttempts = 10;
    /// How long LoaderReboot waits for a directly attached module's link to drop.
    static constexpr uint32_t kRebootDropMs = 10000;
    /// One spinner step while the module reboots: the wait for its link to drop ends early when it does.
    static constexpr uint32_t kRebootPollMs = 250;
    /// Reconnect attempts of _reconnect on the stored identity, then on the placeholder serial.
    static constexpr int kReconnectAttempts = 5;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    /// Binds the entity to a connected module (command 0x5F at index).
    void init(Veltrane::Helixport::Module* module, uint8_t index, bool validateTransfer, bool routed);

    /// INIT. vErrPacket for a reply shorter than 6 bytes, vErrTimeout without one, send errors.
    vErr LoaderInit();
    /// PREPARE for one block (its first four bytes are the big-endian load address); sets blockSize.
    /// vErrInvalidOption when refused, vErrTimeout without a reply, vErrSize for a block under 4
    /// bytes, send errors.
    vErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
    /// Sends a loader block's image (the bytes after its address) and checks the sum.
    /// _block_transfer's results; vErrSize for a block under 4 bytes.
    vErr LoaderTransfer(const uint8_t* block, uint32_t length);
    /// LOAD; when no reply comes, the module restarted into its loader: reconnects and awaits the
    /// loader's announcement. vErrTimeout when it does not come, send errors.
    vErr LoaderStart();
    /// Sends a firmware block's image in chunks of blockSize, each checked and written, drawing the
    /// progress bar. _block_transfer's and FirmwareWrite's results; vErrSize (block under 4 bytes or
    /// block size 0).
    vErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                          UpdaterDisplayInterface& display);
    /// WRITE of the chunk just sent. vErrInvalidOption when refused or unanswered, send errors.
    vErr FirmwareWrite(uint32_t length);
    /// REBOOT, then waits (spinner "Verifying Update") until a directly attached module's link drops;
    /// a routed module is given one pause. The send result, or vErrTimeout when the link stays up
    /// past kRebootDropMs.
    vErr LoaderReboot(UpdaterDisplayInterface& display);
    /// Re-establishes the module's link over the transport it was on (USB: the stored specifier;
    /// TCP/IP: UDP discovery of its serial number, which finds a new port), then on the placeholder
    /// serial number; delayMs between attempts. vErrNone or the last attempt's error.
    vErr _reconnect(uint32_t delayMs);
    /// DATA packets for length bytes, then (validateTransfer) SUM. vErrPacket (no reply to DATA or
    /// SUM, a count that stays wrong), vErrInvalidOption (sum refused or different), send errors.
    vErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks);

    /// What the last failing operation was doing and why, empty after success.
    const std::string& trail() const { return trail_; }

  private:
    /// Sends [5F sub params...].
    vErr send(uint8_t sub, uint32_t length = 0, const uint8_t* params = nullptr);
    /// send, logging a failure ("NETWORK: Error sending UPGRADE_<name>") into the trail.
    vErr request(uint8_t sub, const char* name, uint32_t length = 0, const uint8_t* params = nullptr);
    /// Awaits the reply starting [5F sub]; out gets the payload, length its size.
    vErr await(uint8_t sub, uint8_t* out, uint32_t& length);
    /// request, then await of the same sub. vErrNone with the reply; a failed send's code (trail
    /// "cannot send <name>"); the wait's code (trail "no reply to <name>"). *sent (may be null) says
    /// whether the request went out.
    vErr exchange(uint8_t sub, const char* name, uint8_t* reply, uint32_t& length, bool* sent = nullptr);
    /// Records the failure: "what (cause text)" and returns err.
    vErr fail(vErr err, vErr cause, const char* format, ...) __attribute__((format(printf, 4, 5)));

    Veltrane::Helixport::Module* targetModule = nullptr;
    bool validateTransfer = true;
    bool routed = false;
    std::string trail_;
};
