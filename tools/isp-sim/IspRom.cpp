/*
 * Simulates a serial in-system-programming boot ROM that a host tool can talk to. Bytes arrive
 * through hostBytes and _byte builds them into lines. _line then dispatches each line by a mode
 * that steps from autobaud through a two-line handshake into command, write-data and
 * read-acknowledge states, until a go command leaves the ROM running. _execute carries out
 * commands against two 32 KiB RAM windows and a SectorFlash whose sectors must be prepared before
 * each erase or copy, and data moves as uuencoded lines in checksummed blocks. One mutex guards
 * all state, and replies are gathered under it and delivered after it is released.
 */
#include "tools/isp-sim/IspRom.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

namespace hxisp {

namespace {

// Base addresses of the two RAM windows that _ram maps onto localRam_ and ahbRam_.
constexpr uint32_t kLocalRam = 0x10000000;
constexpr uint32_t kAhbRam = 0x2007C000;
constexpr uint32_t kRamSize = 32 * 1024;
/// The ROM keeps its own variables and stack below this address of the local RAM.
constexpr uint32_t kFirstUserRam = 0x10000200;
// A block holds at most 20 lines of 45 bytes, so each checksum covers at most 900 bytes.
constexpr unsigned kLinesPerBlock = 20;
constexpr unsigned kBytesPerLine = 45;
// Characters beyond this length are dropped, but the newline still ends the line.
constexpr size_t kMaxLine = 512;

// Appends the characters as raw bytes, with no terminator added.
void append(Bytes* out, const std::string& text) {
    out->insert(out->end(), text.begin(), text.end());
}

// Each reply number goes out as decimal text on its own CRLF-terminated line.
void appendNumber(Bytes* out, unsigned long long value) {
    append(out, std::to_string(value) + "\r\n");
}

/// A decimal number that fills the whole text.
bool number(const std::string& text, uint32_t* value) {
    // Ten digits is the most any 32-bit value needs, so longer text is rejected before it can
    // overflow the 64-bit accumulator. Leading zeros are accepted, and a sign or space makes the
    // whole text invalid.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *value = uint32_t(v);
    return true;
}

// Splits only on spaces, so runs of spaces collapse and a tab stays inside a word. "W  268436992
// 8" gives three words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Plain byte sum that wraps modulo 2^32, used for both directions of transfer.
uint32_t checksum(const Bytes& data) {
    uint32_t total = 0;
    for (uint8_t b : data) total += b;
    return total;
}

// Zero is sent as a backtick rather than a space, so no encoded character is a space; decoding
// still maps the backtick back to 0 through the & 63.
char uuDigit(unsigned v) {
    v &= 63;
    return v == 0 ? '`' : char(' ' + v);
}

}  // namespace

// Writes a length character and then four characters per 3-byte group, with missing tail bytes
// encoded as zero. For 45 bytes the length character is 'M' (32 + 45) and 15 groups follow, giving
// 61 characters.
std::string uuLine(const uint8_t* data, unsigned count) {
    std::string line(1, uuDigit(count));
    for (unsigned i = 0; i < count; i += 3) {
        uint32_t group = uint32_t(data[i]) << 16;
        if (i + 1 < count) group |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < count) group |= data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) line += uuDigit(group >> shift);
    }
    return line;
}

bool uuDecodeLine(const std::string& line, Bytes* out) {
    out->clear();
    if (line.empty()) return false;
    // The length comes from the first character. From 'M' it is 45, and the line must then hold at
    // least 1 + 15 * 4 = 61 characters.
    const unsigned count = unsigned(line[0] - ' ') & 63;
    if (line.size() < 1 + (count + 2) / 3 * 4) return false;
    for (unsigned i = 0, pos = 1; i < count; i += 3, pos += 4) {
        uint32_t group = 0;
        for (unsigned k = 0; k < 4; ++k) group = (group << 6) | ((unsigned(line[pos + k]) - ' ') & 63);
        // Only count bytes are kept, so padding in the last group is discarded. For a count of 5,
        // the second group yields only two bytes.
        for (unsigned k = 0; k < 3 && i + k < count; ++k) out->push_back(uint8_t(group >> (16 - 8 * k)));
    }
    return true;
}

