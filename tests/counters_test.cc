// The counters that SIGUSR1 writes to the log, with the real program: a
// known mix of traffic must come out as exactly its numbers, and the signal
// must never end the program or change its other output.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/netstats.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

const std::string kProbe = "AMBE device response -> Type: 0x0, Length: 6, Data: 0AMBE" + std::string(1, '\0') +
                           "\n" + "AMBE device response (2) -> Type: 0x0, Length: 4, Data: 1V1" +
                           std::string(1, '\0') + "\n";

// CounterLines returns the fields of every counters line in log, in order.
std::vector<Fields> CounterLines(const std::string& log) {
  std::vector<Fields> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" Counters: ");
    if (at == std::string::npos) continue;
    Fields f;
    std::istringstream words(line.substr(at + 11));
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      f[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Usr1Pending tells whether a SIGUSR1 sent to process pid waits for a
// thread to take it.
bool Usr1Pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1;
  }
  return false;
}

// WithoutCounters is log without its counters lines.
std::string WithoutCounters(const std::string& log) {
  std::istringstream lines(log);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" Counters: ") == std::string::npos) out += line + "\n";
  }
  return out;
}

class CountersTest : public TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Ok()); }

  void Run(const std::string& network = "") {
    device = std::make_unique<FakeDevice>(pty.Master(), AnswerProbeAndEcho);
    bridge = Bridge::Start(dir, {.serialPort = pty.Path(), .network = network});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  }

  // Counters asks for a counters line and returns its fields.
  Fields Counters() {
    const size_t before = CounterLines(bridge->Process().Stderr()).size();
    EXPECT_FALSE(bridge->Process().Signal(SIGUSR1));
    std::vector<Fields> all;
    EXPECT_TRUE(WaitUntil([&] {
      all = CounterLines(bridge->Process().Stderr());
      return all.size() > before;
    }));
    return all.empty() ? Fields{} : all.back();
  }

  // WaitFor asks for counters until name has reached value (bounded).
  bool WaitFor(const std::string& name, uint64_t value) {
    return WaitUntil([&] { return Counters()[name] == std::to_string(value); });
  }

  Pty pty;
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(CountersTest, AKnownMixComesOutAsItsNumbers) {
  std::optional<UdpClient> stranger = UdpClient::OpenOn("127.0.0.2");
  if (!stranger) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  ASSERT_NO_FATAL_FAILURE(Run("allow = 127.0.0.1\n"));
  Fields f = Counters();
  EXPECT_EQ(f["client"], "none");
  EXPECT_EQ(f["client_idle_ms"], "none");
  EXPECT_EQ(f["datagrams_in"], "0");

  // Two packets from the device before any client: read, then dropped.
  device->Send(Hex("61 00 00 01 61 00 01 02 aa"));
  ASSERT_TRUE(WaitFor("no_client_dropped", 2));

  UdpClient client = *UdpClient::Open(AF_INET);
  const std::vector<Bytes> good = {Hex("61 00 00 01"), Hex("61 00 02 02 aa bb"), Packet(0x02, Bytes(322, 0x11))};
  for (const Bytes& p : good) {
    client.SendTo(bridge->Port(), p);
    EXPECT_EQ(client.Recv(), p);
  }
  // One datagram cut at 327 bytes: a packet, then 395 stray bytes.
  Bytes longOne = Hex("61 00 01 00 39");
  longOne.resize(400, 0x00);
  client.SendTo(bridge->Port(), longOne);
  EXPECT_EQ(client.Recv(), Hex("61 00 01 00 39"));
  // Two from a sender not allowed, one start byte that declares too much,
  // and the device's own noise.
  stranger->SendTo(bridge->Port(), Hex("61 00 00 05"));
  stranger->SendTo(bridge->Port(), Hex("61 00 00 06"));
  client.SendTo(bridge->Port(), Hex("61 ff ff 00"));
  device->Send(Hex("61 04 00"));
  ASSERT_TRUE(WaitFor("serial_parse_errors", 1));
  ASSERT_TRUE(WaitFor("udp_parse_errors", 1));

  f = Counters();
  const uint64_t bytesIn = 4 + 6 + 326 + 400 + 4 + 4 + 4;
  const Fields want = {
      {"datagrams_in", "7"},         {"bytes_in", std::to_string(bytesIn)},
      {"cut", "1"},                  {"refused", "2"},
      {"backlog_dropped", "0"},      {"udp_parse_errors", "1"},
      {"packets_to_device", "4"},    {"device_write_errors", "0"},
      {"packets_from_device", "6"},  {"serial_parse_errors", "1"},
      {"datagrams_out", "4"},        {"send_errors", "0"},
      {"no_client_dropped", "2"},    {"device_lost", "0"},
      {"device_back", "0"},          {"away_dropped", "0"},
      {"device_silent", "0"},        {"return_discarded_bytes", "0"},
      {"client", client.Local().String()}, {"client_idle_ms", f["client_idle_ms"]},
      {"settings_restored", "0"},    {"settings_unanswered", "0"},
  };
  EXPECT_EQ(f, want);
  EXPECT_LT(std::stoll(f["client_idle_ms"]), 10000);
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(bridge->Process().Stdout(), kProbe + Banner(bridge->Port(), pty.Path()) + kShutdown)
      << "the counters go to the log only";
}

