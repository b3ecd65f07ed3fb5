#ifndef FRAME_MUTEX_H_
#define FRAME_MUTEX_H_

#include <condition_variable>
#include <mutex>

// The frame's locks, annotated so that clang's -Wthread-safety checks at
// compile time that every field marked GUARDED_BY is touched only under its
// lock, and that every function marked REQUIRES is called so. Other
// compilers take the annotations as nothing.

#if defined(__clang__)
#define FRAME_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FRAME_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) FRAME_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY FRAME_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) FRAME_THREAD_ANNOTATION(guarded_by(lock))
#define REQUIRES(...) FRAME_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FRAME_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FRAME_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) FRAME_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace frame {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from its making to its end.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition to wait for under a Mutex.
class CondVar {
 public:
  // Lets `mutex` go while it waits for a Signal (or wakes without one, as
  // a condition variable may), and holds it again before it returns: the
  // caller asks its condition again.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();
  }
  void Signal() { condition_.notify_one(); }
  void SignalAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace frame

#endif  // FRAME_MUTEX_H_
