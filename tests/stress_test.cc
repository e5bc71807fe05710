// Stress tests of the whole bridge from the network side: a flood against a
// stalled line, garbage, stray bytes after packets, and many clients. The
// bridge runs as a real process; a pseudo-terminal plays the device and
// loopback sockets play the clients.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "stress_fixture.h"
#include "support/netstats.h"
#include "support/pacer.h"
#include "support/wait.h"
#include "udpserver/udpserver.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;

// WaitQueueEmpty waits until the bridge has taken every datagram from its
// socket's queue, and returns what the kernel says of the socket then.
std::optional<SocketQueue> WaitQueueEmpty(uint16_t port) {
  std::optional<SocketQueue> q;
  bool empty = WaitUntil([&] {
    q = KernelQueue(port);
    return q && q->rxQueue == 0;
  });
  return empty ? q : std::nullopt;
}

// ToolOptions is the environment that takes the sanitizers' own costs out
// of what the flood measures. AddressSanitizer holds freed memory back in a
// quarantine (256 MiB by default) to catch late uses, and a flood frees a
// buffer for every datagram; ThreadSanitizer sleeps a second before every
// exit to catch late races. Both are the tool's, not the bridge's.
std::vector<std::string> ToolOptions() {
#if defined(__SANITIZE_ADDRESS__)
  const char* name = "ASAN_OPTIONS";
  const char* mine = "quarantine_size_mb=4";
#elif defined(__SANITIZE_THREAD__)
  const char* name = "TSAN_OPTIONS";
  const char* mine = "atexit_sleep_ms=0";
#else
  const char* name = nullptr;
  const char* mine = nullptr;
#endif
  if (name == nullptr) return {};
  const char* given = std::getenv(name);
  return {std::string(name) + "=" + (given != nullptr ? std::string(given) + ":" : "") + mine};
}

// NumberedInOrder checks that each packet is a speech packet as Speech made
// it and that their numbers rise: none damaged, none out of order.
::testing::AssertionResult NumberedInOrder(const std::vector<Bytes>& packets) {
  for (size_t i = 0; i < packets.size(); i++) {
    if (packets[i] != Speech(Number(packets[i]))) {
      return ::testing::AssertionFailure() << "packet " << i << " damaged";
    }
    if (i > 0 && Number(packets[i - 1]) >= Number(packets[i])) {
      return ::testing::AssertionFailure() << "packet " << i << " out of order";
    }
  }
  return ::testing::AssertionSuccess();
}

// The device never reads: once the terminal's buffer is full, the bridge's
// writes to the line block, the backlog fills behind them, and the rest of
// the flood is dropped.
TEST_F(StressTest, FloodAgainstAStalledLineKeepsMemoryBoundedAndStopsPromptly) {
  ASSERT_NO_FATAL_FAILURE(Start(ToolOptions()));
  MemoryWatch watch(Pid());
  UdpClient c = Client();
  uint32_t sent = 0;
  while (sent < 200000) c.SendTo(Port(), Speech(sent++));
  const std::optional<SocketQueue> q = WaitQueueEmpty(Port());
  ASSERT_TRUE(q) << "the bridge stopped receiving";
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stderr, " datagrams: backlog full\n", kBound));
  // Drops are logged within a second. The bridge keeps the backlog's 1,024,
  // the packet it is writing and what the line took, which a terminal's
  // buffer bounds at some tens of KiB (256 packets are 83 KiB): once the
  // counts cover the rest, the last line is out.
  const unsigned long long received = sent - q->drops;
  unsigned long long dropped = 0;
  int lines = 0;
  EXPECT_TRUE(WaitUntil([&] {
    dropped = ReportedDrops(bridge->Process().Stderr(), &lines);
    return dropped + udpserver::kBacklogCapacity + 1 + 256 >= received;
  })) << dropped << " of " << received << " logged";
  const std::optional<Memory> mem = ProcessMemory(Pid());
  ASSERT_TRUE(mem);
  const size_t peak = std::max(watch.Stop(), mem->peak);
  EXPECT_LT(peak, 64 * kMiB) << "VmRSS at its highest and VmHWM at the end";

  const auto signalled = Clock::now();
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  const double exitSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  EXPECT_LT(exitSeconds, 1.0) << "from SIGTERM to the exit";

  // The line, read now that the bridge has let go of it, holds the start-up
  // requests and whole packets, intact and in order, then perhaps the part
  // of the one whose write the exit cut short.
  const Bytes line = ReadAvailable(pty.Master(), 200ms, kBound);
  ASSERT_GE(line.size(), kProbeBytes);
  const size_t whole = (line.size() - kProbeBytes) / kSpeechSize;
  const size_t cut = kProbeBytes + whole * kSpeechSize;
  auto [packets, err] = SplitWhole({line.data(), cut});
  ASSERT_FALSE(err) << err.Text();
  packets.erase(packets.begin(), packets.begin() + 2);
  EXPECT_TRUE(NumberedInOrder(packets));
  if (line.size() > cut) {
    EXPECT_EQ(line[cut], 0x61) << "the cut packet begins as a packet";
  }
  // The drop lines count no more than the bridge could not keep.
  EXPECT_LE(dropped, received - whole - udpserver::kBacklogCapacity - 1);
  std::printf("flood: peak resident memory %zu KiB; %llu drops in %d lines; %llu dropped by the kernel; "
              "%zu packets on the line; exit %.3f s after SIGTERM\n",
              peak / 1024, dropped, lines, q->drops, whole, exitSeconds);
}

