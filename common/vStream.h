#pragma once
/// Byte streams: a table of get/put/write/delete operations over an opaque transport state, with a
/// push-back buffer so that reads deliver whole units or nothing.

#include <stdbool.h>
#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vStream vStream;

/// Reads exactly one byte. vErrNotReady when none is waiting, vErrEOF at the end of input.
typedef vErr (*vStreamGetFunc)(uint8_t* byte, void* state);
/// Writes one byte.
typedef vErr (*vStreamPutFunc)(uint8_t byte, void* state);
/// Writes `length` bytes.
typedef vErr (*vStreamWriteFunc)(const uint8_t* buffer, uint32_t length, void* state);
/// Releases the transport state.
typedef vErr (*vStreamDeleteFunc)(void* state);

/// A stream over `state`, which it owns from now on; any operation may be null. Null when memory
/// runs out (the state is then still the caller's).
vStream* vStream_Create(vStreamGetFunc get, vStreamPutFunc put, vStreamWriteFunc write, vStreamDeleteFunc del,
                        void* state);

/// True for a non-null stream that has not been destroyed.
bool vStream_IsValid(const vStream* stream);

/// Reads exactly `size` bytes, pushed-back bytes first. Delivers all of them (vErrNone), or on
/// vErrNotReady none (what was read is pushed back). At the end of input the bytes obtained are
/// copied and vErrEOF returned. vErrParam, vErrMode (no get), vErrResource, vErrMemory, get errors.
vErr vStream_Read(vStream* stream, uint8_t* buffer, uint32_t size);

/// Writes `length` bytes: one write call when there is a write operation and length >= 2, else put
/// byte by byte. vErrParam, vErrMode (neither write nor put), the transport's error.
vErr vStream_Write(vStream* stream, const uint8_t* buffer, uint32_t length);

/// Reads a record ended by `separator` (not part of the record) or cut at `maxLength` bytes.
/// `lengthOut` (may be null) receives the record length. End of input after some bytes ends the
/// record (vErrNone); with none, vErrEOF and length 0. vErrNotReady leaves every byte in the stream.
/// vErrParam, vErrResource, vErrMemory, transport errors (nothing delivered).
vErr vStream_ReadRecord(vStream* stream, uint8_t* buffer, uint32_t* lengthOut, uint32_t maxLength,
                        const uint8_t* separator, uint32_t separatorLength);

/// Writes `data` and then the separator. vErrParam, vErrMode, transport errors.
vErr vStream_WriteRecord(vStream* stream, const uint8_t* data, uint32_t length, const uint8_t* separator,
                         uint32_t separatorLength);

/// Reads a NUL-ended string of at most size - 1 characters into `buffer`, NUL-terminated.
vErr vStream_ReadCString(vStream* stream, char* buffer, uint32_t size);

/// Writes `text` and its terminating NUL.
vErr vStream_WriteCString(vStream* stream, const char* text);

/// Reads a record ended by the characters of `separatorText`, at most size - 1 characters,
/// NUL-terminated.
vErr vStream_ReadCStringRecord(vStream* stream, char* buffer, uint32_t size, const char* separatorText);

/// Writes `text` without its terminator, then `separatorText` with its terminator.
vErr vStream_WriteCStringRecord(vStream* stream, const char* text, const char* separatorText);

/// Copies `input` to `output` byte by byte until the input ends (vErrNone). vErrParam, vErrMode
/// (input without get or output without put), any other read or put error.
vErr vStream_Flush(vStream* input, vStream* output);

/// Calls the delete operation (its result is the result), frees the stream and clears the pointer.
/// vErrParam for an invalid stream; the pointer is cleared in every case.
vErr vStream_Destroy(vStream** stream);

/// A stream that reads the file at `path` byte by byte (get only). vErrResource on any failure.
vErr vStream_CreateFileInput(const char* path, vStream** stream);

/// A stream that writes the file at `path` (put and write). vErrResource on any failure.
vErr vStream_CreateFileOutput(const char* path, vStream** stream);

#ifdef __cplusplus
}
#endif
