#pragma once
/// The module's upgrade command (0x5F): in the firmware it stages a loader in RAM and starts it (LOAD);
/// in the loader it writes flash block by block (PREPARE, DATA, SUM, WRITE) and reboots into it.

#include <stdint.h>

#include "tools/sim/core/Bytes.h"

namespace hxsim {

class FlashModel;
class ModuleContext;

/// The upgrade command's operations.
constexpr uint8_t kUpInit = 0, kUpData = 1, kUpLoad = 2, kUpPrepare = 3, kUpSum = 4, kUpWrite = 5,
                  kUpReboot = 6, kUpStatus = 7;

class UpgradeCommand {
  public:
    /// `blockSize`: the flash write block the loader announces; `flash` is written by WRITE.
    UpgradeCommand(uint16_t blockSize, FlashModel& flash) : blockSize_(blockSize), flash_(flash) {}

    /// Answers the upgrade request `p` (at least 2 bytes) through `ctx`.
    void handle(const Bytes& p, ModuleContext& ctx);
    /// Forgets a transfer under way (a new INIT or PREPARE, or a restart).
    void resetTransfer();

    /// A loader started by LOAD announces itself with [5F 02 00] until the host has seen it (sent it
    /// any upgrade request other than LOAD).
    bool loaderToAnnounce() const { return announceLoad_; }
    void setLoaderToAnnounce(bool on) { announceLoad_ = on; }

  private:
    void status(ModuleContext& ctx, uint8_t code, bool withSum = false, uint32_t sum = 0,
                bool withBlock = false);
    void prepare(const Bytes& p, ModuleContext& ctx);
    void data(const Bytes& p, ModuleContext& ctx);
    void write(const Bytes& p, ModuleContext& ctx);

    const uint16_t blockSize_;
    FlashModel& flash_;
    bool prepared_ = false;
    uint32_t writeAddress_ = 0;
    Bytes staged_;  // loader: the block being received
    Bytes ram_;     // firmware: the loader's RAM
    uint32_t ramPointer_ = 0;
    uint32_t runningSum_ = 0;
    bool announceLoad_ = false;
    // What the faults count.
    uint32_t dataCount_ = 0, sumCount_ = 0, prepareCount_ = 0, loaderDataCount_ = 0;
};

}  // namespace hxsim
