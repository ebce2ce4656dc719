/*
 * Drives the host side of a module's upgrade command. Each step sends one packet [cmdUPGRADE, sub,
 * params] through send and, where an answer is expected, awaits a reply whose first two bytes are
 * [cmdUPGRADE, sub] through await. Loader steps (INIT, PREPARE, loader DATA, LOAD) and firmware
 * steps (DATA chunks with an optional SUM check, WRITE, REBOOT) each map to one sub-command. Every
 * public step clears trail_ first, and on failure fail leaves one line there naming what was being
 * done and the cause's text. The stored targetModule and routed flag decide how link drops are
 * awaited and how _reconnect restores the link.
 */
#include "updater/UpdaterEntity.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

#include "common/vPacket.h"
#include "common/vTime.h"
#include "report/Log.h"
#include "report/UpdaterDisplayInterface.h"

using Veltrane::Helixport::Module;

namespace {

// Serial number used by _reconnect's second round of connect attempts, after kReconnectAttempts
// tries on the stored identity have failed.
constexpr uint32_t kPlaceholderSerial = 0xDEADDEAD;
/// How long a module that answered LOAD is given to drop its link while it restarts into its loader.
constexpr uint32_t kLoadDropMs = 1500;

// Reads four bytes as a big-endian unsigned value: {0x00, 0x01, 0x04, 0x00} gives 0x00010400.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Readable text for a vErr, which fail appends in parentheses to the trail.
const char* text(vErr err) {
    return vError_GetErrorDescription(err);
}

}  // namespace

// Stores the module and both flags, then registers with the base entity for cmdUPGRADE at index.
// validate decides whether _block_transfer ends with a SUM check. isRouted changes how
// LoaderStart, LoaderReboot and _reconnect treat the link.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool isRouted) {
    targetModule = module;
    validateTransfer = validate;
    routed = isRouted;
    EntityClass::init(module, cmdUPGRADE, index);
}

// Formats the description into a 256-byte buffer, where vsnprintf truncates longer text. It then
// replaces trail_ with "what (cause text)" and returns err. The returned code and the named cause
// can differ: TransferPrepare returns vErrTimeout while the trail names the wait's own error.
vErr UpdaterEntity::fail(vErr err, vErr cause, const char* format, ...) {
    char what[256];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    trail_ = std::string(what) + " (" + text(cause) + ")";
    return err;
}

// Builds [sub, params...] on the stack and hands length+1 bytes to sendPacket. Callers pass at
// most kDataBytes parameter bytes (DATA), five (PREPARE), two (WRITE) or none.
vErr UpdaterEntity::send(uint8_t sub, uint32_t length, const uint8_t* params) {
    uint8_t bytes[vPACKET_MAX_DATA];
    bytes[0] = sub;
    std::copy(params, params + length, bytes + 1);
    return sendPacket(cmdUPGRADE, length + 1, bytes);
}

// A send error is logged under the sub-command's name and recorded as "cannot send <name>"; the
// send's own code is returned unchanged.
vErr UpdaterEntity::request(uint8_t sub, const char* name, uint32_t length, const uint8_t* params) {
    const vErr err = send(sub, length, params);
    if (err == vErrNone) return vErrNone;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_%s (%d)\n", name, err);
    return fail(err, err, "cannot send %s", name);
}

// The two-byte pattern [cmdUPGRADE, sub] is passed with length preset to its size. Callers then
// read the reply from byte 2 on and treat length as the reply's size.
vErr UpdaterEntity::await(uint8_t sub, uint8_t* out, uint32_t& length) {
    const uint8_t pattern[2] = {cmdUPGRADE, sub};
    length = sizeof pattern;
    return receivePacket(pattern, &length, out);
}

// *sent is set before any wait. This lets LoaderStart tell a send failure, which it returns at
// once, from a missing reply, which leads to its restart path.
vErr UpdaterEntity::exchange(uint8_t sub, const char* name, uint8_t* reply, uint32_t& length, bool* sent) {
    vErr err = request(sub, name);
    if (sent != nullptr) *sent = err == vErrNone;
    if (err != vErrNone) return err;
    if ((err = await(sub, reply, length)) != vErrNone) return fail(err, err, "no reply to %s", name);
    return vErrNone;
}

