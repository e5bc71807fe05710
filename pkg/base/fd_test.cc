#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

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
  std::thread t([&] { u2.reset(); });
  t.join();
  EXPECT_FALSE(IsOpen(n));
  EXPECT_EQ(hookRuns, 1);
}

}  // namespace
}  // namespace base
