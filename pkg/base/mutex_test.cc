#include "base/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// TryLockFromOtherThread tells whether another thread could take mu now.
bool TryLockFromOtherThread(Mutex& mu) {
  bool took = false;
  std::thread([&] {
    took = mu.TryLock();
    if (took) mu.Unlock();
  }).join();
  return took;
}

TEST(MutexLockTest, HoldsTheMutexUntilUnlockOrTheEndOfItsScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(TryLockFromOtherThread(mu));
    lock.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mu)) << "free between Unlock and Lock";
    lock.Lock();
    EXPECT_FALSE(TryLockFromOtherThread(mu));
  }
  EXPECT_TRUE(TryLockFromOtherThread(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();
  }  // released once, by Unlock: the destructor leaves it alone
  EXPECT_TRUE(TryLockFromOtherThread(mu));
}

TEST(CondVarTest, WaitWakesOnANotificationWithTheMutexHeld) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::atomic<bool> waiting{false};
  std::thread notifier([&] {
    EXPECT_TRUE(WaitUntil([&] { return waiting.load(); }));
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    waiting = true;
    while (!ready) cv.Wait(mu);
    EXPECT_FALSE(TryLockFromOtherThread(mu)) << "Wait takes the mutex back";
  }
  notifier.join();
}

TEST(CondVarTest, WaitUntilGivesUpAtItsDeadline) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 20ms;
  // Nobody notifies: every return before the deadline is a spurious one.
  while (cv.WaitUntil(mu, deadline)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(TryLockFromOtherThread(mu)) << "WaitUntil takes the mutex back";
}

TEST(SharedMutexTest, ReadersShareItAndAWriterHasItAlone) {
  SharedMutex mu;
  std::atomic<int> readers{0};
  {
    ReaderLock first(mu);
    std::thread second([&] {
      ReaderLock lock(mu);  // would wait for ever if readers did not share
      readers++;
    });
    second.join();
    EXPECT_EQ(readers.load(), 1);
  }
  std::atomic<bool> read{false};
  std::thread reader;
  {
    WriterLock lock(mu);
    reader = std::thread([&] {
      ReaderLock r(mu);
      read = true;
    });
    // The reader cannot get in while the writer holds the mutex.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(read.load());
  }
  reader.join();
  EXPECT_TRUE(read.load());
}

}  // namespace
}  // namespace base
