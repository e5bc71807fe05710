#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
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
    char tmpl[] = "/tmp/log_test.XXXXXX";
    fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path = tmpl;
    old = SetLogFd(fd);
  }
  void TearDown() override {
    SetLogFd(old);
    close(fd);
    unlink(path.c_str());
  }
  std::string Captured() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int fd = -1, old = 2;
  std::string path;
};

TEST_F(LogTest, PrefixAndNewline) {
  Logf("UDP server listening on port %d", 2460);
  Logf("already ends\n");
  LogLine("");
  std::string out = Captured();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::vector<std::string> msgs;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) msgs.push_back((*it)[1]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"UDP server listening on port 2460", "already ends", ""}));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

TEST(LogPrefixTest, LocalTimeFields) {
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
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace base
