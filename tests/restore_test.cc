// A device that returns has forgotten its settings, and the bridge gives
// them back: the real program in front of ambe-sim, whose gain setting
// shows in every speech answer, unplugged and plugged in again by signal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambe/parser.h"
#include "base/format.h"
#include "sim_protocol.h"
#include "support/bridge.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kSim[] = AMBE_SIM_PATH;

// SetGain is the control packet that sets the simulator's gain.
Bytes SetGain(uint8_t gain) { return Packet(0x00, {sim::kFieldGain, gain}); }

// Speech is a speech frame numbered n in its first sample bytes.
Bytes Speech(uint32_t n) {
  Bytes p{sim::kFieldSpeechData, sim::kSamplesPerFrame, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
          uint8_t(n)};
  p.resize(2 + 2 * sim::kSamplesPerFrame, 0x11);
  return Packet(0x02, p);
}

// GainOf tells which gain made answer to speech frame n: the one whose
// answer it is, or none.
std::optional<int> GainOf(uint32_t n, const Bytes& answer) {
  const Bytes request = Speech(n);
  for (int g = 0; g < 256; g++) {
    sim::Device device(sim::Device::Config{});
    (void)device.Feed(SetGain(static_cast<uint8_t>(g)));
    if (device.Answer(request[3], std::span(request).subspan(ambe::headSize)) == answer) return g;
  }
  return std::nullopt;
}

// Number is the frame number an answer carries (its first data bytes).
uint32_t Number(const Bytes& answer) {
  return answer.size() < 10 ? 0 : uint32_t(answer[6]) << 24 | uint32_t(answer[7]) << 16 | answer[8] << 8 | answer[9];
}

class RestoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    link = dir.Join("ambe0");
    auto [s, err] = Child::Spawn({.path = kSim, .argv = {"ambe-sim", "--link", link}});
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(s);
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s)) << sim->Stderr();
  }
  void TearDown() override {
    if (bridge) {
      EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    }
    ASSERT_FALSE(sim->Signal(SIGTERM));
    EXPECT_EQ(sim->Wait(20s).value, Exited(0));
  }

  void Run(const std::string& ambe = "") {
    bridge = Bridge::Start(dir, {.serialPort = link, .ambe = ambe});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  }

  bool WaitForLog(const std::string& text, int count = 1) {
    return WaitUntil([&] {
      const std::string log = bridge->Process().Stderr();
      int n = 0;
      for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) n++;
      return n >= count;
    });
  }

  // Unplug pulls the simulated device out and waits until the bridge has
  // seen it go; Replug plugs it in again and waits until it is back.
  void Unplug(int times = 1) {
    ASSERT_FALSE(sim->Signal(SIGUSR1));
    ASSERT_TRUE(WaitForLog("went away", times));
  }
  void Replug(int times = 1) {
    ASSERT_FALSE(sim->Signal(SIGUSR2));
    ASSERT_TRUE(WaitForLog("is back", times)) << bridge->Process().Stderr();
  }

  // Ask sends a request and returns the first datagram that comes back.
  Bytes Ask(const UdpClient& c, const Bytes& request) {
    c.SendTo(bridge->Port(), request);
    std::optional<Bytes> answer = c.Recv();
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(Bytes{});
  }

  std::string Log() { return MaskLogPrefixes(bridge->Process().Stderr()); }

  std::string link;
  std::unique_ptr<Child> sim;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(RestoreTest, AConfiguredClientKeepsItsSettingAcrossAnUnplug) {
  ASSERT_NO_FATAL_FAILURE(Run());
  UdpClient client = *UdpClient::Open(AF_INET);
  EXPECT_EQ(Ask(client, SetGain(7)), Hex("61 00 02 00 40 00"));
  EXPECT_EQ(GainOf(1, Ask(client, Speech(1))), 7);

  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_NO_FATAL_FAILURE(Replug());
  EXPECT_FALSE(client.Recv(500ms)) << "the replay's answer reached the client";
  EXPECT_EQ(GainOf(2, Ask(client, Speech(2))), 7)
      << "the first answer after the return; the bridge printed:\n"
      << bridge->Process().Stdout() << "the simulator printed:\n"
      << sim->Stdout() << sim->Stderr();

  ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLog("Counters: "));
  const std::string log = Log();
  EXPECT_NE(log.find("<log> Restored 1 device settings on " + link + "\n<log> Serial port " + link + " is back\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" settings_restored=1 settings_unanswered=0"), std::string::npos) << log;
  std::printf("%s", log.c_str());
}

// What a client sends while the device is away is dropped, but it is the
// device's setting once it is back; the order of sending decides.
TEST_F(RestoreTest, ASettingSentWhileAwayTakesEffectAtTheReturn) {
  ASSERT_NO_FATAL_FAILURE(Run());
  UdpClient client = *UdpClient::Open(AF_INET);
  EXPECT_EQ(Ask(client, SetGain(7)), Hex("61 00 02 00 40 00"));
  ASSERT_NO_FATAL_FAILURE(Unplug());
  client.SendTo(bridge->Port(), SetGain(9));
  ASSERT_NO_FATAL_FAILURE(Replug());
  EXPECT_EQ(GainOf(1, Ask(client, Speech(1))), 9);

  // Sent again, 7 is the latest: it is what the next return gives back.
  EXPECT_EQ(Ask(client, SetGain(7)), Hex("61 00 02 00 40 00"));
  ASSERT_NO_FATAL_FAILURE(Unplug(2));
  ASSERT_NO_FATAL_FAILURE(Replug(2));
  EXPECT_EQ(GainOf(2, Ask(client, Speech(2))), 7);
  const std::string log = Log();
  EXPECT_NE(log.find("<log> Restored 2 device settings on " + link + "\n"), std::string::npos) << log;
}

// A client that sends a frame every 20 ms right through the unplug and the
// return: no answer after the return is made with the device's default,
// so no client packet reached the device before its setting.
TEST_F(RestoreTest, AClientThatKeepsSendingNeverSeesTheDefault) {
  ASSERT_NO_FATAL_FAILURE(Run());
  UdpClient client = *UdpClient::Open(AF_INET);
  EXPECT_EQ(Ask(client, SetGain(7)), Hex("61 00 02 00 40 00"));
  std::mutex mu;
  std::vector<Bytes> answers;
  std::jthread sender([&](std::stop_token stop) {
    auto next = Clock::now();
    for (uint32_t n = 1; !stop.stop_requested(); n++) {
      client.SendTo(bridge->Port(), Speech(n));
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::jthread receiver([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (std::optional<Bytes> a = client.Recv(50ms)) {
        std::lock_guard lock(mu);
        answers.push_back(*a);
      }
    }
  });
  auto answerCount = [&] {
    std::lock_guard lock(mu);
    return answers.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return answerCount() >= 10; }));
  ASSERT_NO_FATAL_FAILURE(Unplug());
  const size_t before = answerCount();
  ASSERT_NO_FATAL_FAILURE(Replug());
  ASSERT_TRUE(WaitUntil([&] { return answerCount() >= before + 25; })) << "answers did not come back";
  sender.request_stop();
  sender.join();
  receiver.request_stop();
  receiver.join();
  int wrong = 0;
  for (const Bytes& a : answers) {
    if (GainOf(Number(a), a) != 7) wrong++;
  }
  EXPECT_EQ(wrong, 0) << "of " << answers.size() << " answers, made with another gain than the client's";
}

}  // namespace
}  // namespace testsupport
