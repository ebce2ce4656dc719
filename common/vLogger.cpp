#include "common/vLogger.h"

#include <atomic>
#include <new>

#include "common/vThread.h"
#include "common/vThreadSafety.h"

namespace {
constexpr uint16_t kLoggerMagic = 0xDEED;
}

struct vLoggerRecord {
    uint16_t magic = kLoggerMagic;
    void* ref;
    vLoggerProcedure procedure;
    vFile file;
    std::atomic<bool> enabled{false};
    // Serialises Enable, Disable and Destroy from threads other than the logger's own; the logger
    // thread never takes it, so joining the thread under it cannot deadlock.
    helixport::Mutex control;
    vThread thread GUARDED_BY(control) = nullptr;

    vLoggerRecord(void* r, vLoggerProcedure p, vFile f) : ref(r), procedure(p), file(f) {}
};

namespace {

bool valid(const vLoggerRecord* logger) {
    return logger != nullptr && logger->magic == kLoggerMagic;
}

// The logger whose pump runs on this thread, if any.
thread_local const vLoggerRecord* tPumpedLogger = nullptr;

bool onLoggerThread(const vLoggerRecord* logger) {
    return tPumpedLogger == logger;
}

void* pump(void* arg) {
    auto* logger = static_cast<vLoggerRecord*>(arg);
    tPumpedLogger = logger;
    while (logger->enabled.load()) logger->procedure(logger->file, logger->ref);
    return nullptr;
}

/// Waits for a thread that has been asked to stop. vErrUnknown when the join fails.
vErr joinThread(vLoggerRecord* logger) REQUIRES(logger->control) {
    if (logger->thread == nullptr) return vErrNone;
    int result = vThread_Destroy(&logger->thread);
    return result == 0 ? vErrNone : vErrUnknown;
}

}  // namespace

vLogger vLogger_Create(void* ref, vLoggerProcedure procedure, const char* fileName) {
    if (procedure == nullptr) return nullptr;
    vFile file = vFile_Open(fileName, vFileModeAppend);
    if (file == nullptr) return nullptr;
    vFile_SetUnbuffered(file);
    auto* logger = new (std::nothrow) vLoggerRecord(ref, procedure, file);
    if (logger == nullptr) vFile_Close(&file);
    return logger;
}

vErr vLogger_Enable(vLogger handle) {
    if (!valid(handle)) return vErrParam;
    if (onLoggerThread(handle)) {
        // The pump is running this very call: it keeps looping.
        handle->enabled.store(true);
        return vErrNone;
    }
    helixport::MutexLock lock(handle->control);
    if (handle->thread != nullptr) {
        if (handle->enabled.load()) return vErrNone;
        // The thread stopped itself earlier; collect it before starting a new one.
        if (joinThread(handle) != vErrNone) return vErrUnknown;
    }
    handle->enabled.store(true);
    handle->thread = vThread_Create(pump, handle);
    if (handle->thread == nullptr) {
        handle->enabled.store(false);
        return vErrResource;
    }
    return vErrNone;
}

vErr vLogger_Disable(vLogger handle) {
    if (!valid(handle)) return vErrParam;
    handle->enabled.store(false);
    if (onLoggerThread(handle)) return vErrNone;
    helixport::MutexLock lock(handle->control);
    return joinThread(handle);
}

vErr vLogger_Destroy(vLogger* handle) {
    if (handle == nullptr || !valid(*handle)) return vErrParam;
    vLoggerRecord* logger = *handle;
    if (onLoggerThread(logger)) {
        logger->enabled.store(false);
        return vErrBusy;
    }
    vErr result = vLogger_Disable(logger);
    if (result != vErrNone) return result;
    vFile_Close(&logger->file);
    logger->magic = 0;
    delete logger;
    *handle = nullptr;
    return vErrNone;
}
