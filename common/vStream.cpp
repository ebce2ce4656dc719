#include "common/vStream.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <exception>
#include <new>
#include <vector>

namespace {
constexpr uint16_t kStreamMarker = 0x4321;
constexpr uint32_t kPushBackStep = 512;
// Reads up to this size use a scratch buffer on the stack: the link reader reads one byte at a time.
constexpr uint32_t kStackScratch = 64;
}  // namespace

struct vStream {
    vStreamGetFunc get;
    vStreamPutFunc put;
    vStreamWriteFunc write;
    vStreamDeleteFunc del;
    void* state;
    uint8_t* pushBack;
    uint32_t count;
    uint32_t capacity;
    uint32_t readIndex;
    uint32_t writeIndex;
    uint16_t marker;
};

bool vStream_IsValid(const vStream* s) {
    return s != nullptr && s->marker == kStreamMarker;
}

namespace {

/// Makes room for one more byte: creates the buffer, or grows it when it holds capacity - 1 bytes.
vErr reserveOne(vStream* s) {
    if (s->pushBack != nullptr && s->count < s->capacity - 1) return vErrNone;
    uint32_t capacity = s->capacity + kPushBackStep;
    auto* grown = static_cast<uint8_t*>(malloc(capacity));
    if (grown == nullptr) return vErrMemory;
    for (uint32_t i = 0; i < s->count; i++) grown[i] = s->pushBack[(s->readIndex + i) % s->capacity];
    free(s->pushBack);
    s->pushBack = grown;
    s->capacity = capacity;
    s->readIndex = 0;
    s->writeIndex = s->count;
    return vErrNone;
}

/// Returns `bytes` to the stream so that they are read next, before anything already held.
vErr unreadFront(vStream* s, const uint8_t* bytes, size_t n) {
    for (size_t i = n; i-- > 0;) {
        vErr err = reserveOne(s);
        if (err != vErrNone) return err;
        s->readIndex = (s->readIndex + s->capacity - 1) % s->capacity;
        s->pushBack[s->readIndex] = bytes[i];
        s->count++;
    }
    return vErrNone;
}

uint8_t takePushedBack(vStream* s) {
    uint8_t b = s->pushBack[s->readIndex];
    s->readIndex = (s->readIndex + 1) % s->capacity;
    s->count--;
    return b;
}

}  // namespace

vStream* vStream_Create(vStreamGetFunc get, vStreamPutFunc put, vStreamWriteFunc write, vStreamDeleteFunc del,
                        void* state) {
    auto* s = static_cast<vStream*>(calloc(1, sizeof(vStream)));
    if (s == nullptr) return nullptr;
    s->get = get;
    s->put = put;
    s->write = write;
    s->del = del;
    s->state = state;
    s->marker = kStreamMarker;
    return s;
}

vErr vStream_Read(vStream* s, uint8_t* buffer, uint32_t size) {
    uint8_t stackScratch[kStackScratch];
    uint8_t* scratch = stackScratch;
    if (size > kStackScratch) {
        scratch = static_cast<uint8_t*>(malloc(size));
        if (scratch == nullptr) return vErrResource;
    }
    vErr err = vErrNone;
    uint32_t got = 0;
    if (!vStream_IsValid(s) || buffer == nullptr) {
        err = vErrParam;
    } else if (s->get == nullptr) {
        err = vErrMode;
    } else {
        while (got < size) {
            if (s->count > 0) {
                scratch[got++] = takePushedBack(s);
                continue;
            }
            err = s->get(&scratch[got], s->state);
            if (err != vErrNone) break;
            got++;
        }
        if (err == vErrNotReady && got > 0) {
            // All or nothing: what was read stays in the stream for the next read. The push-back
            // buffer is empty here (it is drained before the transport is asked).
            vErr pushErr = unreadFront(s, scratch, got);
            if (pushErr != vErrNone) err = pushErr;
        } else if (err == vErrNone || err == vErrEOF) {
            memcpy(buffer, scratch, got);
        }
    }
    if (scratch != stackScratch) free(scratch);
    return err;
}

vErr vStream_Write(vStream* s, const uint8_t* buffer, uint32_t length) {
    if (!vStream_IsValid(s) || buffer == nullptr) return vErrParam;
    if (s->write == nullptr && s->put == nullptr) return vErrMode;
    if (s->write != nullptr && (length >= 2 || s->put == nullptr)) return s->write(buffer, length, s->state);
    for (uint32_t i = 0; i < length; i++) {
        vErr err = s->put(buffer[i], s->state);
        if (err != vErrNone) return err;
    }
    return vErrNone;
}