// SIGUSR1 while the bridge starts (here: while it probes the device) and
// all through its shutdown: the process lives on, exits 0, and its output
// is what it would have been, perhaps with counters lines in the log.
TEST_F(CountersTest, TheSignalNeverEndsTheProcessNorChangesItsOutput) {
  device = std::make_unique<FakeDevice>(pty.Master(), AnswerProbeAndEcho);
  bridge = Bridge::Start(dir, {.serialPort = pty.Path()});
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(device->WaitForBytes(5)) << "the bridge never probed the device";
  ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
  ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  ASSERT_FALSE(bridge->Process().Signal(SIGTERM));
  for (int i = 0; i < 20; i++) {
    if (bridge->Process().Signal(SIGUSR1)) break;  // it has gone
  }
  auto [status, err] = bridge->Process().Wait(20s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status, Exited(0));
  EXPECT_EQ(bridge->Process().Stdout(),
            kProbe + Banner(bridge->Port(), pty.Path()) + kShutdown);
  EXPECT_EQ(MaskLogPrefixes(WithoutCounters(bridge->Process().Stderr())),
            base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port()));
}

// Drops of the backlog are logged at most once a second; those still
// waiting for their line when the bridge stops are logged then, so the
// lines add up to the count.
TEST_F(CountersTest, PendingDropsReachTheLogAtShutdown) {
  bridge = Bridge::Start(dir, {.serialPort = pty.Path()});  // a device that never reads
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  UdpClient client = *UdpClient::Open(AF_INET);
  // Bursts until the backlog has overflowed (the socket's own queue may drop
  // some of each burst first).
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < 500; i++) client.SendTo(bridge->Port(), Packet(0x02, Bytes(322, 0x22)));
    return Counters()["backlog_dropped"] != "0";
  }));
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<SocketQueue> q = KernelQueue(bridge->Port());
    return q && q->rxQueue == 0;
  }));
  const Fields f = Counters();
  ASSERT_FALSE(bridge->Process().Signal(SIGTERM));
  auto [status, err] = bridge->Process().Wait(20s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status, Exited(0));
  uint64_t logged = 0;
  std::istringstream lines(bridge->Process().Stderr());
  for (std::string line; std::getline(lines, line);) {
    unsigned long long n = 0;
    if (sscanf(line.c_str() + std::min<size_t>(line.size(), 20), "Dropped %llu datagrams: backlog full", &n) == 1) {
      logged += n;
    }
  }
  EXPECT_EQ(std::to_string(logged), f.at("backlog_dropped"));
}

// A flood of SIGUSR1 while the bridge cannot write its log (standard error
// is a pipe that nobody reads for now) and then SIGTERM: the stop request
// survives however many counters requests came before it.
TEST_F(CountersTest, AStopAfterAFloodOfRequestsWhileTheLogIsBlockedStillStops) {
  const std::string fifo = dir.Join("stderr");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::UniqueFd logEnd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(logEnd);
  device = std::make_unique<FakeDevice>(pty.Master(), AnswerProbeAndEcho);
  bridge = Bridge::Start(dir, {.serialPort = pty.Path(),
                               .runAs = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + fifo}});
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.\n", kBound));
  auto held = [&] {
    int n = 0;
    return ioctl(logEnd.Get(), FIONREAD, &n) == 0 ? n : -1;
  };
  // Counters lines until the pipe takes no more: the main thread is then
  // held up in its write.
  for (int before = held(); before >= 0; before = held()) {
    ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
    if (!WaitUntil([&] { return held() > before; }, 1s)) break;
  }
  // One SIGUSR1 at a time, each taken by the process before the next, more
  // of them than a pipe holds (64 KiB): a bridge that noted each one in a
  // pipe would find it full when the stop request comes. A bridge that
  // holds them pending takes none, and one pending is as good as many.
  const pid_t pid = bridge->Process().Pid();
  for (int i = 0; i < 70000; i++) {
    ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (Usr1Pending(pid) && std::chrono::steady_clock::now() < deadline) sched_yield();
    if (Usr1Pending(pid)) break;
  }
  ASSERT_FALSE(bridge->Process().Signal(SIGTERM));

  std::string log;
  std::jthread reader([&](std::stop_token stop) {
    char buf[65536];
    while (!stop.stop_requested()) {
      pollfd p{logEnd.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(logEnd.Get(), buf, sizeof buf);
      if (n == 0) return;  // the bridge has gone
      if (n > 0) log.append(buf, static_cast<size_t>(n));
    }
  });
  auto [status, err] = bridge->Process().Wait(20s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status, Exited(0));
  reader.join();
  EXPECT_TRUE(bridge->Process().Stdout().ends_with(kShutdown)) << bridge->Process().Stdout();
  EXPECT_GE(CounterLines(log).size(), 2u) << "the requests before the stop were answered";
}

}  // namespace
}  // namespace testsupport
