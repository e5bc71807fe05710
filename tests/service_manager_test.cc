// The bridge under a service manager, as a real process: a real AF_UNIX
// datagram socket (at a path, or at an abstract name) in the manager's
// place, the simulator as the device, pulled out and plugged in again by
// its signals, real clients and real signals.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/notifylistener.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kSim[] = AMBE_SIM_PATH;

// Statuses returns the STATUS= values of notes in order, with the packet
// counts that a refresh may add (at most every 10 s, so only on a slow
// run) cut off, and repeats that the cut leaves folded into one.
std::vector<std::string> Statuses(const std::vector<std::string>& notes) {
  const std::regex counts("; [0-9,]+ packets? to the device, [0-9,]+ back$");
  std::vector<std::string> out;
  for (const std::string& n : notes) {
    if (n.find("STATUS=") == std::string::npos) continue;
    std::string s = std::regex_replace(LineValue(n, "STATUS="), counts, "");
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

// SocketCount counts the sockets that process pid holds open.
int SocketCount(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    char target[256];
    ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, size_t(len)).rfind("socket:", 0) == 0) n++;
  }
  closedir(dir);
  return n;
}

class ServiceManagerTest : public TempDirTest {
 protected:
  // The bridge must see only the environment that each test gives it.
  void SetUp() override {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "AMBE_TEST_HANG_ON_DATAGRAM"}) {
      unsetenv(name);
    }
  }
  void TearDown() override {
    bridge.reset();  // killed, if a failed test left it running
    StopSim();
  }

  // StopSim ends the simulator, which must end cleanly.
  void StopSim() {
    if (!sim) return;
    ASSERT_FALSE(sim->Signal(SIGTERM));
    EXPECT_EQ(sim->Wait(20s).value, Exited(0));
    sim.reset();
  }

  // StartSim starts a new simulator behind a link of its own in the test's
  // folder; each bridge of a test gets one.
  void StartSim() {
    ASSERT_NO_FATAL_FAILURE(StopSim());
    link = dir.Join("ambe" + std::to_string(sims++));
    auto [child, err] = Child::Spawn({.path = kSim, .argv = {"ambe-sim", "--link", link}});
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(child);
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s)) << sim->Stderr();
  }

  void StartBridge(std::vector<std::string> env) {
    bridge = Bridge::Start(dir, {.serialPort = link, .env = std::move(env)});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  }

  // Probe is what the bridge prints for the simulator's two answers.
  static std::string Probe() {
    return "AMBE device response -> Type: 0x0, Length: 11, Data: 0AMBESIM-1" + std::string(1, '\0') + "\n" +
           "AMBE device response (2) -> Type: 0x0, Length: 16, Data: 1ambe-sim 1.0.2" + std::string(1, '\0') + "\n";
  }
  std::string Banner() const {
    return testsupport::Banner(bridge->Port(), link);
  }

  int sims = 0;
  std::string link;
  std::unique_ptr<Child> sim;
  std::unique_ptr<Bridge> bridge;
};

