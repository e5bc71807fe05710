// Stress tests of the whole bridge from the device side: noise on the line
// between packets, and a device that vanishes while a client sends.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ExpectWholePacket checks that a datagram is one whole packet: a start
// byte, and exactly as many bytes as its length field says.
void ExpectWholePacket(const Bytes& d) {
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d[0], 0x61);
  EXPECT_EQ(d.size(), 4 + (size_t{d[1]} << 8 | d[2])) << "length field and datagram disagree";
}

TEST_F(StressTest, DeviceNoiseWithoutStartBytesLeavesEveryPacketIntact) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  UdpClient c = Client();
  ASSERT_NO_FATAL_FAILURE(Adopt(c));
  std::mt19937_64 rng(11);
  // In steps of 20 packets, each after up to 64 bytes of noise; the client
  // takes a step's packets before the next, so its queue never overflows.
  for (int step = 0; step < 100; step++) {
    Bytes burst;
    std::vector<Bytes> packets;
    for (int k = 0; k < 20; k++) {
      const Bytes noise = Random(rng, rng() % 65, false);
      packets.push_back(Packet(static_cast<uint8_t>(rng()), Random(rng, rng() % 323)));
      burst.insert(burst.end(), noise.begin(), noise.end());
      burst.insert(burst.end(), packets.back().begin(), packets.back().end());
    }
    device->Send(burst);
    for (size_t k = 0; k < packets.size(); k++) {
      std::optional<Bytes> got = c.Recv();
      ASSERT_TRUE(got) << "step " << step << ", packet " << k << " never came";
      ASSERT_NO_FATAL_FAILURE(ExpectWholePacket(*got));
      ASSERT_EQ(*got, packets[k]) << "step " << step << ", packet " << k;
    }
  }
  EXPECT_FALSE(c.Recv(0ms)) << "a datagram beyond the packets";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(Log(), Listening());
}

// A start byte in the noise begins a packet that swallows whatever follows,
// up to the length its next two bytes give (1,020 bytes at most: a longer
// one makes it noise), so valid packets are lost; what does reach the
// client must still be whole packets, each alone.
TEST_F(StressTest, DeviceNoiseWithStartBytesStillGivesOnlyWholePackets) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  UdpClient c = Client();
  ASSERT_NO_FATAL_FAILURE(Adopt(c));
  // The markers of Adopt ended on a packet boundary, so an independent
  // framing of what the device sends from here on says what must arrive.
  PacketCutter model;
  size_t arrived = 0;
  auto send = [&](const Bytes& bytes) {
    device->Send(bytes);
    for (const Bytes& p : model.Feed(bytes)) {
      std::optional<Bytes> got = c.Recv();
      ASSERT_TRUE(got) << "after " << arrived << " datagrams";
      ASSERT_NO_FATAL_FAILURE(ExpectWholePacket(*got));
      ASSERT_EQ(Difference(*got, p), "") << "datagram " << arrived;
      arrived++;
    }
  };
  std::mt19937_64 rng(12);
  bool longest = false;
  for (int step = 0; step < 1000; step++) {
    Bytes bytes = Random(rng, rng() % 65);
    // Once, where no packet is open, noise that declares the longest packet
    // of all: only its start byte is dropped.
    if (!longest && step >= 500 && model.Pending() == 0) {
      bytes.insert(bytes.begin(), {0x61, 0xff, 0xff});
      longest = true;
    }
    const Bytes p = Packet(static_cast<uint8_t>(rng()), Random(rng, rng() % 323));
    bytes.insert(bytes.end(), p.begin(), p.end());
    ASSERT_NO_FATAL_FAILURE(send(bytes)) << "step " << step;
  }
  // 1,023 bytes without a start byte complete any packet still open, and a
  // last packet shows that everything before it has been through.
  ASSERT_NO_FATAL_FAILURE(send(Bytes(1023, 0x00)));
  ASSERT_NO_FATAL_FAILURE(send(Packet(0x7f, {})));
  EXPECT_FALSE(c.Recv(0ms)) << "a datagram beyond the packets";
  // Each start byte that declared too long a packet is logged (or, beyond
  // ten a second, counted in a summary) and skipped.
  ASSERT_NE(std::find(model.Refused().begin(), model.Refused().end(), 0xffffu), model.Refused().end());
  std::string refused;
  for (size_t length : model.Refused()) {
    refused += base::Sprintf("<log> Error parsing serial data: packet length %d exceeds the limit of 1020 bytes\n",
                             length);
  }
  // Read once the bridge has ended, so the log is whole.
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(LineDifference(WithHeldLines(Log(), Listening() + refused), Listening() + refused), "");
  std::printf("device noise with start bytes: %zu packets arrived, %zu start bytes refused\n", arrived,
              model.Refused().size());
}

// The adapter is unplugged while a client sends 1,000 packets a second.
TEST_F(StressTest, DeviceLossUnderLoadIsOneLineAndEveryLostPacketIsCounted) {
  // The bridge opens the device through a link, which goes with the device:
  // the terminal's number, free again, may go to another test's terminal.
  serialPath = dir.Join("device");
  ASSERT_EQ(symlink(pty.Path().c_str(), serialPath.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  UdpClient c = Client();
  std::atomic<uint32_t> sent{0};
  std::jthread sender([&](std::stop_token stop) {
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      // Counted before it leaves, so a packet numbered from a count read
      // after the loss was surely sent after it.
      c.SendTo(Port(), Speech(sent++));
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(device->WaitForBytes(kProbeBytes + 200 * kSpeechSize)) << "traffic flows before the loss";
  device->Stop();
  // The device had every packet up to lastSeen, so none of those can be lost.
  const uint32_t lastSeen = Number(device->Packets().back());
  pty.CloseMaster();
  ASSERT_EQ(unlink(serialPath.c_str()), 0);
  const uint32_t afterLoss = sent;
  ASSERT_TRUE(WaitUntil([&] { return sent >= afterLoss + 1000; }));  // a second of traffic
  sender.request_stop();
  sender.join();
  const uint32_t total = sent;
  std::optional<SocketQueue> q = KernelQueue(Port());
  ASSERT_TRUE(q);
  ASSERT_TRUE(WaitUntil([&] { return Count("went away") == 1; }));
  const double cpuShare = CpuShare(Pid(), 3s);
  EXPECT_LT(cpuShare, 0.05) << "the bridge spins once the device has gone";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));

  // Every packet sent after the loss that the socket took is dropped and
  // counted, without a line of its own. Packets sent before it may be lost
  // too: those in flight when the line went (in the socket's queue, the
  // backlog, or on their way to the line). The tolerance is measured, not
  // guessed: those in flight all come after lastSeen, the last packet the
  // device had.
  EXPECT_EQ(Count("went away"), 1);
  EXPECT_EQ(Count("Failed to send raw data to serial"), 0u);
  const std::string log = Log();
  const size_t at = log.find("<log> Dropped ");
  ASSERT_NE(at, std::string::npos) << log;
  unsigned long long dropped = 0;
  ASSERT_EQ(sscanf(log.c_str() + at, "<log> Dropped %llu packets while the serial port was away", &dropped), 1);
  EXPECT_GE(dropped, total - afterLoss - q->drops);
  EXPECT_LE(dropped, total - lastSeen - 1);
  std::printf("device loss: %u sent, %u after the loss, %u between the device's last and the loss, "
              "%llu dropped while away, %llu dropped by the kernel; CPU %.2f%% over 3 s\n",
              total, total - afterLoss, afterLoss - lastSeen - 1, dropped, q->drops, cpuShare * 100);
}

}  // namespace
}  // namespace testsupport
