/*
 * Turns result codes into names and descriptions from one table indexed by code value. A
 * static_assert ties the table's length to vErrCount, and any code outside 0 to vErrUnknown falls
 * back to the last entry.
 */
#include "common/vError.h"

#include <array>
#include <cstddef>

namespace {

struct ErrorText {
    const char* name;
    const char* description;
};

// Entries must stay in enum order, because the code value is used directly as the index.
constexpr std::array<ErrorText, 35> kErrorTexts = {{
    {"vErrNone", "Success, no error"},
    {"vErrMemory", "Memory allocation"},
    {"vErrParam", "Invalid parameter"},
    {"vErrNotFound", "Not found"},
    {"vErrFileNameLength", "File name too long"},
    {"vErrBusy", "Resource busy"},
    {"vErrIO", "Input/Output error"},
    {"vErrMode", "Invalid Mode"},
    {"vErrWrite", "Write error"},
    {"vErrRead", "Read error"},
    {"vErrEOF", "End of file"},
    {"vErrNotReady", "Not ready, no bytes available"},
    {"vErrPermission", "Insufficient permissions"},
    {"vErrRange", "Value out of range"},
    {"vErrSize", "Invalid Size"},
    {"vErrOverrun", "Buffer/queue overrun"},
    {"vErrParse", "Parse error"},
    {"vErrConfiguration", "Configuration error"},
    {"vErrTimeout", "Timeout occurred"},
    {"vErrInitialization", "Initialization error"},
    {"vErrVersion", "Invalid version"},
    {"vErrUnimplemented", "Functionality unimplemented"},
    {"vErrDuplicate", "Duplicate request"},
    {"vErrCancel", "Cancellation occurred, or did not complete"},
    {"vErrPacket", "Packet byte invalid"},
    {"vErrConnection", "Connection error"},
    {"vErrIndexRange", "Index out of range"},
    {"vErrShortCommand", "Helixport command to short"},
    {"vErrInvalidEntity", "Invalid entity error"},
    {"vErrInvalidOption", "Invalid option code"},
    {"vErrResource", "Resource unavailable"},
    {"vErrMedia", "Media error"},
    {"vErrAsyncReturn", "Asynchronous return error"},
    {"vErrStreamStale", "Stream value is stale"},
    {"vErrUnknown", "Unknown error"},
}};

static_assert(kErrorTexts.size() == vErrCount, "error text table and vErrCode disagree");

const ErrorText& entry(vErr code) {
    // Negative codes and codes above vErrUnknown map to the last entry: 99, or vErrCount (35),
    // both give "vErrUnknown" and "Unknown error".
    if (code < 0 || code > vErrUnknown) code = vErrUnknown;
    return kErrorTexts[static_cast<size_t>(code)];
}

}  // namespace

// Returns the enum's name as text.
const char* vError_GetErrorText(vErr code) {
    return entry(code).name;
}
// Returns the human-readable description from the same entry.
const char* vError_GetErrorDescription(vErr code) {
    return entry(code).description;
}
