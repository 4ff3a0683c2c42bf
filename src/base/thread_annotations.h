// Clang thread-safety annotations and annotated mutex types (checked with -Wthread-safety).
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Bump() { MutexLock l(mu_); ++count_; }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define NERRA_TSA(x) __attribute__((x))
#else
#define NERRA_TSA(x)
#endif

#define CAPABILITY(x) NERRA_TSA(capability(x))
#define SCOPED_CAPABILITY NERRA_TSA(scoped_lockable)
#define GUARDED_BY(x) NERRA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NERRA_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NERRA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NERRA_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NERRA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NERRA_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NERRA_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NERRA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NERRA_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NERRA_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NERRA_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NERRA_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NERRA_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NERRA_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NERRA_TSA(no_thread_safety_analysis)

namespace nerra {

// std::mutex with capability annotations; satisfies Lockable (usable with
// std::condition_variable_any and std::unique_lock).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A condition variable waited on with a Mutex held: std::condition_variable on the mutex
// itself. std::condition_variable_any, which takes any lockable, waits on a mutex of its own
// besides, so that every wake-up locks two and a notify takes one the waiter is about to need:
// where threads hand work to each other at a high rate, each hand-off costs more system calls.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // Waits until notified or `deadline` passed; false once it has.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return notified;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// std::shared_mutex with capability annotations.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Exclusive scoped lock.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() { mu_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  M& mu_;
};
using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Shared scoped lock.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace nerra