// Splits the text at every colon, so "refuse:C:9:2" gives four parts: refuse command C with code 9
// on its second use. Without the fourth part the occurrence stays 0, which _command treats as
// every use.
bool parseFault(const std::string& text, IspFaults* faults, std::string* error) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        parts.push_back(text.substr(start, colon - start));
    parts.push_back(text.substr(start));
    uint32_t a = 0, b = 0, c = 0;
    if (parts[0] == "no-sync" && parts.size() == 1) {
        faults->noSync = true;
        return true;
    }
    if (parts[0] == "resend" && parts.size() == 2 && number(parts[1], &a)) {
        faults->resend = a;
        return true;
    }
    // Line numbers start at 1 after the crystal line, so 0 is rejected.
    if (parts[0] == "lost-echo" && parts.size() == 2 && number(parts[1], &a) && a > 0) {
        faults->lostEchoLine = a;
        return true;
    }
    // The code must fit in a byte, and the letter must be exactly one character.
    if (parts[0] == "refuse" && (parts.size() == 3 || parts.size() == 4) && parts[1].size() == 1 &&
        number(parts[2], &b) && b <= 255 && (parts.size() == 3 || number(parts[3], &c))) {
        faults->refuseCommand = parts[1][0];
        faults->refuseCode = b;
        faults->refuseOccurrence = c;
        return true;
    }
    *error = "unknown fault '" + text + "' (resend:K, no-sync, refuse:LETTER:CODE[:N], lost-echo:N)";
    return false;
}

IspRom::IspRom(IspRomConfig config)
    : config_(config), flash_(config.flashFill), localRam_(kRamSize, 0), ahbRam_(kRamSize, 0) {
    // Forced resends are counted down per transfer block by _writeData; the configured value is
    // kept unchanged in config_.
    resendsLeft_ = config_.faults.resend;
}

void IspRom::setOutput(Output output) {
    std::lock_guard<std::mutex> guard(lock_);
    output_ = std::move(output);
}

void IspRom::onStarted(std::function<void()> started) {
    std::lock_guard<std::mutex> guard(lock_);
    startedHook_ = std::move(started);
}

Bytes IspRom::flash() const {
    std::lock_guard<std::mutex> guard(lock_);
    return flash_.bytes();
}

bool IspRom::dumpFlash(const std::string& path, std::string* error) const {
    std::lock_guard<std::mutex> guard(lock_);
    return flash_.dump(path, error);
}

bool IspRom::started() const {
    std::lock_guard<std::mutex> guard(lock_);
    return started_;
}

unsigned IspRom::resends() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resendsSent_;
}

// Every byte is processed under the lock, but the output callback and the started hook run only
// after it is released. Either may therefore call back into this object's locking methods without
// deadlock on the non-recursive mutex.
void IspRom::hostBytes(const uint8_t* data, size_t size) {
    Bytes out;
    Output output;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const bool wasStarted = started_;
        for (size_t i = 0; i < size; ++i) _byte(data[i], &out);
        output = output_;
        // The hook fires only on the call that moves the ROM into Running, not on later calls.
        if (started_ && !wasStarted) hook = startedHook_;
    }
    if (!out.empty() && output) output(out.data(), out.size());
    if (hook) hook();
}

void IspRom::_byte(uint8_t b, Bytes* out) {
    // Once running, the ROM ignores all input. In autobaud only '?' matters, and the no-sync fault
    // keeps it silent for good.
    switch (mode_) {
        case Mode::Running:
            return;
        case Mode::Autobaud:
            if (b == '?' && !config_.faults.noSync) {
                append(out, "Synchronized\r\n");
                mode_ = Mode::AwaitSynchronized;
                lineBuffer_.clear();
            }
            return;
        default:
            break;
    }
    // Echo happens per byte, before the line is handled, so the echoed newline always precedes the
    // reply to that line.
    if (echo_ && echoLine_) out->push_back(b);
    if (b != '\n') {
        if (lineBuffer_.size() < kMaxLine) lineBuffer_ += char(b);
        return;
    }
    std::string line;
    line.swap(lineBuffer_);
    // A trailing carriage return is dropped, so host lines may end with CRLF or LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Handshake lines are not counted, so numbering starts with the first line after the crystal
    // reply, which resets the count to 0.
    const bool counted = mode_ != Mode::AwaitSynchronized && mode_ != Mode::AwaitCrystal;
    _line(line, out);
    if (counted) ++linesSinceSync_;
    echoLine_ = mode_ == Mode::AwaitSynchronized || mode_ == Mode::AwaitCrystal ||
                config_.faults.lostEchoLine != linesSinceSync_ + 1;
}

