#pragma once

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety) checks at compile time that a field marked
// GUARDED_BY(m) is only touched with m held, and that a function marked REQUIRES(m) is only
// called with it. The standard library's mutexes carry no annotations, so locked state uses
// Mutex and MutexLock below. Other compilers see no attributes.
#if defined(__clang__)
#define ZR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zr {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

    // For what needs the standard type itself (a std::condition_variable through MutexLock).
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope; may be released and taken again inside it. native() is the
// std::unique_lock a std::condition_variable waits with: the analysis cannot see a wait, so
// write the condition as a loop around it in the function holding the lock, not as a lambda.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) { }
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// std::recursive_mutex as a capability: for a lock its holder may take again further down
// the same call (the analysis sees only what one function does).
class CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};

} // namespace zr
