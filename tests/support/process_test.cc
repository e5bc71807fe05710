// The child-process harness itself: later end-to-end tests rely on it to
// drain chatty children, deliver signals and never hang.
#include "support/process.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 3000000 bytes exceed the usual pipe buffer, so the child can only finish if stdout is drained
// while Wait runs. The exact comparison also shows that zero bytes are neither dropped nor treated
// as a string end.
TEST(ChildTest, DrainsOutputLargerThanAPipe) {
  auto [child, err] = Child::Spawn({.path = "/usr/bin/head", .argv = {"head", "-c", "3000000", "/dev/zero"}});
  ASSERT_FALSE(err) << err.Text();
  auto [status, werr] = child->Wait(20s);
  EXPECT_FALSE(werr) << werr.Text();
  EXPECT_EQ(status, Exited(0));
  EXPECT_EQ(child->Stdout(), std::string(3000000, '\0'));
  EXPECT_EQ(child->Stderr(), "");
}

// head exits with 1 on a missing file and writes only to stderr. This shows the exit code is
// passed through and the two streams are kept apart.
TEST(ChildTest, StderrSeparateAndExitCode) {
  auto [child, err] = Child::Spawn({.path = "/usr/bin/head", .argv = {"my-head", "/no/such/file"}});
  ASSERT_FALSE(err) << err.Text();
  auto [status, werr] = child->Wait(20s);
  EXPECT_FALSE(werr) << werr.Text();
  EXPECT_EQ(status, Exited(1));
  EXPECT_EQ(child->Stdout(), "");
  // argv[0] reaches the program apart from the path executed.
  EXPECT_EQ(child->Stderr().rfind("my-head: ", 0), 0u) << child->Stderr();
}

TEST(ChildTest, WorkingDirectory) {
  TempDir dir;
  // pwd -P prints the physical path, so the expected value canonicalizes the folder too. A
  // temporary root reached through a symbolic link would otherwise make the strings differ.
  auto [child, err] = Child::Spawn({.path = "/bin/pwd", .argv = {"pwd", "-P"}, .workDir = dir.Path()});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(child->Wait(20s).value, Exited(0));
  EXPECT_EQ(child->Stdout(), std::filesystem::canonical(dir.Path()).string() + "\n");
}

// SIGTERM is ignored here only while Spawn runs. An ignored disposition survives exec, so the
// child dying of SIGTERM shows that Spawn restored the default action in the child.
TEST(ChildTest, SignalReachesDefaultActionEvenWhenIgnoredHere) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old), 0);
  auto [child, err] = Child::Spawn({.path = "/usr/bin/sleep", .argv = {"sleep", "60"}});
  // Restored before any assertion can return early, so a failed spawn does not leave later tests
  // ignoring SIGTERM.
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(child->Signal(SIGTERM));
  auto [status, werr] = child->Wait(20s);
  EXPECT_FALSE(werr) << werr.Text();
  EXPECT_EQ(status, Signaled(SIGTERM));
  // Once Wait has reaped the child, its pid may belong to another process, so Signal refuses with
  // this error instead of sending.
  EXPECT_EQ(child->Signal(SIGTERM).Text(), "signal to pid " + std::to_string(child->Pid()) + ": already reaped");
}

TEST(ChildTest, WaitTimeOutKills) {
  auto [child, err] = Child::Spawn({.path = "/usr/bin/sleep", .argv = {"sleep", "60"}});
  ASSERT_FALSE(err) << err.Text();
  auto start = Clock::now();
  // After 100 ms, Wait kills the child with SIGKILL and reaps it. It reports both the time-out
  // error and the status. The 30 s bound catches a Wait that hangs instead.
  auto [status, werr] = child->Wait(100ms);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(werr.Text(), "pid " + std::to_string(child->Pid()) + " did not exit in time and was killed");
  EXPECT_EQ(status, Signaled(SIGKILL));
}

TEST(ChildTest, WaitForOutput) {
  auto [child, err] = Child::Spawn({.path = "/usr/bin/yes", .argv = {"yes", "ping"}});
  ASSERT_FALSE(err) << err.Text();
  // yes writes "ping\n" without end, so two whole lines appear on stdout. Nothing reaches stderr,
  // so the second wait runs out its 50 ms and returns false.
  EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, "ping\nping\n", 20s));
  EXPECT_FALSE(child->WaitForOutput(Stream::Stderr, "ping", 50ms));
  // Destroying the running child kills and reaps it.

  auto [quiet, qerr] = Child::Spawn({.path = "/usr/bin/head", .argv = {"head", "-c", "3", "/dev/zero"}});
  ASSERT_FALSE(qerr) << qerr.Text();
  auto start = Clock::now();
  // head writes three bytes and exits. WaitForOutput must give up at end of file rather than sit
  // out 60 s, which the 30 s check confirms.
  EXPECT_FALSE(quiet->WaitForOutput(Stream::Stdout, "never", 60s));  // the stream ends first
  EXPECT_LT(Clock::now() - start, 30s);
  // A reader that follows the output from an offset.
  EXPECT_EQ(quiet->OutputFrom(Stream::Stdout, 1), std::string(2, '\0'));
  EXPECT_EQ(quiet->OutputFrom(Stream::Stdout, 3), "");
  EXPECT_EQ(quiet->OutputFrom(Stream::Stdout, 9), "");
}

TEST(ChildTest, EndedLeavesTheStatusToWait) {
  auto [child, err] = Child::Spawn({.path = "/usr/bin/sleep", .argv = {"sleep", "60"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(child->Ended());
  ASSERT_FALSE(child->Signal(SIGTERM));
  // Ended is polled because the child exits on its own after the signal. The deadline keeps a
  // broken Ended from hanging the test.
  const auto deadline = Clock::now() + 30s;
  while (!child->Ended() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child->Ended());
  // Ended has not reaped it: Wait still learns how it ended.
  EXPECT_EQ(child->Wait(20s).value, Signaled(SIGTERM));
  EXPECT_TRUE(child->Ended());
}

TEST(ChildTest, SpawnError) {
  // No argv is needed to show the failure. Spawn itself reports the missing program, returning a
  // null child and the errno text after the path.
  auto [child, err] = Child::Spawn({.path = "/no/such/program"});
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(err.Text(), "spawn /no/such/program: no such file or directory");
}

// Only a full date, time and space at the start of a line becomes "<log> ". A stamp with no
// following space, or with dashes in the date, stays as written.
TEST(MaskLogPrefixesTest, OnlyWholePrefixes) {
  EXPECT_EQ(MaskLogPrefixes("2024/01/02 03:04:05 msg\nplain\n1999/12/31 23:59:59 x"),
            "<log> msg\nplain\n<log> x");
  EXPECT_EQ(MaskLogPrefixes("2024/01/02 03:04:05msg\n2024-01-02 03:04:05 x\n"),
            "2024/01/02 03:04:05msg\n2024-01-02 03:04:05 x\n");
}

}  // namespace
}  // namespace testsupport
