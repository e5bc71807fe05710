// The serial pump sleeping through the line's time, with the real program:
// on ambe-sim paced as a 460800-baud line, two voice streams get every
// answer whole and in order; a device that pauses in the middle of a packet
// (the test plays it on a pseudo-terminal) gets its packet through as soon
// as the rest comes; and a shutdown or an unplug while the bridge sleeps
// through a long packet on a slow line does not wait for the sleep.
// Figures are the benchmark's: the bounds here are generous.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_protocol.h"
#include "support/bridge.h"
#include "support/procstat.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kSim[] = AMBE_SIM_PATH;

// Speech is a speech frame (4+322 bytes) whose samples start with n, so
// that every frame of a run differs.
Bytes Speech(uint16_t n) {
  Bytes p = {0x00, 160};
  for (int i = 0; i < 320; i++) p.push_back(static_cast<uint8_t>(n + i));
  p[2] = static_cast<uint8_t>(n >> 8);
  return Packet(0x02, p);
}

// Channel is a channel frame of 72 bits (4+11 bytes) whose data starts with
// n.
Bytes Channel(uint16_t n) {
  Bytes p = {0x01, 72, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (int i = 0; i < 7; i++) p.push_back(static_cast<uint8_t>(0x30 + i));
  return Packet(0x01, p);
}

// Answer is ambe-sim's answer to one whole request packet.
Bytes Answer(const Bytes& request) {
  sim::Device device(sim::Device::Config{});
  return device.Answer(request[3], std::span<const uint8_t>(request).subspan(4));
}

// Two voice streams, one in each direction, as a radio that transmits and
// receives at once: every 20 ms a speech frame to encode (its answer, a
// channel frame, is short) and a channel frame to decode (its answer, a
// speech frame, is long, and the bridge sleeps through its line time).
// Each answer comes as one datagram, whole and in the order asked.
TEST(LinePaceSimTest, TwoVoiceStreamsGetEveryAnswerWholeAndInOrder) {
  TempDir dir;
  const std::string link = dir.Join("ambe0");
  auto [sim, serr] = Child::Spawn({.path = kSim, .argv = {"ambe-sim", "--link", link, "--baud", "460800"}});
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s)) << sim->Stderr();
  std::unique_ptr<Bridge> bridge = Bridge::Start(dir, {.serialPort = link, .speed = 460800});
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  std::optional<UdpClient> client = UdpClient::Open(AF_INET);
  ASSERT_TRUE(client);

  constexpr uint16_t kTicks = 100;  // two seconds of voice
  std::vector<Bytes> want;
  std::jthread sender([&] {
    auto next = Clock::now();
    for (uint16_t n = 0; n < kTicks; n++) {
      client->SendTo(bridge->Port(), Speech(n));
      client->SendTo(bridge->Port(), Channel(n));
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  for (uint16_t n = 0; n < kTicks; n++) {
    want.push_back(Answer(Speech(n)));
    want.push_back(Answer(Channel(n)));
  }
  std::vector<Bytes> got;
  while (got.size() < want.size()) {
    std::optional<Bytes> d = client->Recv(std::chrono::seconds(kBound));
    if (!d) break;
    got.push_back(std::move(*d));
  }
  sender.join();
  ASSERT_EQ(got.size(), want.size()) << "answers missing";
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i], want[i]) << "answer " << i << " (" << (i % 2 ? "speech" : "channel") << " frame)";
  }
  EXPECT_FALSE(client->Recv(100ms)) << "an answer too many";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_FALSE(StopChild(*sim, "ambe-sim", 20s));
}