// A flood against a stalled line, then the line moves again: every datagram
// the bridge kept reaches the device, whole and in order, and every one it
// did not keep is counted on a drop line.
TEST_F(StressTest, AfterAStallEveryKeptPacketArrivesAndEveryDropIsCounted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  UdpClient c = Client();
  uint32_t sent = 0;
  auto send = [&] { c.SendTo(Port(), Speech(sent++)); };
  while (sent < 20000) send();
  ASSERT_TRUE(WaitQueueEmpty(Port())) << "the bridge stopped receiving";
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stderr, " datagrams: backlog full\n", kBound));

  // Once a datagram sent now reaches the device, every one the bridge kept
  // has; the first few may still meet a full backlog.
  device = std::make_unique<FakeDevice>(pty.Master(), nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    send();
    const Bytes last = Speech(sent - 1);
    return WaitUntil([&] {
      std::vector<Bytes> on = device->Packets();
      return !on.empty() && on.back() == last;
    }, 200ms);
  })) << "the bridge does not recover once the line moves";
  auto [packets, err] = SplitWhole(device->Received());
  ASSERT_FALSE(err) << err.Text();
  packets.erase(packets.begin(), packets.begin() + 2);  // the start-up requests
  EXPECT_TRUE(NumberedInOrder(packets));

  // The last count is written up to a second after its drops.
  const std::optional<SocketQueue> q = KernelQueue(Port());
  ASSERT_TRUE(q);
  const unsigned long long received = sent - q->drops;
  unsigned long long dropped = 0;
  int lines = 0;
  EXPECT_TRUE(WaitUntil([&] {
    dropped = ReportedDrops(bridge->Process().Stderr(), &lines);
    return dropped + packets.size() >= received;
  }));
  EXPECT_EQ(dropped + packets.size(), received) << "sent " << sent << ", the kernel dropped " << q->drops;
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

TEST_F(StressTest, GarbageReachesTheDeviceOnlyAsWholePacketsAndTheBridgeStillAnswers) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  UdpClient c = Client();
  Pacer pacer(c, Port(), *device);
  // The device must receive exactly the packets that an independent framing
  // finds in what the bridge keeps of each datagram, and nothing else.
  PacketCutter model;
  Bytes want = device->Received();
  auto send = [&](const Bytes& d) {
    const size_t kept = std::min(d.size(), udpserver::kReceiveBufferSize);
    for (const Bytes& p : model.Feed({d.data(), kept})) want.insert(want.end(), p.begin(), p.end());
    return pacer.Send(d, want.size());
  };
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 100000; i++) {
    ASSERT_TRUE(send(Random(rng, rng() % 1501))) << "garbage datagram " << i;
  }
  // A start byte in the garbage may have begun a packet whose length field
  // (up to the limit of 1,020) still waits for its payload. This flush, 4
  // datagrams of 327 bytes without a start byte (1,308 bytes, at least the
  // 1,023 that such a packet can still need), completes it, so the valid
  // packets below are framed from their own start bytes.
  const Bytes flush(udpserver::kReceiveBufferSize, 0x00);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(send(flush));
  ASSERT_EQ(model.Pending(), 0u);
  const std::vector<Bytes> valid = {Speech(1, &rng), Hex("61 00 00 05"), Packet(0x01, Random(rng, 100)),
                                    Speech(2, &rng), Hex("61 00 01 00 30")};
  for (const Bytes& p : valid) ASSERT_TRUE(send(p));
  ASSERT_TRUE(device->WaitForBytes(want.size()));
  // A datagram that the kernel dropped would change the framing from there
  // on: the pacer's fault, not the bridge's, and said so here.
  if (const std::optional<SocketQueue> q = KernelQueue(Port())) {
    ASSERT_EQ(q->drops, 0u) << "the pacer overran the socket";
  }

  const Bytes got = device->Received();
  auto [packets, err] = SplitWhole(got);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(Difference(got, want), "");
  ASSERT_GE(packets.size(), valid.size());
  EXPECT_EQ(std::vector<Bytes>(packets.end() - static_cast<long>(valid.size()), packets.end()), valid);
  // The last valid packet asks for the product's name; its answer comes back.
  EXPECT_EQ(c.Recv(), AnswerProbe(valid.back()));
  // Nothing dropped; each start byte that declared too long a packet was
  // skipped with a line of its own (or a share of a summary, beyond ten a
  // second), and nothing else is reported.
  std::string refused;
  for (size_t length : model.Refused()) {
    refused += base::Sprintf("<log> Error parsing UDP data: packet length %d exceeds the limit of 1020 bytes\n",
                             length);
  }
  EXPECT_FALSE(model.Refused().empty());
  // Read once the bridge has ended, so the log is whole.
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(LineDifference(WithHeldLines(Log(), Listening() + refused), Listening() + refused), "");
  std::printf("garbage: %zu datagrams, %zu packets (%zu bytes) reached the device, %zu start bytes refused\n",
              pacer.Sent(), packets.size(), got.size(), model.Refused().size());
}