// Needs a reply of at least 6 bytes. The load base at bytes 2..5 is only logged, not returned to
// the caller.
vErr UpdaterEntity::LoaderInit() {
    trail_.clear();
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    uint8_t reply[vPACKET_MAX_DATA];
    uint32_t length = 0;
    const vErr err = exchange(val_UPGRADE_INIT, "INIT", reply, length);
    if (err != vErrNone) return err;
    if (length < 6) return fail(vErrPacket, vErrPacket, "INIT reply of %u bytes", length);
    const uint32_t base = be32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return vErrNone;
}

// The block's first four bytes are the big-endian load address. PREPARE carries [flags, four
// address bytes], and the module answers with a STATUS reply rather than a PREPARE one.
vErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
    trail_.clear();
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags,
             blockSize);
    if (length < 4) return fail(vErrSize, vErrSize, "block of %u bytes has no load address", length);
    const uint32_t address = be32(block);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(address));
    const uint8_t params[5] = {flags, block[0], block[1], block[2], block[3]};
    vErr err = request(val_UPGRADE_PREPARE, "PREPARE", sizeof params, params);
    if (err != vErrNone) return err;
    uint8_t reply[vPACKET_MAX_DATA];
    uint32_t n = 0;
    // A missing reply is always reported as vErrTimeout; the wait's own code goes into the trail
    // as the cause.
    if ((err = await(val_UPGRADE_STATUS, reply, n)) != vErrNone)
        return fail(vErrTimeout, err, "no reply to PREPARE for 0x%08X", address);
    // The module accepts only with at least 5 bytes and status byte 2 equal to 0. On refusal, a
    // status below vErrCount becomes the trail's cause and any other value becomes vErrUnknown. A
    // reply under 3 bytes gives the cause vErrPacket.
    if (n < 5 || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        const vErr status = n >= 3 ? vErr(reply[2]) : vErrPacket;
        return fail(vErrInvalidOption, status < vErrCount ? status : vErrUnknown,
                    "the module refused PREPARE for 0x%08X", address);
    }
    // Bytes 3 and 4 are the big-endian chunk size that FirmwareTransfer later uses: {0x01, 0x00}
    // gives 256.
    blockSize = uint16_t(reply[3] << 8 | reply[4]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return vErrNone;
}

// Sends data as DATA packets of at most kDataBytes each, and each reply's byte 2 is the count the
// module took. Only a count equal to the packet size advances the position; any other count
// resends the same packet, up to kDataAttempts times in a row. Example: 60 bytes go as 26, 26 and
// 8, adding 3 to blocks, which is incremented and never reset here. Accepted bytes are added into
// a 32-bit sum for the optional SUM check.
vErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks) {
    trail_.clear();
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = length;
    uint32_t sum = 0;
    uint32_t attempts = 0;  // of the packet at the current position
    vErr err = vErrNone;
    while (remaining > 0 && err == vErrNone) {
        const uint32_t n = std::min(remaining, kDataBytes);
        const uint32_t offset = length - remaining;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 int(n));
        if ((err = send(val_UPGRADE_DATA, n, data + offset)) != vErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            return fail(err, err, "cannot send DATA at byte %u", offset);
        }
        ++attempts;
        uint8_t reply[vPACKET_MAX_DATA];
        uint32_t replyLength = 0;
        const vErr got = await(val_UPGRADE_DATA, reply, replyLength);
        if (got != vErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            err = fail(vErrPacket, got, "no reply to DATA at byte %u", offset);
            break;
        }
        // A reply under 3 bytes counts as 0 bytes taken, which never equals n (always at least 1),
        // so the same packet is sent again.
        const uint32_t count = replyLength >= 3 ? reply[2] : 0;
        if (count == n) {
            // Only accepted packets enter the sum, each once, however often they were resent.
            for (uint32_t i = 0; i < n; ++i) sum += data[offset + i];
            remaining -= n;
            ++blocks;
            // The reset makes kDataAttempts a limit per packet, not a total for the block.
            attempts = 0;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n),
                     int(remaining), int(length));
            continue;
        }
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(count),
                 int(n));
        // The module keeps the packet out: sending it again is the protocol's answer, but only so often.
        if (attempts >= kDataAttempts)
            err = fail(vErrPacket, vErrSize, "the module took %u of %u bytes of DATA at byte %u, %u times",
                       count, n, offset, attempts);
    }
    // Logs how far the transfer got, on success and failure alike.
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    // A failure returns before SUM. Without validateTransfer, a transfer in which every count
    // matched succeeds with no SUM step.
    if (err != vErrNone || !validateTransfer) return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    send(val_UPGRADE_SUM);  // a failed send shows as the missing reply
    // Zeroing makes the status byte read 0 when the reply is shorter than 3 bytes. Such a reply
    // still fails, because it also lacks the 7 bytes the sum needs.
    uint8_t reply[vPACKET_MAX_DATA] = {};
    uint32_t replyLength = 0;
    const vErr got = await(val_UPGRADE_STATUS, reply, replyLength);
    if (got != vErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return fail(vErrPacket, got, "no reply to SUM");
    }
    // The module's sum is the big-endian value at bytes 3..6. Without those bytes ~sum is used,
    // which never equals sum, so the check below fails.
    const uint32_t deviceSum = replyLength >= 7 ? be32(reply + 3) : ~sum;
    if (reply[2] == 0 && replyLength >= 7 && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
                 reply[2], sum, deviceSum, int(blocks));
        return vErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum, deviceSum);
    return fail(vErrInvalidOption, vErrInvalidOption, "the module's byte sum %08X is not %08X", deviceSum,
                sum);
}