void IspRom::_line(const std::string& line, Bytes* out) {
    switch (mode_) {
        case Mode::AwaitSynchronized:
            // Any other reply sends the ROM back to waiting for '?'.
            if (line == "Synchronized") {
                append(out, "OK\r\n");
                mode_ = Mode::AwaitCrystal;
            } else {
                mode_ = Mode::Autobaud;
            }
            return;
        case Mode::AwaitCrystal: {
            uint32_t khz = 0;
            // The frequency must be a valid decimal number, but its value is not used. Accepting
            // it turns echo on.
            if (number(line, &khz)) {
                append(out, "OK\r\n");
                mode_ = Mode::Command;
                echo_ = true;
                linesSinceSync_ = 0;
            } else {
                mode_ = Mode::Autobaud;
            }
            return;
        }
        case Mode::Command:
            _command(line, out);
            return;
        case Mode::WriteData:
            _writeData(line, out);
            return;
        case Mode::ReadAck:
            _readAck(line, out);
            return;
        default:
            return;
    }
}

void IspRom::_command(const std::string& line, Bytes* out) {
    std::vector<std::string> args = words(line);
    if (args.empty()) return;
    // A first word longer than one character becomes letter 0 and falls through to
    // INVALID_COMMAND.
    const char letter = args[0].size() == 1 ? args[0][0] : 0;
    args.erase(args.begin());
    const IspFaults& faults = config_.faults;
    // commandUses_ counts every use of the refused letter. A refusal sends only the chosen code,
    // and the command does not run.
    if (letter != 0 && letter == faults.refuseCommand) {
        ++commandUses_;
        if (faults.refuseOccurrence == 0 || faults.refuseOccurrence == commandUses_) {
            appendNumber(out, faults.refuseCode);
            return;
        }
    }
    Bytes extra;
    const unsigned code = _execute(letter, args, &extra);
    appendNumber(out, code);
    out->insert(out->end(), extra.begin(), extra.end());
    // A successful read starts streaming at once, with its first block following the result code.
    if (mode_ == Mode::ReadAck) _sendReadBlock(out);
}

uint8_t* IspRom::_ram(uint32_t address, uint32_t size) {
    // Offsets are compared by subtraction so that address + size cannot overflow. At 0x10007FFC,
    // size 4 fits and size 8 does not.
    if (address >= kLocalRam && address - kLocalRam <= kRamSize && size <= kRamSize - (address - kLocalRam))
        return localRam_.data() + (address - kLocalRam);
    if (address >= kAhbRam && address - kAhbRam <= kRamSize && size <= kRamSize - (address - kAhbRam))
        return ahbRam_.data() + (address - kAhbRam);
    return nullptr;
}