// Clients in the field send datagrams with stray bytes after the packet; a
// stray start byte there would swallow the packets after it.
TEST_F(StressTest, StrayBytesAfterEachPacketNeverReachTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  UdpClient c = Client();
  Pacer pacer(c, Port(), *device);
  std::mt19937_64 rng(3);
  Bytes want = device->Received();
  for (uint32_t i = 0; i < 1000; i++) {
    const Bytes p = Speech(i, &rng);
    Bytes stray = Random(rng, 64, false);
    for (int k = 0; k < 3; k++) stray[1 + rng() % 63] = 0x61;
    Bytes datagram = p;
    datagram.insert(datagram.end(), stray.begin(), stray.end());
    want.insert(want.end(), p.begin(), p.end());
    ASSERT_TRUE(pacer.Send(datagram, want.size())) << "packet " << i << " was lost";
  }
  // A last packet with nothing after it: once it is there, all is.
  const Bytes last = Packet(0x00, Hex("31"));
  want.insert(want.end(), last.begin(), last.end());
  ASSERT_TRUE(pacer.Send(last, want.size()));
  ASSERT_TRUE(device->WaitForBytes(want.size()));
  const Bytes got = device->Received();
  EXPECT_EQ(Difference(got, want), "") << "each packet intact and in order, and nothing else";
  EXPECT_EQ(Log(), Listening());
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

TEST_F(StressTest, EachOfManyClientsGetsItsOwnReply) {
  ASSERT_NO_FATAL_FAILURE(Run([](const Bytes& p) {
    Bytes probe = AnswerProbe(p);
    return probe.empty() ? p : probe;  // an echo
  }));
  std::vector<UdpClient> clients;
  int v6 = 0;
  for (int i = 0; i < 50; i++) {
    std::optional<UdpClient> c = UdpClient::Open(i % 2 == 1 ? AF_INET6 : AF_INET);
    if (c && i % 2 == 1) v6++;
    if (!c) c = UdpClient::Open(AF_INET);  // a host without IPv6
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  for (uint8_t round = 0; round < 4; round++) {
    for (size_t i = 0; i < clients.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "round " << int{round} << ", client " << i);
      const Bytes p = Packet(0x01, {round, static_cast<uint8_t>(i), 0x61, 0x00});
      clients[i].SendTo(Port(), p);
      ASSERT_EQ(clients[i].Recv(), p);
      if (i > 0) {
        ASSERT_FALSE(clients[i - 1].Recv(0ms)) << "the previous client got a reply";
      }
    }
  }
  for (size_t i = 0; i < clients.size(); i++) EXPECT_FALSE(clients[i].Recv(0ms)) << "client " << i;
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(Log(), Listening());
  std::printf("many clients: %d of %zu on IPv6\n", v6, clients.size());
}

// A user who holds Ctrl+C, or a supervisor that repeats SIGTERM, sends
// signals all through the shutdown, up to the exit itself.
TEST_F(StressTest, SignalsThroughoutTheShutdownStillEndItWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_NO_FATAL_FAILURE(Start());
    int signals = 0;
    // Until the bridge has been reaped, when Signal starts to fail.
    std::jthread flurry([&](std::stop_token stop) {
      while (!stop.stop_requested() && !bridge->Process().Signal(sig)) {
        signals++;
        std::this_thread::sleep_for(50us);
      }
    });
    auto [status, err] = bridge->Process().Wait(kBound);
    flurry.join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(status, Exited(0)) << "after " << signals << " signals\n" << bridge->Process().Stderr();
    EXPECT_TRUE(bridge->Process().Stdout().ends_with("\nShutting down server...\nServer stopped\n"));
  }
}

}  // namespace
}  // namespace testsupport
