/*
 * Tests address parsing, the watchdog settings, delivery to real path and abstract sockets, the
 * disabled notifier, and that repeated failures log one line.
 */
#include "notify/notify.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/notifylistener.h"
#include "support/tempdir.h"

namespace notify {
namespace {

using std::chrono::microseconds;

TEST(ParseAddressTest, PathsAndAbstractNames) {
  // longest is one byte shorter than sun_path. A path of that length just fits with its NUL, "@"
  // plus it fills sun_path exactly, and "/" plus it is one byte too long.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
  struct Case {
    std::string text;
    socklen_t wantLen;  // of the path or name, as the address counts it
    std::string wantErr;
  } cases[] = {
      {"/run/systemd/notify", 20, ""},  // with its NUL
      {"@/org/example/notify", 20, ""},  // no NUL: the name is as long as the address says
      {"/" + longest.substr(1), socklen_t(longest.size() + 1), ""},
      {"@" + longest, socklen_t(longest.size() + 1), ""},
      {"/" + longest, 0, "too long for a socket address"},
      {"", 0, "not an absolute path or an abstract name"},
      {"run/notify", 0, "not an absolute path or an abstract name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [a, err] = ParseAddress(c.text);
    EXPECT_EQ(err.Text(), c.wantErr);
    if (err) continue;
    EXPECT_EQ(a.addr.sun_family, AF_UNIX);
    // len counts from sun_path, so subtracting its offset leaves the name's length as the table
    // gives it.
    EXPECT_EQ(a.len - offsetof(sockaddr_un, sun_path), c.wantLen);
    EXPECT_EQ(a.addr.sun_path[0], c.text[0] == '@' ? '\0' : '/');
    // Every byte after the first is copied as given.
    EXPECT_EQ(std::string(a.addr.sun_path + 1, c.text.size() - 1), c.text.substr(1));
  }
}

TEST(WatchdogIntervalTest, OnlyAPositiveIntervalForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<microseconds> want;
  } cases[] = {
      {"20000000", nullptr, microseconds(20000000)},
      {"20000000", "4242", microseconds(20000000)},
      {"1", "4242", microseconds(1)},
      {"20000000", "4243", std::nullopt},  // another process's watchdog
      {"20000000", "", std::nullopt},
      {"20000000", "42x", std::nullopt},
      {nullptr, "4242", std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"+5", nullptr, std::nullopt},
      {" 5", nullptr, std::nullopt},
      {"5s", nullptr, std::nullopt},
      {"99999999999999999999", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
    // self is 4242, so "4243" belongs to another process. An empty WATCHDOG_PID is not treated as
    // unset, and a number past uint64_t fails to parse.
    EXPECT_EQ(WatchdogInterval(c.usec, c.pid, 4242), c.want);
  }
}

class NotifierTest : public testsupport::TempDirTest {};

// Datagrams reach a real socket, at a path and at an abstract name, whole
// and in order.
TEST_F(NotifierTest, SendsToAPathAndToAnAbstractName) {
  // The abstract name carries the pid, which gives each test process its own name.
  for (std::string address : {dir.Join("notify"), "@ambe-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(address);
    auto listener = testsupport::NotifyListener::Bind(address);
    ASSERT_TRUE(listener);
    testsupport::LogCapture log;
    // The pid given is this process's own, so the watchdog value is kept.
    auto n = Notifier::Make(address.c_str(), "4000000", nullptr, getpid());
    ASSERT_TRUE(n->Enabled());
    EXPECT_EQ(n->Watchdog(), microseconds(4000000));
    n->Send("READY=1\nSTATUS=Waiting");
    n->Send("STOPPING=1");
    // Waits until the listener has both datagrams before comparing them.
    ASSERT_TRUE(listener->WaitForCount(2));
    EXPECT_EQ(listener->Texts(), (std::vector<std::string>{"READY=1\nSTATUS=Waiting", "STOPPING=1"}));
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(NotifierDisabledTest, WithoutASocketNothingHappens) {
  testsupport::LogCapture log;
  for (const char* socket : {static_cast<const char*>(nullptr), ""}) {
    // WATCHDOG_USEC is set, yet without a socket Make returns before reading it.
    auto n = Notifier::Make(socket, "4000000", nullptr, getpid());
    EXPECT_FALSE(n->Enabled());
    EXPECT_EQ(n->Watchdog(), std::nullopt) << "no pings without a socket to send them to";
    // Send returns at once on a disabled notifier, so nothing reaches the log checked below.
    n->Send("READY=1");
  }
  EXPECT_EQ(log.Text(), "");
}

// A socket that is not there, or an address that is none, costs one log
// line, however often the bridge tries.
TEST_F(NotifierTest, AFailureIsLoggedOnce) {
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {dir.Join("nobody-listens"), "Cannot notify the service manager at " + dir.Join("nobody-listens") +
                                       ": no such file or directory"},
      {"@ambe-nobody-listens-" + std::to_string(getpid()),
       "Cannot notify the service manager at @ambe-nobody-listens-" + std::to_string(getpid()) +
           ": connection refused"},
      {"relative/notify", "Cannot notify the service manager at relative/notify: not an absolute path or an "
                          "abstract name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    testsupport::LogCapture log;
    // The relative name fails in ParseAddress and is logged by the first Send. The other two fail
    // in sendto, with no file at the path or no socket bound to the abstract name.
    auto n = Notifier::Make(c.address.c_str(), nullptr, nullptr, getpid());
    for (int i = 0; i < 3; i++) n->Send("WATCHDOG=1");
    // WaitFor waits for the line before the count is checked.
    ASSERT_TRUE(log.WaitFor(c.want));
    // Three failed sends produce one line.
    EXPECT_EQ(log.Count("Cannot notify"), 1) << log.Text();
  }
}

}  // namespace
}  // namespace notify