// The bridge before a device that the test plays on a pseudo-terminal, at
// a slow speed, where a long packet's rest takes a second or more on the
// line: long enough for the bounds below to tell a sleep that ends in time
// from one that does not, with room for a loaded machine.
class LinePaceTest : public TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pty->Ok()); }
  void TearDown() override {
    if (bridge) (void)bridge->Process().Signal(SIGKILL);
  }

  void Run(int32_t speed) {
    device = std::make_unique<FakeDevice>(pty->Master(), AnswerProbe);
    bridge = Bridge::Start(dir, {.serialPort = pty->Path(), .speed = speed});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
    // The client that the device's packets go to.
    client = UdpClient::Open(AF_INET);
    ASSERT_TRUE(client);
    client->SendTo(bridge->Port(), Bytes{});
    std::this_thread::sleep_for(100ms);
  }

  // Asleep waits until the bridge is asleep: over a second no thread of
  // it waits 15 times, where a serial pump that waited for the device
  // would, 20 times for its read time-outs. (A sanitizer's own thread may
  // wake 10 times a second.)
  bool Asleep() {
    return WaitUntil([&] {
      auto [before, err] = VoluntarySwitchesByThread(bridge->Process().Pid());
      std::this_thread::sleep_for(1s);
      auto [after, aerr] = VoluntarySwitchesByThread(bridge->Process().Pid());
      if (err || aerr) return false;
      for (const auto& [tid, n] : after) {
        if (before.contains(tid) && n - before.at(tid) >= 15) return false;
      }
      return true;
    });
  }

  // SleepThroughALongPacket has the device send the head and a few bytes
  // of the longest packet at 1200 baud, whose rest takes 8.5 s on the
  // line, and waits until the bridge sleeps through it.
  void SleepThroughALongPacket() {
    ASSERT_NO_FATAL_FAILURE(Run(1200));
    const Bytes packet = LongPacket();
    device->Send(Bytes(packet.begin(), packet.begin() + 8));
    ASSERT_TRUE(Asleep()) << "the bridge never slept";
  }

  // LongPacket is a channel packet of the longest payload allowed.
  static Bytes LongPacket() {
    Bytes payload(kMaxPayload);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    return Packet(0x01, payload);
  }

  std::unique_ptr<Pty> pty = std::make_unique<Pty>();
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<Bridge> bridge;
  std::optional<UdpClient> client;
};

// The device sends a packet's head and a few bytes, pauses for longer than
// the line needs for the rest (1,010 bytes at 9600 baud: 1.05 s), then
// sends the rest at once. The packet reaches the client whole as soon as
// the rest has come: the bridge slept through the line time, then waited
// for the device, and did not sleep again.
TEST_F(LinePaceTest, APauseInThePacketDelaysItByThePauseAlone) {
  ASSERT_NO_FATAL_FAILURE(Run(9600));
  const Bytes packet = LongPacket();
  const size_t first = 14;
  device->Send(Bytes(packet.begin(), packet.begin() + first));
  std::this_thread::sleep_for(2s);
  const auto rest = Clock::now();
  device->Send(Bytes(packet.begin() + first, packet.end()));
  std::optional<Bytes> got = client->Recv(std::chrono::seconds(kBound));
  const auto took = Clock::now() - rest;
  ASSERT_TRUE(got) << "no packet";
  EXPECT_EQ(*got, packet);
  // Well under the second that a sleep after the rest came would add.
  EXPECT_LT(took, 500ms) << "the packet came "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms after its rest";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

// At 1200 baud the rest of the longest packet takes 8.5 s on the line. A
// shutdown that comes while the bridge sleeps through it ends the bridge
// in its usual time: the serial port's close, as main returns, wakes the
// sleep.
TEST_F(LinePaceTest, AShutdownDoesNotWaitForTheSleep) {
  ASSERT_NO_FATAL_FAILURE(SleepThroughALongPacket());
  const auto start = Clock::now();
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_LT(Clock::now() - start, kShutdownLimit) << "the shutdown waited for the sleep";
  EXPECT_EQ(bridge->Process().Stdout().substr(bridge->Process().Stdout().size() - sizeof kShutdown + 1),
            kShutdown);
}

// An unplug while the bridge sleeps through the same packet: the line's
// hang-up wakes the sleep, and the bridge says that the device went away at
// once, not once the sleep is over.
TEST_F(LinePaceTest, AnUnplugDoesNotWaitForTheSleep) {
  ASSERT_NO_FATAL_FAILURE(SleepThroughALongPacket());
  const auto start = Clock::now();
  device.reset();
  pty.reset();
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stderr, "went away", std::chrono::seconds(kBound)))
      << bridge->Process().Stderr();
  EXPECT_LT(Clock::now() - start, 3s) << "the loss was seen only once the sleep was over";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

}  // namespace
}  // namespace testsupport