unsigned IspRom::_execute(char letter, const std::vector<std::string>& args, Bytes* extra) {
    uint32_t v[3] = {0, 0, 0};
    auto numbers = [&](size_t count) {
        if (args.size() != count) return false;
        for (size_t i = 0; i < count; ++i)
            if (!number(args[i], &v[i])) return false;
        return true;
    };
    // Both sector numbers must be in range, and the first may not exceed the last.
    auto sectorsValid = [&] { return v[0] <= v[1] && v[1] < SectorFlash::kSectors; };
    auto allPrepared = [&](unsigned first, unsigned last) {
        for (unsigned n = first; n <= last; ++n)
            if (n >= SectorFlash::kSectors || !prepared_[n]) return false;
        return true;
    };
    switch (letter) {
        case 'U':
            if (!numbers(1)) return PARAM_ERROR;
            if (v[0] != config_.unlockCode) return INVALID_CODE;
            unlocked_ = true;
            return CMD_SUCCESS;
        case 'A':
            if (!numbers(1) || v[0] > 1) return PARAM_ERROR;
            echo_ = v[0] == 1;
            return CMD_SUCCESS;
        case 'B':
            // Both numbers are checked but the baud setting has no effect.
            return numbers(2) ? CMD_SUCCESS : PARAM_ERROR;
        case 'J':
            appendNumber(extra, config_.partId);
            return CMD_SUCCESS;
        case 'K':
            appendNumber(extra, config_.bootMajor);
            appendNumber(extra, config_.bootMinor);
            return CMD_SUCCESS;
        case 'N':
            for (uint32_t word : config_.serialWords) appendNumber(extra, word);
            return CMD_SUCCESS;
        case 'P':
            if (!numbers(2)) return PARAM_ERROR;
            if (!sectorsValid()) return INVALID_SECTOR;
            // Marks are cumulative until the next successful erase or copy clears them all.
            for (unsigned n = v[0]; n <= v[1]; ++n) prepared_[n] = true;
            return CMD_SUCCESS;
        case 'E':
            if (!numbers(2)) return PARAM_ERROR;
            if (!unlocked_) return CMD_LOCKED;
            if (!sectorsValid()) return INVALID_SECTOR;
            if (!allPrepared(v[0], v[1])) return SECTOR_NOT_PREPARED;
            flash_.erase(v[0], v[1]);
            for (bool& p : prepared_) p = false;
            return CMD_SUCCESS;
        case 'I':
            if (!numbers(2)) return PARAM_ERROR;
            if (!sectorsValid()) return INVALID_SECTOR;
            if (flash_.blank(v[0], v[1])) return CMD_SUCCESS;
            // Reports the start of the range's first sector and a zero after the error code.
            appendNumber(extra, SectorFlash::sectorStart(v[0]));
            appendNumber(extra, 0);
            return SECTOR_NOT_BLANK;
        case 'W':
            if (!numbers(2)) return PARAM_ERROR;
            if (v[0] % 4 != 0) return ADDR_ERROR;
            if (v[1] % 4 != 0) return COUNT_ERROR;
            // Writes may target either RAM window but not the ROM's own area at the bottom of
            // local RAM, and never flash.
            if (_ram(v[0], v[1]) == nullptr || (v[0] >= kLocalRam && v[0] < kFirstUserRam))
                return ADDR_NOT_MAPPED;
            mode_ = Mode::WriteData;
            xferAddress_ = v[0];
            xferCount_ = v[1];
            xferDone_ = xferLines_ = 0;
            block_.clear();
            // A zero count succeeds without entering write-data mode.
            if (xferCount_ == 0) mode_ = Mode::Command;
            return CMD_SUCCESS;
        case 'R': {
            if (!numbers(2)) return PARAM_ERROR;
            if (v[0] % 4 != 0) return ADDR_ERROR;
            if (v[1] % 4 != 0) return COUNT_ERROR;
            Bytes probe;
            // The probe read only tests whether the range is mapped in flash; the data is read
            // again block by block.
            if (_ram(v[0], v[1]) == nullptr && !flash_.read(v[0], v[1], &probe)) return ADDR_NOT_MAPPED;
            if (v[1] == 0) return CMD_SUCCESS;
            xferAddress_ = v[0];
            xferCount_ = v[1];
            xferDone_ = xferLines_ = 0;
            mode_ = Mode::ReadAck;
            return CMD_SUCCESS;
        }
        case 'C': {
            if (!numbers(3)) return PARAM_ERROR;
            if (!unlocked_) return CMD_LOCKED;
            if (v[0] % 256 != 0) return DST_ADDR_ERROR;
            if (v[1] % 4 != 0) return SRC_ADDR_ERROR;
            if (v[2] != 256 && v[2] != 512 && v[2] != 1024 && v[2] != 4096) return COUNT_ERROR;
            // The destination range must lie within flash, again compared by subtraction to avoid
            // overflow.
            if (v[0] >= SectorFlash::kSize || v[2] > SectorFlash::kSize - v[0]) return DST_ADDR_NOT_MAPPED;
            const uint8_t* source = _ram(v[1], v[2]);
            if (source == nullptr) return SRC_ADDR_NOT_MAPPED;
            // Every sector touched by the copy must be prepared. A copy of 4096 bytes to 0x1000
            // spans from sectorOf(0x1000) to sectorOf(0x1FFF).
            if (!allPrepared(SectorFlash::sectorOf(v[0]), SectorFlash::sectorOf(v[0] + v[2] - 1)))
                return SECTOR_NOT_PREPARED;
            flash_.program(v[0], source, v[2]);
            for (bool& p : prepared_) p = false;
            return CMD_SUCCESS;
        }
        case 'M': {
            if (!numbers(3)) return PARAM_ERROR;
            if (v[2] % 4 != 0) return COUNT_ERROR;
            // Each side may be RAM or flash, checked RAM first.
            Bytes a, b;
            const uint8_t* ra = _ram(v[0], v[2]);
            const uint8_t* rb = _ram(v[1], v[2]);
            if (ra != nullptr)
                a.assign(ra, ra + v[2]);
            else if (!flash_.read(v[0], v[2], &a))
                return SRC_ADDR_NOT_MAPPED;
            if (rb != nullptr)
                b.assign(rb, rb + v[2]);
            else if (!flash_.read(v[1], v[2], &b))
                return DST_ADDR_NOT_MAPPED;
            for (uint32_t i = 0; i < v[2]; ++i) {
                if (a[i] != b[i]) {
                    // The reported offset is rounded down to a word, so a mismatch at byte 6
                    // reports 4.
                    appendNumber(extra, i & ~3u);
                    return COMPARE_ERROR;
                }
            }
            return CMD_SUCCESS;
        }
        case 'G':
            // The address and the T or A mode are validated but otherwise unused.
            if (args.size() != 2 || !number(args[0], &v[0]) || (args[1] != "T" && args[1] != "A"))
                return PARAM_ERROR;
            if (!unlocked_) return CMD_LOCKED;
            mode_ = Mode::Running;
            started_ = true;
            return CMD_SUCCESS;
        default:
            return INVALID_COMMAND;
    }
}

