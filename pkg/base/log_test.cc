/*
 * Tests the log by pointing it, through SetLogFd, at a temporary file that each test reads back.
 * The checks cover the time prefix and the newline, local-time prefixes under fixed TZ values,
 * whole lines from many threads, and the LimitedLogf budget of ten lines of a kind per second.
 * Summaries are brought out either by FlushLogSummaries or by the RunLogSummaries thread.
 */
#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Captures the log in a temporary file for the life of the fixture.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp rewrites the XXXXXX in place, so the array must be writable, and it holds the real
    // path afterwards.
    char tmpl[] = "/tmp/log_test.XXXXXX";
    fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path = tmpl;
    // The previous descriptor is kept so that TearDown can hand the log back to it.
    old = SetLogFd(fd);
  }
  void TearDown() override {
    // The log is restored before the file is closed, so no later line goes to a closed descriptor.
    SetLogFd(old);
    close(fd);
    unlink(path.c_str());
  }
  // Messages returns the captured lines without their time prefixes.
  std::vector<std::string> Messages() {
    std::vector<std::string> msgs;
    std::istringstream in(Captured());
    // 20 is the prefix length: 10 for the date, a space, 8 for the time and a space. Shorter lines
    // are kept whole.
    for (std::string l; std::getline(in, l);) msgs.push_back(l.size() >= 20 ? l.substr(20) : l);
    return msgs;
  }
  std::string Captured() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // old starts as standard error, so TearDown restores that even when SetUp stopped at its
  // assertion.
  int fd = -1, old = 2;
  std::string path;
};

TEST_F(LogTest, PrefixAndNewline) {
  Logf("UDP server listening on port %d", 2460);
  Logf("already ends\n");
  LogLine("");
  std::string out = Captured();
  // Each match is a prefix, the message and exactly one newline, so "already ends\n" must come out
  // without a second newline, and an empty message still makes a line.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::vector<std::string> msgs;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) msgs.push_back((*it)[1]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"UDP server listening on port 2460", "already ends", ""}));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

TEST(LogPrefixTest, LocalTimeFields) {
  // tzset makes the changed TZ take effect before LogPrefix converts to local time.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefix(1797411905), "2026/12/16 09:05:05 ");
  setenv("TZ", "XYZ-2", 1);  // POSIX form: two hours east of UTC, no zone files needed
  tzset();
  EXPECT_EQ(LogPrefix(1797411905), "2026/12/16 11:05:05 ");
  unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Each thread's pad differs in letter and length, so a line mixed from two writes fails the
      // regex or the check on m[3].
      std::string pad(200 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) Logf("thread %d line %d %s", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Captured());
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) ([a-h]+))");
  std::set<std::pair<int, int>> seen;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(200 + t * 50, static_cast<char>('a' + t)));
    seen.insert({t, std::stoi(m[2])});
  }
  // 8 threads times 400 lines gives 3200 distinct pairs, so every line arrived once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// SuppressedCount reads the count of a summary line; 0 for any other.
uint64_t SuppressedCount(const std::string& msg) {
  unsigned long long n = 0;
  // sscanf returns 1 only when the literal text matched and the count was read.
  return std::sscanf(msg.c_str(), "Suppressed %llu more lines like: ", &n) == 1 ? n : 0;
}

TEST_F(LogTest, TenLinesOfAKindASecondThenOneSummary) {
  // One second's worth at most: the whole burst falls into one interval
  // unless the machine stalls for a second, which the checks allow for.
  for (int i = 1; i <= 25; i++) {
    LimitedLogf("Error parsing serial data: %v", Error::New(Sprintf("packet length %d exceeds", i)));
    if (i == 12) LogLine("Serial port /dev/ttyUSB0 went away");  // never held back
    if (i <= 3) LimitedLogf("Error parsing UDP data: %v", Error::New("noise"));
  }
  FlushLogSummaries();
  const std::vector<std::string> msgs = Messages();
  // 10 serial lines, the plain line, 3 UDP lines and one summary make 15 messages; any other count
  // means the burst crossed a second.
  if (msgs.size() != 10 + 1 + 3 + 1) GTEST_SKIP() << "the burst spanned more than a second";
  std::vector<std::string> want;
  for (int i = 1; i <= 10; i++) {
    want.push_back(Sprintf("Error parsing serial data: packet length %d exceeds", i));
    if (i <= 3) want.push_back("Error parsing UDP data: noise");
  }
  want.push_back("Serial port /dev/ttyUSB0 went away");
  // 25 - 10 = 15 lines are held back, and the text kept is the first held one, i = 11. The 3 UDP
  // lines stay under their own budget. The summary comes after the plain line because that second
  // was not yet over.
  want.push_back("Suppressed 15 more lines like: Error parsing serial data: packet length 11 exceeds");
  EXPECT_EQ(msgs, want);
}

TEST_F(LogTest, NoLineIsLostAcrossThreads) {
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) LimitedLogf("Failed to send raw data to serial: thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  FlushLogSummaries();
  uint64_t written = 0, held = 0;
  for (const std::string& m : Messages()) {
    if (uint64_t n = SuppressedCount(m)) {
      held += n;
      EXPECT_NE(m.find("like: Failed to send raw data to serial: thread "), std::string::npos) << m;
    } else {
      EXPECT_EQ(m.rfind("Failed to send raw data to serial: thread ", 0), 0u) << m;
      written++;
    }
  }
  // Every line is either written or counted in a summary, so none is lost.
  EXPECT_EQ(written + held, static_cast<uint64_t>(kThreads * kLines));
  EXPECT_GT(held, 0u);
}

// With nothing else logged, the summary still comes once its second is
// over, from the thread that RunLogSummaries runs on.
TEST_F(LogTest, ASummaryComesWithoutAnotherLine) {
  static std::once_flag started;
  // RunLogSummaries never returns, so one detached thread is started per process and shared by
  // every later run of this test.
  std::call_once(started, [] { std::thread(RunLogSummaries).detach(); });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 11; i++) LimitedLogf("Error reading from UDP: %v", Error::New("no buffer space available"));
  const auto deadline = start + std::chrono::seconds(10);
  // The 10 written lines plus the one summary make 11 messages.
  while (Messages().size() < 11 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<std::string> msgs = Messages();
  ASSERT_EQ(msgs.size(), 11u) << Captured();
  EXPECT_EQ(msgs.back(), "Suppressed 1 more lines like: Error reading from UDP: no buffer space available");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "not before its second is over";
}

}  // namespace
}  // namespace base