vErr vStream_ReadRecord(vStream* s, uint8_t* buffer, uint32_t* lengthOut, uint32_t maxLength,
                        const uint8_t* separator, uint32_t separatorLength) {
    if (!vStream_IsValid(s) || buffer == nullptr || separator == nullptr || separatorLength == 0 ||
        maxLength == 0)
        return vErrParam;
    try {
        std::vector<uint8_t> record;
        record.reserve(maxLength);
        // Bytes taken from the stream that must be looked at again after a partial separator match
        // failed; they come before anything still in the stream.
        std::deque<uint8_t> replay;
        uint32_t matched = 0;

        auto giveBack = [&](std::vector<uint8_t> bytes) {
            bytes.insert(bytes.end(), replay.begin(), replay.end());
            return unreadFront(s, bytes.data(), bytes.size());
        };

        while (true) {
            uint8_t b = 0;
            vErr err = vErrNone;
            if (!replay.empty()) {
                b = replay.front();
                replay.pop_front();
            } else {
                err = vStream_Read(s, &b, 1);
            }
            if (err == vErrEOF) {
                // A partial separator at the end of input is data.
                std::vector<uint8_t> data = record;
                data.insert(data.end(), separator, separator + matched);
                if (data.empty()) {
                    if (lengthOut != nullptr) *lengthOut = 0;
                    return vErrEOF;
                }
                matched = 0;
                size_t keep = data.size() < maxLength ? data.size() : maxLength;
                record.assign(data.begin(), data.begin() + keep);
                vErr pushErr = giveBack(std::vector<uint8_t>(data.begin() + keep, data.end()));
                if (pushErr != vErrNone) return pushErr;
                break;
            }
            if (err != vErrNone) {
                // Nothing is delivered and nothing is lost: every byte goes back into the stream.
                std::vector<uint8_t> taken = record;
                taken.insert(taken.end(), separator, separator + matched);
                vErr pushErr = giveBack(taken);
                return pushErr != vErrNone ? pushErr : err;
            }
            if (b == separator[matched]) {
                if (++matched == separatorLength) {
                    vErr pushErr = giveBack({});
                    if (pushErr != vErrNone) return pushErr;
                    break;
                }
                continue;
            }
            if (matched > 0) {
                // The match that began at separator[0] failed: that byte is data, the rest is
                // looked at again.
                replay.push_front(b);
                for (uint32_t i = matched; i-- > 1;) replay.push_front(separator[i]);
                b = separator[0];
                matched = 0;
            }
            record.push_back(b);  // no separator match is under way here
            if (record.size() == maxLength) {
                vErr pushErr = giveBack({});
                if (pushErr != vErrNone) return pushErr;
                break;
            }
        }
        memcpy(buffer, record.data(), record.size());
        if (lengthOut != nullptr) *lengthOut = static_cast<uint32_t>(record.size());
        return vErrNone;
    } catch (const std::exception&) {  // bad_alloc, or length_error for a size beyond the address space
        return vErrResource;
    }
}

vErr vStream_WriteRecord(vStream* s, const uint8_t* data, uint32_t length, const uint8_t* separator,
                         uint32_t separatorLength) {
    if (!vStream_IsValid(s) || data == nullptr || separator == nullptr || separatorLength == 0)
        return vErrParam;
    vErr err = length > 0 ? vStream_Write(s, data, length) : vErrNone;
    if (err != vErrNone) return err;
    return vStream_Write(s, separator, separatorLength);
}

namespace {
/// A record of at most size - 1 bytes up to the separator, as a NUL-terminated text.
vErr sReadTextRecord(vStream* s, char* buffer, uint32_t size, const uint8_t* separator,
                     uint32_t separatorLength) {
    if (buffer == nullptr || size < 2 || separator == nullptr) return vErrParam;
    uint32_t length = 0;
    vErr err = vStream_ReadRecord(s, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, separator,
                                  separatorLength);
    if (err == vErrNone) buffer[length] = '\0';
    return err;
}
}  // namespace

vErr vStream_ReadCString(vStream* s, char* buffer, uint32_t size) {
    static const uint8_t kNul = 0;
    return sReadTextRecord(s, buffer, size, &kNul, 1);
}

vErr vStream_WriteCString(vStream* s, const char* text) {
    if (text == nullptr) return vErrParam;
    return vStream_Write(s, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text) + 1));
}

vErr vStream_ReadCStringRecord(vStream* s, char* buffer, uint32_t size, const char* separatorText) {
    if (separatorText == nullptr) return vErrParam;
    return sReadTextRecord(s, buffer, size, reinterpret_cast<const uint8_t*>(separatorText),
                           static_cast<uint32_t>(strlen(separatorText)));
}

vErr vStream_WriteCStringRecord(vStream* s, const char* text, const char* separatorText) {
    if (text == nullptr || separatorText == nullptr) return vErrParam;
    // The separator goes out with its NUL.
    return vStream_WriteRecord(s, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text)),
                               reinterpret_cast<const uint8_t*>(separatorText),
                               static_cast<uint32_t>(strlen(separatorText) + 1));
}

vErr vStream_Flush(vStream* input, vStream* output) {
    if (!vStream_IsValid(input) || !vStream_IsValid(output)) return vErrParam;
    if (input->get == nullptr || output->put == nullptr) return vErrMode;
    while (true) {
        uint8_t b = 0;
        vErr err = vStream_Read(input, &b, 1);
        if (err == vErrEOF) return vErrNone;
        if (err != vErrNone) return err;
        err = output->put(b, output->state);
        if (err != vErrNone) return err;
    }
}

vErr vStream_Destroy(vStream** stream) {
    if (stream == nullptr) return vErrParam;
    vStream* s = *stream;
    *stream = nullptr;
    if (!vStream_IsValid(s)) return vErrParam;
    vErr err = s->del != nullptr ? s->del(s->state) : vErrNone;
    free(s->pushBack);
    s->marker = 0;
    free(s);
    return err;
}
