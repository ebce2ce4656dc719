/*
 * Simulates the ROM's serial download side. `hostBytes` takes input under `lock_`. On a UART each
 * byte passes through `_byte`, which first looks for the association in a four-byte sliding
 * window, then feeds either an open write-file data phase or a 16-byte command. Over HID, report 1
 * carries a command and report 2 carries data. `_command` decodes the big-endian fields and
 * answers through `_reply` and `_emit`, which call the output callback while still holding the
 * lock. Jump addresses are collected under the lock, and the jump callback runs only after the
 * lock is released.
 */
#include "tools/sim/rom/SdpRom.h"

#include <algorithm>

namespace hxsdp {

namespace {
// The association bytes: waited for on the UART, then echoed back.
const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

// Big-endian read of four bytes; callers read only inside the 16-byte command.
uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Appends the word low byte first, e.g. 0x12345678 becomes 78 56 34 12.
void putLe32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

bool parseFault(const std::string& text, SdpFaults* faults, std::string* error) {
    // Each call sets one flag, so repeated calls add faults together.
    if (text == "no-answer")
        faults->noAnswer = true;
    else if (text == "bad-status")
        faults->badStatus = true;
    else if (text == "busy-data")
        faults->busyData = true;
    else {
        *error = "unknown fault '" + text + "' (no-answer, bad-status, busy-data)";
        return false;
    }
    return true;
}

// The power-on registers are copied from the moved-in config. An HID ROM starts associated,
// because HID framing has no association handshake.
SdpRom::SdpRom(SdpRomConfig config)
    : config_(std::move(config)), powerOnRegisters_(config_.registers), associated_(config_.hid) {}

void SdpRom::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    // `files_` and both callbacks survive a reset.
    config_.registers = powerOnRegisters_;
    associated_ = config_.hid;
    left_ = false;
    window_.clear();
    command_.clear();
    status_ = IDLE;
    dataAddress_ = dataLeft_ = dataTaken_ = 0;
    memory_.clear();
}

void SdpRom::setOutput(Output output) {
    std::lock_guard<std::mutex> hold(lock_);
    output_ = std::move(output);
}

void SdpRom::onJump(std::function<void(uint32_t)> jumped) {
    std::lock_guard<std::mutex> hold(lock_);
    jumped_ = std::move(jumped);
}

unsigned SdpRom::filesWritten() const {
    std::lock_guard<std::mutex> hold(lock_);
    return files_;
}

uint32_t SdpRom::memoryImage(Bytes* bytes) const {
    std::lock_guard<std::mutex> hold(lock_);
    bytes->clear();
    if (memory_.empty()) return 0;
    // `memory_` is ordered, so its first and last keys are the lowest and highest written
    // addresses. Example: bytes written at 0x20 and 0x23 give a 4-byte image (middle bytes zero)
    // and return 0x20.
    const uint32_t low = memory_.begin()->first, high = memory_.rbegin()->first;
    bytes->assign(size_t(high - low) + 1, 0);
    for (const auto& [address, value] : memory_) (*bytes)[address - low] = value;
    return low;
}

void SdpRom::hostBytes(const uint8_t* data, size_t size) {
    std::vector<uint32_t> jumps;
    std::function<void(uint32_t)> jumped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // After a jump every byte is dropped until `reset()`.
        if (left_) return;
        if (config_.hid) {
            // One output report: 1 a command, 2 data; anything else is not the ROM's.
            if (size == 0) return;
            if (data[0] == 1) {
                // Up to 16 bytes after the report number, zero-padded to 16, so a short report
                // still makes a whole command.
                command_.assign(data + 1, data + std::min<size_t>(size, 17));
                command_.resize(16, 0);
                _command(&jumps);
            } else if (data[0] == 2) {
                // A data report with no write pending is ignored, and bytes beyond `dataLeft_` are
                // dropped.
                for (size_t i = 1; i < size && dataLeft_ > 0; ++i) _dataByte(data[i]);
            }
        } else {
            // A jump sets `left_` and stops the loop, so bytes after it in the same buffer are
            // lost.
            for (size_t i = 0; i < size && !left_; ++i) _byte(data[i], &jumps);
        }
        // The callback is copied under the lock and called after it is released, so it may call
        // `reset()` without locking the mutex twice.
        jumped = jumped_;
    }
    if (jumped)
        for (uint32_t address : jumps) jumped(address);
}

void SdpRom::_byte(uint8_t b, std::vector<uint32_t>* jumps) {
    if (!associated_) {
        window_.push_back(b);
        // Only the last four bytes are kept, so the association is found whatever came before it.
        if (window_.size() > 4) window_.erase(window_.begin());
        if (window_.size() == 4 && std::equal(window_.begin(), window_.end(), kAssociation)) {
            associated_ = true;
            window_.clear();
            if (!config_.faults.noAnswer) _emit(Bytes(kAssociation, kAssociation + 4));
        }
        return;
    }
    if (dataLeft_ > 0) {
        _dataByte(b);
        return;
    }
    command_.push_back(b);
    if (command_.size() == 16) _command(jumps);
}

