/*
 * Implements vMutex handles as heap records that pair a pthread mutex with a copy of its name, and
 * translates pthread error numbers into vErr codes through vMutex_MapResult, which every lock
 * operation uses.
 */
#include <errno.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "common/vMutex.h"
#include "common/vMutexInternal.h"

struct vMutexRecord {
    pthread_mutex_t mutex;
    char name[vMUTEX_MAX_NAME + 1];
};

// EINVAL maps to vErrParam for every operation; other codes depend on the operation, so EBUSY from
// TryLock gives vErrBusy, and anything unmatched gives vErrUnknown.
vErr vMutex_MapResult(vMutexOperation operation, int systemResult) {
    if (systemResult == 0) return vErrNone;
    if (systemResult == EINVAL) return vErrParam;
    switch (operation) {
        case vMutexOperation::Lock:
            if (systemResult == EDEADLK) return vErrDuplicate;
            break;
        case vMutexOperation::TryLock:
            if (systemResult == EBUSY) return vErrBusy;
            break;
        case vMutexOperation::Unlock:
            if (systemResult == EPERM) return vErrPermission;
            break;
        case vMutexOperation::Destroy:
            if (systemResult == EBUSY) return vErrBusy;
            if (systemResult == EAGAIN || systemResult == ENOMEM) return vErrResource;
            break;
    }
    return vErrUnknown;
}

vMutex vMutex_Create(const char* name) {
    // A null name is stored as an empty one; a name longer than vMUTEX_MAX_NAME makes creation
    // fail.
    if (name == nullptr) name = "";
    size_t length = std::strlen(name);
    if (length > vMUTEX_MAX_NAME) return nullptr;
    auto* record = static_cast<vMutexRecord*>(std::calloc(1, sizeof(vMutexRecord)));
    if (record == nullptr) return nullptr;
    if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
        std::free(record);
        return nullptr;
    }
    // length + 1 copies the terminator, which fits because name holds vMUTEX_MAX_NAME + 1 bytes.
    std::memcpy(record->name, name, length + 1);
    return record;
}

const char* vMutex_Identifier(vMutex handle) {
    return handle != nullptr ? handle->name : "";
}

vErr vMutex_Lock(vMutex handle) {
    if (handle == nullptr) return vErrParam;
    return vMutex_MapResult(vMutexOperation::Lock, pthread_mutex_lock(&handle->mutex));
}

vErr vMutex_TryLock(vMutex handle) {
    if (handle == nullptr) return vErrParam;
    return vMutex_MapResult(vMutexOperation::TryLock, pthread_mutex_trylock(&handle->mutex));
}

vErr vMutex_Unlock(vMutex handle) {
    if (handle == nullptr) return vErrParam;
    return vMutex_MapResult(vMutexOperation::Unlock, pthread_mutex_unlock(&handle->mutex));
}

vErr vMutex_Destroy(vMutex* handle) {
    if (handle == nullptr || *handle == nullptr) return vErrParam;
    vErr result = vMutex_MapResult(vMutexOperation::Destroy, pthread_mutex_destroy(&(*handle)->mutex));
    // The record is freed and the handle cleared even when pthread_mutex_destroy reports an error;
    // that error is still returned.
    std::free(*handle);
    *handle = nullptr;
    return result;
}
