// Floods of lines that outside input repeats, with the real program: a
// noisy serial line and a client that sends garbage. At most ten lines of a
// kind a second reach the log, one summary stands for the rest, the lines
// about the bridge itself all stay, and the counters agree with the lines.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/devicelink.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// What a run of start bytes on the serial line gives, for each byte.
const std::string kSerialNoise = "Error parsing serial data: packet length 24929 exceeds the limit of 1020 bytes";

// Tally is what the log says of one kind of line.
struct Tally {
  uint64_t written = 0;  // lines of the kind
  uint64_t held = 0;     // lines that its summaries stand for
  uint64_t summaries = 0;
  int busiestSecond = 0;  // the most lines of the kind with one time prefix
};

// Count tallies the lines of log that start with prefix, and the summaries
// that quote such a line.
Tally Count(const std::string& log, const std::string& prefix) {
  Tally t;
  std::map<std::string, int> perSecond;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 20) continue;
    const std::string msg = line.substr(20);
    unsigned long long n = 0;
    int textAt = 0;
    if (sscanf(msg.c_str(), "Suppressed %llu more lines like: %n", &n, &textAt) == 1 && textAt > 0) {
      if (msg.compare(static_cast<size_t>(textAt), prefix.size(), prefix) == 0) {
        t.held += n;
        t.summaries++;
      }
    } else if (msg.rfind(prefix, 0) == 0) {
      t.written++;
      t.busiestSecond = std::max(t.busiestSecond, ++perSecond[line.substr(0, 19)]);
    }
  }
  return t;
}

// CounterValue reads one field of the last counters line in log; -1 when
// there is none.
long long CounterValue(const std::string& log, const std::string& name) {
  const size_t line = log.rfind(" Counters: ");
  if (line == std::string::npos) return -1;
  const size_t at = log.find(" " + name + "=", line);
  if (at == std::string::npos) return -1;
  return std::stoll(log.substr(at + name.size() + 2));
}

// Noise runs in the background until it is destroyed: one call of send
// after the other, as fast as they go.
class Noise {
 public:
  explicit Noise(std::function<void()> send)
      : thread([send = std::move(send)](std::stop_token stop) {
          while (!stop.stop_requested()) send();
        }) {}

 private:
  std::jthread thread;
};

// Garbage is one datagram of a flood: runs of start bytes, random bytes and
// broken packets, in turn.
Bytes Garbage(std::mt19937& rng, uint64_t n) {
  switch (n % 3) {
    case 0:
      return Bytes(327, 0x61);
    case 1: {
      Bytes b(1 + rng() % 327);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    }
    default:
      return Hex("61 ff ff 00 61 00 05 02 aa");
  }
}

class LogLimitTest : public DeviceLinkTest {
 protected:
  // Settled waits until the lines of kind and their summaries add up to
  // the counter, and the counter to at least least, asking for the
  // counters again and again (bounded). The least keeps a slow bridge
  // that has not yet taken the input from passing with nothing at all.
  bool Settled(const std::string& kind, const std::string& counter, long long least = 1) {
    return WaitUntil(
        [&] {
          const std::string before = bridge->Process().Stderr();
          if (bridge->Process().Signal(SIGUSR1)) return false;
          if (!WaitUntil([&] { return bridge->Process().Stderr().size() > before.size(); })) return false;
          const std::string log = bridge->Process().Stderr();
          const Tally t = Count(log, kind);
          const long long n = CounterValue(log, counter);
          return n >= least && n == static_cast<long long>(t.written + t.held);
        },
        std::chrono::seconds(3 * kBound));
  }

};

// Two seconds of noise on either side, with the device unplugged and
// plugged in again halfway: the noise gives about ten lines a second and
// its summaries, the device's loss and return are there, and the counters
// agree with what the log says.
TEST_F(LogLimitTest, AFloodGivesTenLinesASecondAndTheLinesThatMatterStay) {
  struct Case {
    const char* name;
    bool fromDevice;
    std::string kind;
    std::string counter;
  } cases[] = {
      {"the device side", true, "Error parsing serial data: ", "serial_parse_errors"},
      {"the UDP side", false, "Error parsing UDP data: ", "udp_parse_errors"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(Run());
    UdpClient client = *UdpClient::Open(AF_INET);
    std::mt19937 rng(7);
    std::atomic<uint64_t> sent{0};
    auto flood = [&] {
      if (tc.fromDevice) return std::make_unique<Noise>([&] { device->Send(Bytes(4096, 0x61)); });
      return std::make_unique<Noise>([&] { client.SendTo(bridge->Port(), Garbage(rng, sent++)); });
    };
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Noise> noise = flood();
    std::this_thread::sleep_until(start + 1s);  // the flood runs meanwhile
    if (tc.fromDevice) noise.reset();  // the noise goes with the device
    ASSERT_NO_FATAL_FAILURE(Unplug());
    ASSERT_TRUE(WaitForLog("went away"));
    ASSERT_NO_FATAL_FAILURE(Plug());
    ASSERT_TRUE(WaitForLog("is back"));
    if (tc.fromDevice) noise = flood();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1s);
    noise.reset();
    ASSERT_TRUE(Settled(tc.kind, tc.counter)) << "the counter and the log never agreed";
    // Until the bridge had caught up with the flood: a slow build takes
    // longer than the flood itself.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    const std::string log = bridge->Process().Stderr();
    const Tally t = Count(log, tc.kind);
    EXPECT_GT(t.held, 1000u) << "no flood at all";
    EXPECT_GE(t.summaries, 1u);
    if (tc.fromDevice) {
      EXPECT_NE(log.find(" more lines like: " + kSerialNoise + "\n"), std::string::npos);
    }
    // Ten a second, over the seconds of the flood and the one it began in.
    EXPECT_LE(t.written, static_cast<uint64_t>(10 * (seconds + 2))) << seconds << " s";
    // Two intervals may share a second of the clock, never three.
    EXPECT_LE(t.busiestSecond, 20);
    EXPECT_NE(log.find("Serial port " + link + " went away"), std::string::npos) << log;
    EXPECT_NE(log.find("Serial port " + link + " is back"), std::string::npos) << log;
    std::printf("%s: %llu lines written, %llu held back in %llu summaries, over %.1f s\n", tc.name,
                static_cast<unsigned long long>(t.written), static_cast<unsigned long long>(t.held),
                static_cast<unsigned long long>(t.summaries), seconds);
  }
}

