/*
 * Tests the descriptor owners on real descriptors opened on /dev/null. Whether a number is still
 * open is read from the kernel with fcntl, not through the owner. The SharedFd cases count runs of
 * the before-close hook to show that the number is released exactly once, whether Close or the
 * last Use releases it, including with four threads acquiring while Close runs.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// fcntl(F_GETFD) fails on a number that is not open, so this reads the kernel's view without going
// through any owner.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

UniqueFd OpenNull() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(UniqueFdTest, ClosesOnceAndMoves) {
  UniqueFd a = OpenNull();
  int n = a.Get();
  ASSERT_TRUE(IsOpen(n));
  UniqueFd b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.Get(), n);
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(IsOpen(n));
  EXPECT_FALSE(b.Close()) << "a second close is a no-op";
}

TEST(SharedFdTest, CloseWithoutUsersClosesAtOnce) {
  UniqueFd f = OpenNull();
  int n = f.Get();
  int hookRuns = 0;
  SharedFd s(std::move(f), [&](int fd) {
    EXPECT_EQ(fd, n);
    EXPECT_TRUE(IsOpen(fd)) << "the hook runs before the close";
    hookRuns++;
  });
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(IsOpen(n));
  EXPECT_FALSE(s.Acquire());
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(hookRuns, 1);
}

TEST(SharedFdTest, LastUseReleasesTheNumber) {
  UniqueFd f = OpenNull();
  int n = f.Get();
  int hookRuns = 0;
  SharedFd s(std::move(f), [&](int) { hookRuns++; });
  auto u1 = s.Acquire();
  auto u2 = s.Acquire();
  ASSERT_TRUE(u1 && u2);
  EXPECT_EQ(u1->Fd(), n);
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.Closed());
  EXPECT_FALSE(s.Acquire()) << "no new use after close";
  u1.reset();
  EXPECT_TRUE(IsOpen(n)) << "a use is still alive";
  // Ending the last Use on another thread shows that the release runs on whichever thread ends
  // that Use, not on the thread that called Close.
  std::thread t([&] { u2.reset(); });
  t.join();
  EXPECT_FALSE(IsOpen(n));
  EXPECT_EQ(hookRuns, 1);
}

TEST(SharedFdTest, ReleasedOnceAfterEveryUseUnderContention) {
  for (int round = 0; round < 50; round++) {
    UniqueFd f = OpenNull();
    std::atomic<int> alive{0};
    std::atomic<int> hookRuns{0};
    std::atomic<int> aliveAtRelease{-1};
    SharedFd s(std::move(f), [&](int fd) {
      hookRuns++;
      // A Use counts itself in alive only while it holds the number, so a nonzero count here would
      // mean the number was released under a live Use.
      aliveAtRelease = alive.load();
      EXPECT_TRUE(IsOpen(fd));
    });
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; t++) {
      users.emplace_back([&] {
        while (!go) {
        }
        for (int i = 0; i < 2000; i++) {
          auto use = s.Acquire();
          if (!use) return;  // closed: no use may begin any more
          alive++;
          EXPECT_TRUE(IsOpen(use->Fd())) << "a use saw a released number";
          alive--;
        }
      });
    }
    go = true;
    // Yielding lets some workers begin acquiring before Close. In rounds where Close wins, each
    // worker's first Acquire returns none and the worker stops at once.
    std::this_thread::yield();
    (void)s.Close();
    for (auto& u : users) u.join();
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(aliveAtRelease, 0);
    EXPECT_FALSE(s.Acquire());
  }
}

}  // namespace
}  // namespace base
