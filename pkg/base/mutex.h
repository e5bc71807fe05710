// Locks that the compiler checks. The standard library's mutexes carry no
// thread-safety attributes, so clang's analysis (-Wthread-safety) cannot see
// what they guard; these thin wrappers carry them. A field declared
// GUARDED_BY(mu) may then be touched only where mu is held, and a function
// declared REQUIRES(mu) only called with it held; clang reports every
// place that breaks that, at compile time. g++ ignores the attributes: the
// macros expand to nothing there.
//
//   class Queue {
//    public:
//     void Push(int v) EXCLUDES(mu) {
//       base::MutexLock lock(mu);
//       items.push_back(v);
//       ready.NotifyOne();
//     }
//     int Pop() EXCLUDES(mu) {
//       base::MutexLock lock(mu);
//       while (items.empty()) ready.Wait(mu);  // the predicate is checked code
//       return take();
//     }
//    private:
//     int take() REQUIRES(mu);
//     base::Mutex mu;  // guards everything below
//     base::CondVar ready;
//     std::deque<int> items GUARDED_BY(mu);
//   };
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define AMBE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AMBE_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock (a "capability" in clang's terms).
#define CAPABILITY(x) AMBE_THREAD_ANNOTATION(capability(x))
// On a class: it holds a lock for its own lifetime.
#define SCOPED_CAPABILITY AMBE_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only with the lock held (written: exclusively).
#define GUARDED_BY(x) AMBE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points at is guarded so.
#define PT_GUARDED_BY(x) AMBE_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: called only with the locks held (exclusively / at least shared).
#define REQUIRES(...) AMBE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) AMBE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: called only without the locks held (it takes them itself).
#define EXCLUDES(...) AMBE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, or lets go of, the locks (none named: the object's own).
#define ACQUIRE(...) AMBE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) AMBE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) AMBE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) AMBE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Lets go of a lock held either way: for a scoped lock's destructor.
#define RELEASE_GENERIC(...) AMBE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the value given.
#define TRY_ACQUIRE(...) AMBE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) AMBE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the analysis skips it. Say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS AMBE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// Mutex is std::mutex, annotated. Prefer MutexLock to Lock and Unlock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }
  // TryLock takes the mutex when it is free, and returns whether it did.
  bool TryLock() TRY_ACQUIRE(true) { return mu.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu;
};

// SharedMutex is std::shared_mutex, annotated: one writer, or any number of
// readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu.unlock_shared(); }

 private:
  std::shared_mutex mu;
};

// MutexLock holds mu from its construction to its destruction. Unlock and
// Lock let go of it and take it back in between, for work that must run
// without it; the destructor then releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : mu(m) { mu.Lock(); }
  ~MutexLock() RELEASE_GENERIC() {
    if (held) mu.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu.Unlock();
    held = false;
  }
  void Lock() ACQUIRE() {
    mu.Lock();
    held = true;
  }

 private:
  Mutex& mu;
  bool held = true;
};

// ReaderLock holds mu shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : mu(m) { mu.ReaderLock(); }
  ~ReaderLock() RELEASE_GENERIC() { mu.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu;
};

// WriterLock holds mu exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : mu(m) { mu.Lock(); }
  ~WriterLock() RELEASE_GENERIC() { mu.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu;
};

// CondVar is std::condition_variable for a Mutex. It wraps the standard
// one, not std::condition_variable_any: that one takes any lock but keeps
// an internal mutex and a shared_ptr of its own, which every wait would pay
// for, and the pipe's and the backlog's waits are on the packet path. The
// waits take no predicate: callers loop on their condition themselves
// (while (!ready) cv.Wait(mu);), where the analysis sees that the guarded
// fields it reads are read with mu held; inside a predicate lambda it could
// not tell.
//
// Wakeups may be spurious, as with the standard one.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Wait lets go of mu, waits for a notification and takes mu back.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu, std::adopt_lock);
    cv.wait(lock);
    (void)lock.release();  // mu stays held, as the caller expects
  }

  // WaitUntil is Wait that gives up at deadline; false when it returned
  // because the deadline had passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu, std::adopt_lock);
    const std::cv_status status = cv.wait_until(lock, deadline);
    (void)lock.release();
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv.notify_one(); }
  void NotifyAll() { cv.notify_all(); }

 private:
  std::condition_variable cv;
};

}  // namespace base
