#pragma once
/// Lock annotations checked by clang's -Wthread-safety, and an annotated mutex for the library's own
/// C++ code (libstdc++'s std::mutex carries no annotations). The macros expand to nothing on other
/// compilers.

#if defined(__clang__)
#define V_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define V_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) V_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY V_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) V_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) V_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) V_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) V_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) V_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) V_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) V_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) V_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS V_THREAD_ANNOTATION(no_thread_safety_analysis)

#ifdef __cplusplus

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace helixport {

/// A std::mutex that clang's analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    friend class MutexLock;
    std::mutex m_;
};

/// Holds a Mutex for its scope; can wait on a condition variable with the mutex released meanwhile.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    /// One wait on cv until notified, spuriously woken or the deadline passes; the mutex is held
    /// again on return. Callers re-check their condition in a loop.
    std::cv_status waitUntil(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> native(mutex_.m_, std::adopt_lock);
        // Ownership stays with this MutexLock, also when the wait throws.
        struct KeepOwnership {
            std::unique_lock<std::mutex>& lock;
            ~KeepOwnership() { lock.release(); }
        } keep{native};
        return cv.wait_until(native, deadline);
    }

  private:
    Mutex& mutex_;
};

}  // namespace helixport

#endif