// The address is read little-endian here, unlike TransferPrepare, and only logged. The four
// address bytes are skipped, and the rest goes through one _block_transfer, so SUM checks it only
// when validateTransfer is set.
vErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    trail_.clear();
    if (length < 4) return fail(vErrSize, vErrSize, "block of %u bytes has no load address", length);
    const uint32_t littleEndian =
        uint32_t(block[3]) << 24 | uint32_t(block[2]) << 16 | uint32_t(block[1]) << 8 | block[0];
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", littleEndian,
             int(length - 4));
    uint32_t blocks = 0;
    return _block_transfer(block + 4, length - 4, blocks);
}

// Has three outcomes. A failed send returns its error. A LOAD reply ends the step, unless a
// directly attached module's link then drops within kLoadDropMs. A missing reply or such a drop
// leads to _reconnect, with 500 ms between attempts, and a second wait for the loader's LOAD
// message on the new link.
vErr UpdaterEntity::LoaderStart() {
    trail_.clear();
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    uint8_t reply[vPACKET_MAX_DATA];
    uint32_t length = 0;
    bool sent = false;
    vErr err = exchange(val_UPGRADE_LOAD, "LOAD", reply, length, &sent);
    if (!sent) return err;
    if (err == vErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        // A module that answers LOAD may still restart into its loader just after: when its link goes
        // down, it is reconnected and its loader awaited like a module that did not answer.
        if (routed || targetModule == nullptr || !targetModule->awaitDisconnect(kLoadDropMs)) return vErrNone;
    }
    trail_.clear();  // no reply yet is the restart this path waits for, not a failure
    // Both failures on this path return vErrTimeout and keep the real code in the trail.
    if ((err = _reconnect(500)) != vErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 text(err));
        return fail(vErrTimeout, err, "the module did not come back after LOAD");
    }
    // The reply buffer and length from the first exchange are reused for this wait.
    if ((err = await(val_UPGRADE_LOAD, reply, length)) == vErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return vErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
             err, text(err));
    return fail(vErrTimeout, err, "the loader did not announce itself after LOAD");
}