// A whole run as the service manager sees it: ready once the banner is
// out, a sentence for the first client, for the unplug and for the replug,
// and the stop; the program's own output is what it is without a manager.
TEST_F(ServiceManagerTest, ReadyStatusAndStoppingAtAPathAndAnAbstractName) {
  struct Case {
    std::string address;
    int family;
  } cases[] = {
      {dir.Join("notify"), AF_INET},
      {"@ambe-bridge-test-" + std::to_string(getpid()), AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // The bridge is held still the moment it says it is ready: what it has
    // printed by then stays all there is.
    std::atomic<pid_t> pid{0};
    std::atomic<bool> stopped{false};
    auto listener = NotifyListener::Bind(c.address, [&](const std::string& note) {
      if (HasLine(note, "READY=1") && pid != 0 && !stopped.exchange(true)) kill(pid, SIGSTOP);
    });
    ASSERT_TRUE(listener);
    bridge = Bridge::Start(dir, {.serialPort = link, .env = {"NOTIFY_SOCKET=" + c.address}});
    ASSERT_TRUE(bridge);
    pid = bridge->Process().Pid();
    ASSERT_GE(listener->WaitFor("READY=1"), 0) << bridge->Process().Stderr();
    ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.\n", 20s))
        << "READY=1 came before the banner: " << bridge->Process().Stdout();
    EXPECT_EQ(bridge->Process().Stdout(), Probe() + Banner());
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(bridge->WaitReady());

    std::optional<UdpClient> client = UdpClient::Open(c.family);
    if (!client) client = UdpClient::Open(AF_INET);
    ASSERT_TRUE(client);
    client->SendTo(bridge->Port(), Hex("61 00 01 00 30"));
    ASSERT_TRUE(client->Recv()) << "the simulator's answer";
    const std::string serving = "Serving " + client->Local().String() + "; device " + link + " answers";
    ASSERT_GE(listener->WaitFor("STATUS=" + serving), 0) << ::testing::PrintToString(listener->Texts());

    ASSERT_FALSE(sim->Signal(SIGUSR1));
    const std::string away = "Device " + link + " went away; waiting for it";
    ASSERT_GE(listener->WaitFor("STATUS=" + away), 0) << ::testing::PrintToString(listener->Texts());
    ASSERT_FALSE(sim->Signal(SIGUSR2));
    ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stderr, " is back\n", 20s));
    ASSERT_TRUE(WaitUntil([&] { return Statuses(listener->Texts()).back() == serving; }, 20s))
        << ::testing::PrintToString(listener->Texts());

    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    ASSERT_GE(listener->WaitFor("STOPPING=1"), 0);
    const std::vector<std::string> notes = listener->Texts();
    EXPECT_EQ(notes.front(), "READY=1\nSTATUS=Waiting for the first client; device " + link + " answers");
    EXPECT_EQ(notes.back(), "STOPPING=1");
    EXPECT_EQ(Statuses(notes), (std::vector<std::string>{"Waiting for the first client; device " + link + " answers",
                                                         serving, away, serving}));
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return HasLine(n, "WATCHDOG=1"); }),
              0)
        << "no watchdog was asked for";
    // The returned device's probe answers show unless the simulator was
    // too slow for the probe's read on a loaded host.
    const std::string out = bridge->Process().Stdout();
    EXPECT_TRUE(out == Probe() + Banner() + Probe() + kShutdown || out == Probe() + Banner() + kShutdown) << out;
    EXPECT_EQ(bridge->Process().Stderr().find("notify"), std::string::npos) << bridge->Process().Stderr();
    if (::testing::Test::HasFailure()) return;
    bridge.reset();
  }
}

// PingTimes waits (bounded) until n pings have come and returns their
// arrival times.
std::vector<Clock::time_point> PingTimes(const NotifyListener& listener, size_t n) {
  std::vector<Clock::time_point> times;
  WaitUntil(
      [&] {
        times.clear();
        for (const NotifyListener::Note& note : listener.Notes()) {
          if (HasLine(note.text, "WATCHDOG=1")) times.push_back(note.at);
        }
        return times.size() >= n;
      },
      30s);
  return times;
}

// Pings every half interval while the bridge is healthy; none once a part
// of it hangs, which the log says once.
TEST_F(ServiceManagerTest, WatchdogPingsAtHalfTheIntervalUntilAPartHangs) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  auto listener = NotifyListener::Bind(dir.Join("notify"));
  ASSERT_TRUE(listener);
  ASSERT_NO_FATAL_FAILURE(StartBridge({"NOTIFY_SOCKET=" + listener->Address(), "WATCHDOG_USEC=2000000",
                                       "AMBE_TEST_HANG_ON_DATAGRAM=1"}));
  ASSERT_GE(listener->WaitFor("READY=1"), 0);
  EXPECT_TRUE(HasLine(listener->Texts().front(), "WATCHDOG=1")) << "the first ping comes with READY=1";
  std::vector<Clock::time_point> pings = PingTimes(*listener, 5);
  ASSERT_GE(pings.size(), 5u);
  // Arrival times, so each carries the listener's own delay as well.
  for (size_t i = 1; i < pings.size(); i++) {
    EXPECT_GE(pings[i] - pings[i - 1], 500ms) << "ping " << i << " came early";
  }
  EXPECT_GT(pings.back() - pings.front(), 4 * 850ms) << "4 intervals of 1 s";
  EXPECT_LT(pings.back() - pings.front(), 4 * 1500ms) << "4 intervals of 1 s, with room for a late wake-up";
  std::printf("watchdog 2 s: 4 ping intervals, %.0f ms on average\n",
              std::chrono::duration<double, std::milli>(pings.back() - pings.front()).count() / 4);

  // The first datagram hangs the thread that takes it.
  UdpClient client = *UdpClient::Open(AF_INET);
  client.SendTo(bridge->Port(), Hex("61 00 01 00 30"));
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stderr, "no more watchdog pings", 20s));
  const size_t before = PingTimes(*listener, 0).size();
  const auto quiet = Clock::now();
  // Three whole half-intervals without a ping: one would have come in each.
  WaitUntil([] { return false; }, 3s);
  EXPECT_EQ(PingTimes(*listener, 0).size(), before);
  EXPECT_GE(Clock::now() - quiet, 3s);
  const std::string log = MaskLogPrefixes(bridge->Process().Stderr());
  EXPECT_TRUE(std::regex_search(log, std::regex("<log> No progress in the (receive loop|datagram handler) for 1000 ms: "
                                                "no more watchdog pings, so the service manager will restart the "
                                                "bridge\n")))
      << log;
  EXPECT_EQ(log.find("resume"), std::string::npos) << log;
  // The hung thread does not hold up the stop.
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