void IspRom::_writeData(const std::string& line, Bytes* out) {
    // The checksum line is due after 20 data lines, or once the collected bytes reach what remains
    // of the count. With a count of 100, three lines of 45, 45 and 10 bytes are followed by the
    // checksum.
    const bool checksumDue = xferLines_ >= kLinesPerBlock || xferDone_ + block_.size() >= xferCount_;
    if (!checksumDue) {
        Bytes decoded;
        // A line that does not decode, or runs past the count, spoils the block: its checksum
        // cannot match, so the host is asked to send it again.
        if (!uuDecodeLine(line, &decoded) || decoded.size() > kBytesPerLine ||
            xferDone_ + block_.size() + decoded.size() > xferCount_) {
            // Padding to the remaining count both spoils the block and makes the next line the
            // checksum line.
            decoded.assign(xferCount_ - xferDone_ - block_.size(), 0);
            badBlock_ = true;
        }
        block_.insert(block_.end(), decoded.begin(), decoded.end());
        ++xferLines_;
        return;
    }
    uint32_t expected = 0;
    const bool matches = number(line, &expected) && expected == checksum(block_) && !badBlock_;
    // Forced resends are used up first, even when the checksum matches. On a resend the block is
    // discarded and xferDone_ stays put, so the host repeats the same block.
    if (resendsLeft_ > 0 || !matches) {
        if (resendsLeft_ > 0) --resendsLeft_;
        ++resendsSent_;
        append(out, "RESEND\r\n");
    } else {
        // The target range was validated when the W command was accepted.
        memcpy(_ram(xferAddress_ + xferDone_, uint32_t(block_.size())), block_.data(), block_.size());
        xferDone_ += uint32_t(block_.size());
        append(out, "OK\r\n");
    }
    block_.clear();
    badBlock_ = false;
    xferLines_ = 0;
    // Write-data mode lasts until the full count has been accepted.
    if (xferDone_ >= xferCount_) mode_ = Mode::Command;
}

void IspRom::_sendReadBlock(Bytes* out) {
    Bytes data;
    // Each block is at most 900 bytes and is taken whole from RAM when the range fits there,
    // otherwise from flash.
    const uint32_t size = std::min<uint32_t>(xferCount_ - xferDone_, kLinesPerBlock * kBytesPerLine);
    if (const uint8_t* ram = _ram(xferAddress_ + xferDone_, size))
        data.assign(ram, ram + size);
    else
        flash_.read(xferAddress_ + xferDone_, size, &data);
    // Sends lines of 45 bytes, with a shorter last line, followed by the block's checksum.
    for (uint32_t i = 0; i < data.size(); i += kBytesPerLine)
        append(out, uuLine(data.data() + i, std::min<uint32_t>(kBytesPerLine, uint32_t(data.size()) - i)) +
                        "\r\n");
    appendNumber(out, checksum(data));
    xferLines_ = size;  // the block's byte count, until the host answers
}

void IspRom::_readAck(const std::string& line, Bytes* out) {
    // OK accepts the pending block and sends the next one or ends the transfer. RESEND repeats the
    // same block, and any other line abandons the read.
    if (line == "OK") {
        xferDone_ += xferLines_;
        if (xferDone_ >= xferCount_) {
            mode_ = Mode::Command;
            return;
        }
    } else if (line != "RESEND") {
        mode_ = Mode::Command;
        return;
    }
    _sendReadBlock(out);
}

}  // namespace hxisp