// Ten repeats at once are all written and need no summary; an eleventh is
// held back, and the shutdown sums it up.
TEST_F(LogLimitTest, TenInASecondAreWrittenAndTheEleventhIsSummedUp) {
  const std::string line = "Error parsing UDP data: packet length 65535 exceeds the limit of 1020 bytes";
  struct Case {
    int repeats;
    std::string wantTail;
  } cases[] = {
      {10, ""},
      {11, "<log> Suppressed 1 more lines like: " + line + "\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.repeats);
    ASSERT_NO_FATAL_FAILURE(Run());
    UdpClient client = *UdpClient::Open(AF_INET);
    // One datagram, so that every repeat falls into the same second.
    Bytes burst;
    for (int i = 0; i < tc.repeats; i++) burst.insert(burst.end(), {0x61, 0xff, 0xff});
    client.SendTo(bridge->Port(), burst);
    ASSERT_TRUE(Settled(line, "udp_parse_errors", tc.repeats));
    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    std::string want = base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port());
    for (int i = 0; i < 10; i++) want += "<log> " + line + "\n";
    std::string log;
    std::istringstream in(MaskLogPrefixes(bridge->Process().Stderr()));
    for (std::string l; std::getline(in, l);) {
      if (l.find(" Counters: ") == std::string::npos) log += l + "\n";
    }
    EXPECT_EQ(log, want + tc.wantTail);
  }
}

// A stop in the middle of a flood: what was held back is summed up before
// "Server stopped", in the one stream that both outputs share here. Each
// datagram gives eleven lines at once, so every second of the flood holds
// lines back from its first datagram on, and the last second's wait for
// the shutdown.
TEST_F(LogLimitTest, AShutdownDuringAFloodSumsUpBeforeServerStopped) {
  bridge = Bridge::Start(dir, {.serialPort = link, .runAs = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"}});
  ASSERT_TRUE(bridge);
  for (const char* ready : {"Press Ctrl+C to stop.\n", "UDP server listening on port"}) {
    ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stdout, ready, std::chrono::seconds(kBound)))
        << bridge->Process().Stdout();
  }
  UdpClient client = *UdpClient::Open(AF_INET);
  Bytes eleven;
  for (int i = 0; i < 11; i++) eleven.insert(eleven.end(), {0x61, 0xff, 0xff});
  std::optional<Noise> noise(std::in_place, [&] {
    client.SendTo(bridge->Port(), eleven);
    std::this_thread::sleep_for(5ms);  // the pace of the flood
  });
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stdout, "Suppressed ", std::chrono::seconds(kBound)));
  // Into the next second, whose lines are held back by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  noise.reset();
  const std::string out = bridge->Process().Stdout();
  const size_t shutdown = out.find("\nShutting down server...\n");
  const size_t stopped = out.find("Server stopped\n");
  ASSERT_NE(shutdown, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  // After the last line written, its second's summary, before the end.
  const std::string kind = "Error parsing UDP data: ";
  // A line of its own follows the time prefix's seconds; a summary quotes
  // one after "like:".
  size_t last = stopped;
  do {
    last = out.rfind(" " + kind, last - 1);
  } while (last != std::string::npos && last > 0 && !std::isdigit(static_cast<unsigned char>(out[last - 1])));
  ASSERT_NE(last, std::string::npos) << out;
  const std::string after = out.substr(last, stopped - last);
  EXPECT_NE(after.find(" Suppressed "), std::string::npos) << after;
  EXPECT_NE(after.find(" more lines like: " + kind), std::string::npos) << after;
}

}  // namespace
}  // namespace testsupport