// The image after the four-byte big-endian address is cut into chunks of blockSize bytes, the last
// one shorter. For example, 600 bytes with blockSize 256 give chunks of 256, 256 and 88 at offsets
// 0, 256 and 512. Each chunk is sent and summed by _block_transfer and then committed with
// FirmwareWrite(n). The first failure ends the loop.
vErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    trail_.clear();
    if (length < 4) return fail(vErrSize, vErrSize, "block of %u bytes has no load address", length);
    // A block size of 0 would make zero-byte chunks that never shrink remaining, so it is refused
    // before the loop.
    if (blockSize == 0) return fail(vErrSize, vErrSize, "the module announced block size 0");
    const uint32_t address = be32(block);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address,
             int(length - 4));
    uint32_t remaining = length - 4;
    const uint8_t* image = block + 4;
    // Log timestamps are switched off before the progress bar is drawn and are not switched back
    // on here.
    Log::timestamped = false;
    display.display_progress(true);
    display.update_transfer(0, length - 4, "Firmware");
    vErr err = vErrNone;
    uint32_t chunk = 0;
    while (remaining > 0 && err == vErrNone) {
        const uint32_t n = std::min<uint32_t>(remaining, blockSize);
        const uint32_t offset = length - 4 - remaining;
        uint32_t blocks = 0;
        ++chunk;
        if ((err = _block_transfer(image + offset, n, blocks)) == vErrNone) {
            remaining -= n;
            // Progress advances before WRITE, once the chunk's DATA and SUM have passed.
            display.update_transfer(length - 4 - remaining, length - 4, "Firmware");
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n),
                     int(remaining), int(length));
            err = FirmwareWrite(n);
        }
        // The failing step's trail gets a prefix with the one-based chunk number and address plus
        // offset. With address 0x00010400, the third chunk above reads "chunk 3 at 0x00010600: ".
        if (err != vErrNone) {
            char where[48];
            snprintf(where, sizeof where, "chunk %u at 0x%08X: ", chunk, address + offset);
            trail_.insert(0, where);
        }
    }
    // The progress bar is hidden whether the transfer succeeded or failed.
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    if (err != vErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// WRITE carries the chunk length as two big-endian bytes, so only its low 16 bits go out. Chunks
// from FirmwareTransfer fit, since blockSize is a uint16_t. The answer is a STATUS reply whose
// byte 2 must be 0.
vErr UpdaterEntity::FirmwareWrite(uint32_t length) {
    trail_.clear();
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             int(length));
    const uint8_t params[2] = {uint8_t(length >> 8), uint8_t(length)};
    vErr err = send(val_UPGRADE_WRITE, sizeof params, params);
    if (err != vErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, text(err));
        return fail(err, err, "cannot send WRITE");
    }
    uint8_t reply[vPACKET_MAX_DATA];
    reply[2] = 0xFF;  // a two-byte reply counts as a failure
    uint32_t n = 0;
    const vErr got = await(val_UPGRADE_STATUS, reply, n);
    if (got == vErrNone && n >= 3 && reply[2] == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
        return vErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    // No reply gives vErrInvalidOption, with the wait's code as the cause. A nonzero status below
    // vErrCount becomes the cause; any other value becomes vErrUnknown.
    if (got != vErrNone) return fail(vErrInvalidOption, got, "no reply to WRITE of %u bytes", length);
    const vErr status = n >= 3 && reply[2] < vErrCount ? vErr(reply[2]) : vErrUnknown;
    return fail(vErrInvalidOption, status, "the module refused WRITE of %u bytes", length);
}

// A failed REBOOT send is recorded, but the wait still runs, so vErrTimeout can replace the send
// error. A directly attached module is polled in kRebootPollMs steps until its link drops, for at
// most kRebootDropMs. A routed module gets a single poll step, and its link may still be up when
// the step ends.
vErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    trail_.clear();
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    vErr result = send(val_UPGRADE_REBOOT);
    if (result != vErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
        fail(result, result, "cannot send REBOOT");
    }
    const uint32_t start = vTime_GetMSTicks();
    // A null module, or a link that is already down, skips the wait.
    while (targetModule != nullptr && targetModule->isConnected()) {
        if (!routed && vTime_ElapsedMS(start) >= kRebootDropMs) {
            result = fail(vErrTimeout, vErrTimeout, "the module did not restart within %u s of REBOOT",
                          kRebootDropMs / 1000);
            break;
        }
        targetModule->awaitDisconnect(kRebootPollMs);
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (routed) break;
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

// Needs a module, and returns vErrResource otherwise. The link specifier is read before
// disconnect, so the transport and serial number outlive it. Two rounds of kReconnectAttempts
// tries follow, and each failed try disconnects and sleeps delayMs. The first round uses the
// stored identity; the second uses kPlaceholderSerial. With 500 ms and 5 attempts, a fully failing
// call sleeps 10 times, about 5 s plus the attempts themselves.
vErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (targetModule == nullptr) return vErrResource;
    Module& module = *targetModule;
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    // A module reached through a router shares the router's link, which its restart leaves up.
    if (routed && module.isConnected()) return vErrNone;
    module.disconnect();
    vErr err = vErrNotFound;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        // Over TCP/IP the module may listen on another port after its restart: it is found again
        // by its serial number.
        err = spec.type == linkTypeTCPIP ? module.discoverAndConnect(linkTypeTCPIP, spec.serialNumber)
                                         : module.reconnect();
        if (err == vErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return vErrNone;
        }
        module.disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
        vTime_MSSleep(delayMs);
    }
    // Any transport other than TCP/IP is retried as USB in the placeholder round.
    const linkType type = spec.type == linkTypeTCPIP ? linkTypeTCPIP : linkTypeUSB;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        err = module.connect(type, kPlaceholderSerial);
        if (err == vErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return vErrNone;
        }
        module.disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
        vTime_MSSleep(delayMs);
    }
    // Every attempt overwrites err, since kReconnectAttempts is positive, so this is the last
    // connect's error.
    return err;
}