void SdpRom::_command(std::vector<uint32_t>* jumps) {
    // Working on a copy lets `command_` be cleared first, so the next byte starts a fresh command.
    const Bytes c = command_;
    command_.clear();
    const uint16_t type = uint16_t(c[0] << 8 | c[1]);
    // Layout: type in bytes 0-1, address in 2-5, count in 7-10, value in 11-14.
    const uint32_t address = be32(c, 2), count = be32(c, 7), value = be32(c, 11);
    switch (type) {
        case ERROR_STATUS: {
            Bytes status;
            putLe32(&status, status_);
            _reply(config_.hab, status);
            break;
        }
        case READ_REGISTER: {
            Bytes data;
            // Reads words from `address` up to `address + max(count, 4)`, so a count of 0 to 4
            // gives one word and a count of 10 gives three. A register entry wins over written
            // memory. Memory bytes are assembled low byte first, unwritten ones read as 0, and the
            // reply stops at 64 bytes.
            for (uint32_t at = address; at < address + std::max<uint32_t>(count, 4); at += 4) {
                uint32_t word = 0;
                auto reg = config_.registers.find(at);
                if (reg != config_.registers.end()) {
                    word = reg->second;
                } else {
                    for (int i = 0; i < 4; ++i) {
                        auto m = memory_.find(at + uint32_t(i));
                        if (m != memory_.end()) word |= uint32_t(m->second) << (8 * i);
                    }
                }
                putLe32(&data, word);
                if (data.size() >= 64) break;
            }
            _reply(config_.hab, data);
            break;
        }
        case WRITE_REGISTER: {
            // Any address is accepted, and a later READ_REGISTER of it returns the value.
            config_.registers[address] = value;
            Bytes done;
            putLe32(&done, 0x128A8A12);
            _reply(config_.hab, done);
            break;
        }
        case WRITE_FILE:
            // Nothing is said until the data phase ends: then the HAB word and the final status.
            dataAddress_ = address;
            dataLeft_ = count;
            dataTaken_ = 0;
            // A zero-length file completes at once.
            if (count == 0) _fileDone();
            break;
        case JUMP_ADDRESS:
            // A jump answers with the HAB word alone.
            _reply(config_.hab, {});
            jumps->push_back(address);
            left_ = true;
            break;
        default: {
            // An unknown command: the HAB word and the error status the ROM keeps.
            status_ = 0xF0F0F0F0;
            Bytes status;
            putLe32(&status, status_);
            _reply(config_.hab, status);
        }
    }
}

void SdpRom::_dataByte(uint8_t b) {
    memory_[dataAddress_ + dataTaken_] = b;
    ++dataTaken_;
    --dataLeft_;
    // With busyData the first data byte brings one extra HAB word and status, and the data phase
    // then goes on.
    if (config_.faults.busyData && dataTaken_ == 1) {
        Bytes status;
        putLe32(&status, 0x33333333);
        _reply(config_.hab, status);
    }
    if (dataLeft_ == 0) _fileDone();
}

void SdpRom::_fileDone() {
    // `files_` counts completed write files, empty ones included.
    ++files_;
    Bytes done;
    putLe32(&done, config_.faults.badStatus ? 0x12345678 : COMPLETE);
    _reply(config_.hab, done);
}

/// The HAB word then the payload: raw on the UART; over HID report 3 (when hab is not 0) and report 4
/// padded to 64 bytes (when payload is not empty).
void SdpRom::_reply(uint32_t hab, const Bytes& payload) {
    if (config_.hid) {
        if (hab != 0) {
            Bytes r3 = {3};
            putLe32(&r3, hab);
            _emit(r3);
        }
        if (!payload.empty()) {
            Bytes r4 = {4};
            r4.insert(r4.end(), payload.begin(), payload.end());
            // 65 bytes: the report number and a 64-byte payload.
            r4.resize(65, 0);
            _emit(r4);
        }
        return;
    }
    Bytes out;
    if (hab != 0) putLe32(&out, hab);
    out.insert(out.end(), payload.begin(), payload.end());
    _emit(out);
}

void SdpRom::_emit(const Bytes& bytes) {
    // noAnswer silences every output, the association echo included. An empty buffer, such as a
    // jump reply with `hab` 0 on the UART, sends nothing.
    if (config_.faults.noAnswer || bytes.empty() || !output_) return;
    output_(bytes.data(), bytes.size());
}

}  // namespace hxsdp