// The watchdog of another process (WATCHDOG_PID), or none: no pings, and
// nothing else changes.
TEST_F(ServiceManagerTest, NoPingsForAnotherProcesssWatchdog) {
  for (std::string pid : {std::to_string(getpid()), std::string("")}) {
    SCOPED_TRACE(pid.empty() ? "WATCHDOG_USEC unset" : "WATCHDOG_PID=" + pid);
    ASSERT_NO_FATAL_FAILURE(StartSim());
    auto listener = NotifyListener::Bind(dir.Join("notify"));
    ASSERT_TRUE(listener);
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + listener->Address()};
    if (!pid.empty()) env.insert(env.end(), {"WATCHDOG_USEC=200000", "WATCHDOG_PID=" + pid});
    ASSERT_NO_FATAL_FAILURE(StartBridge(env));
    ASSERT_GE(listener->WaitFor("READY=1"), 0);
    // Ten of the intervals at which pings would come.
    WaitUntil([] { return false; }, 1s);
    EXPECT_EQ(listener->Texts(), std::vector<std::string>{"READY=1\nSTATUS=Waiting for the first client; device " +
                                                          link + " answers"});
    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    EXPECT_EQ(listener->Texts().back(), "STOPPING=1");
  }
}

// Without NOTIFY_SOCKET the bridge opens no socket for it and says nothing
// new; with one that nobody listens at, it says so once and works as ever.
TEST_F(ServiceManagerTest, AnUnsetOrUnreachableSocketChangesNothing) {
  const std::string abstract = "@ambe-nobody-listens-" + std::to_string(getpid());
  struct Case {
    std::vector<std::string> env;
    int sockets;                // the UDP socket, and the notifications' own
    std::string notifyLine;     // logged once; empty: none
  } cases[] = {
      {{}, 1, ""},
      {{"NOTIFY_SOCKET="}, 1, ""},
      {{"NOTIFY_SOCKET=" + dir.Join("nobody"), "WATCHDOG_USEC=200000"}, 2,
       "<log> Cannot notify the service manager at " + dir.Join("nobody") + ": no such file or directory\n"},
      {{"NOTIFY_SOCKET=" + abstract}, 2,
       "<log> Cannot notify the service manager at " + abstract + ": connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(StartBridge(c.env));
    EXPECT_EQ(SocketCount(bridge->Process().Pid()), c.sockets);
    UdpClient client = *UdpClient::Open(AF_INET);
    client.SendTo(bridge->Port(), Hex("61 00 01 00 30"));
    ASSERT_TRUE(client.Recv()) << "the simulator's answer";
    // Long enough for a few pings, when a watchdog was asked for.
    WaitUntil([] { return false; }, 1s);
    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    EXPECT_EQ(bridge->Process().Stdout(), Probe() + Banner() + kShutdown);
    std::string log = MaskLogPrefixes(bridge->Process().Stderr());
    const std::string listening = base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port());
    // The receive loop's line comes from a thread of its own: either first.
    EXPECT_TRUE(log == listening + c.notifyLine || log == c.notifyLine + listening) << log;
  }
}

}  // namespace
}  // namespace testsupport
