/*
 * Wraps a pthread in a heap record behind the vThread handle. Destroy joins the thread, unless it
 * is called from that same thread, in which case it detaches it.
 */
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>

#include "common/vThread.h"

struct vThreadRecord {
    pthread_t thread;
};

vThread vThread_Create(vThreadProcedure start, void* arg) {
    if (start == nullptr) return nullptr;
    // The record is freed again if pthread_create fails, so a null return leaks nothing.
    auto* record = static_cast<vThreadRecord*>(std::calloc(1, sizeof(vThreadRecord)));
    if (record == nullptr) return nullptr;
    if (pthread_create(&record->thread, nullptr, start, arg) != 0) {
        std::free(record);
        return nullptr;
    }
    return record;
}

int vThread_Destroy(vThread* handle) {
    if (handle == nullptr || *handle == nullptr) return EINVAL;
    // Joining itself would never return; the thread is left running and only the handle goes.
    int result = vThread_IsCurrent(*handle) ? EDEADLK : pthread_join((*handle)->thread, nullptr);
    // Detaching lets the thread's resources be released when it ends. The caller still gets
    // EDEADLK, and the handle is freed and cleared.
    if (result == EDEADLK) pthread_detach((*handle)->thread);
    std::free(*handle);
    *handle = nullptr;
    return result;
}

bool vThread_IsCurrent(vThread handle) {
    return handle != nullptr && pthread_equal(handle->thread, pthread_self()) != 0;
}

void vThread_Yield(void) {
    // Sleeps for 5000 ns, that is 5 µs.
    struct timespec ts = {0, 5000};
    nanosleep(&ts, nullptr);
}
